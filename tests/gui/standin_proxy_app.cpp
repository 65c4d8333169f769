// Test-only stand-in for the core's page service, so the program's own tests run before the
// service exists. Never linked into the shipped program.
#include <string>

#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/service/proxy_app.hpp"

namespace zemtra {

ProxyApp::ProxyApp(Server& server, DesktopIntegration& desktop) : server_(server), desktop_(desktop) {}

CallResult ProxyApp::call(std::string_view name, std::string_view) {
    if (name == "main.ProxyApp.GetStats") return {true, statsToJson(server_.Snapshot()), {}};
    if (name == "main.ProxyApp.StartServer") {
        if (auto error = server_.Start()) return {false, {}, error.message()};
        return {true, "null", {}};
    }
    if (name == "main.ProxyApp.StopServer") {
        server_.Stop();
        return {true, "null", {}};
    }
    return {false, {}, "the stand-in service has no operation " + std::string(name)};
}

}  // namespace zemtra
