#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "zemtraproxy/front/server.hpp"
#include "zemtraproxy/replies/statistics.hpp"
#include "zemtraproxy/service/desktop_integration.hpp"
#include "zemtraproxy/service/probe_results.hpp"
#include "zemtraproxy/settings/config.hpp"

namespace zemtra {

// The result of one call from the settings page: the operation's result as canonical JSON
// ("null" for an operation without one), or the error text the page shows.
struct CallResult {
    bool ok = false;
    std::string json;
    std::string error;
};

// The service the settings page calls, by the operation's qualified name
// ("main.ProxyApp.GetConfig", ...). It acts on the given server, the settings file and the
// active settings. Safe to call from several threads.
class ProxyApp {
public:
    // `configFile`: the config.json read and saved; empty for ConfigPath() at each call.
    ProxyApp(Server& server, DesktopIntegration& desktop, std::string configFile = {});

    // `arguments` is a JSON list of the operation's arguments in order. Unknown names and
    // wrong arguments are errors with a clear text, never a crash.
    CallResult call(std::string_view name, std::string_view arguments);

    // The operations themselves, as call() runs them.
    Config GetConfig();
    Error SaveConfig(const Config& record);
    Error StartServer();
    void StopServer();
    Stats GetStats();
    bool AutostartEnabled();
    Error SetAutostart(bool on);
    void OpenConfigFolder();
    UpstreamTest TestUpstream(std::string_view url);
    MessageTest SendTestMessage(std::string_view name, std::string_view url, bool viaProxy);

    // What the tray does through the same door. Start / Stop: stops a running proxy, starts a
    // stopped one; a failed start is logged as it came.
    void toggleServer();
    // Ends the probes in flight at once, and every later one before it starts.
    void stopProbes() { probeStop_.request_stop(); }
    // The program is quitting: the probes end, and the proxy stops.
    void quit();

    std::string configFile() const;

private:
    Server& server_;
    DesktopIntegration& desktop_;
    std::string configFile_;
    std::stop_source probeStop_;
};

}  // namespace zemtra
