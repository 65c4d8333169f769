/*
 * Carries out the settings page's calls and the tray's commands on the server, the desktop and the
 * settings file. A page call enters through call(), which finds the operation by name in a fixed
 * table, checks its arguments and runs a small adapter; the adapter calls the matching method and
 * turns its result into JSON or an error text. The two probes share one stop source, so a single
 * request ends them all. The server and the desktop are held by reference and must outlive this
 * object.
 */
#include "zemtraproxy/service/proxy_app.hpp"

#include <array>
#include <exception>
#include <system_error>

#include "zemtraproxy/base/log.hpp"
#include "zemtraproxy/base/platform.hpp"
#include "zemtraproxy/service/call_arguments.hpp"
#include "zemtraproxy/base/text_cuts.hpp"
#include "zemtraproxy/service/upstream_probes.hpp"
#include "zemtraproxy/settings/config_json.hpp"
#include "zemtraproxy/settings/setting_table.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra {

namespace {

// The final dot belongs to the prefix, so what follows it is the bare operation name used in the
// table.
constexpr std::string_view kService = "main.ProxyApp.";

// The default is the JSON text null, so an operation without a result still hands the page
// something it can parse.
CallResult success(std::string json = "null") { return {true, std::move(json), {}}; }
CallResult failure(const Error& error) { return {false, {}, error.message()}; }
CallResult done(const Error& error) { return error ? failure(error) : success(); }

// Windows words for a busy address; the error's condition says it on every system.
bool addressInUse(const Error& error) {
    return error.code() == std::errc::address_in_use ||
           error.message().find("Only one usage of each socket address") != std::string::npos;
}

// One row of the dispatch table. The adapters capture nothing, which lets them be stored as plain
// function pointers.
struct Operation {
    std::string_view name;
    std::size_t arity;
    CallResult (*run)(ProxyApp& app, const CallArguments& arguments);
};

// The arity in a row must cover every index its adapter reads: call() compares the argument count
// with it before running the adapter, and the adapters do not check again. A new operation can be
// reached from the page only once it has a row here.
const std::array<Operation, 11> kOperations = {{
    {"GetConfig", 0, [](ProxyApp& app, const CallArguments&) { return success(configToJson(app.GetConfig())); }},
    {"GetDefaults", 0, [](ProxyApp&, const CallArguments&) { return success(tuningDefaultsJson()); }},
    {"SaveConfig", 1,
     [](ProxyApp& app, const CallArguments& arguments) {
         Config record;
         if (Error error = arguments.config(0, record)) return failure(error);
         return done(app.SaveConfig(record));
     }},
    {"StartServer", 0, [](ProxyApp& app, const CallArguments&) { return done(app.StartServer()); }},
    {"StopServer", 0,
     [](ProxyApp& app, const CallArguments&) {
         app.StopServer();
         return success();
     }},
    {"GetStats", 0, [](ProxyApp& app, const CallArguments&) { return success(statsToJson(app.GetStats())); }},
    {"AutostartEnabled", 0,
     [](ProxyApp& app, const CallArguments&) { return success(app.AutostartEnabled() ? "true" : "false"); }},
    {"SetAutostart", 1,
     [](ProxyApp& app, const CallArguments& arguments) {
         bool on = false;
         if (Error error = arguments.boolean(0, on)) return failure(error);
         return done(app.SetAutostart(on));
     }},
    {"OpenConfigFolder", 0,
     [](ProxyApp& app, const CallArguments&) {
         app.OpenConfigFolder();
         return success();
     }},
    {"TestUpstream", 1,
     [](ProxyApp& app, const CallArguments& arguments) {
         std::string url;
         if (Error error = arguments.text(0, url)) return failure(error);
         return success(toJson(app.TestUpstream(url)));
     }},
    {"SendTestMessage", 3,
     [](ProxyApp& app, const CallArguments& arguments) {
         std::string name;
         std::string url;
         bool viaProxy = false;
         // Arguments are read in order and the first bad one ends the call, so no message is sent
         // unless all three are right.
         if (Error error = arguments.text(0, name)) return failure(error);
         if (Error error = arguments.text(1, url)) return failure(error);
         if (Error error = arguments.boolean(2, viaProxy)) return failure(error);
         return success(toJson(app.SendTestMessage(name, url, viaProxy)));
     }},
}};

}  // namespace

ProxyApp::ProxyApp(Server& server, DesktopIntegration& desktop, std::string configFile)
    : server_(server), desktop_(desktop), configFile_(std::move(configFile)) {}

// Worked out at each call, so with no file given, a changed ConfigPath() takes effect without a
// new object.
std::string ProxyApp::configFile() const { return configFile_.empty() ? ConfigPath() : configFile_; }

CallResult ProxyApp::call(std::string_view name, std::string_view arguments) {
    // The try block spans lookup, parsing and the operation itself, so a std::exception from any
    // of them reaches the page as a failed result and not as an exception in the caller.
    try {
        const Operation* found = nullptr;
        if (name.starts_with(kService)) {
            for (const Operation& operation : kOperations) {
                // The prefix test above guarantees that substr() starts within the name.
                // "main.ProxyApp.GetStats" is compared as "GetStats", and case matters.
                if (name.substr(kService.size()) == operation.name) found = &operation;
            }
        }
        if (found == nullptr) return failure(Error("unknown operation \"" + std::string(name) + "\""));
        CallArguments read;
        if (Error error = CallArguments::read(name, arguments, read)) return failure(error);
        // Must come before run(), whose adapters index the arguments without looking at their
        // number.
        if (Error error = read.expectCount(found->arity)) return failure(error);
        return found->run(*this, read);
    } catch (const std::exception& e) {
        return failure(Error(std::string(name) + " failed: " + e.what()));
    }
}

// Goes to the settings file on each call and does not ask the server.
Config ProxyApp::GetConfig() { return loadFrom(configFile()); }

Error ProxyApp::SaveConfig(const Config& record) {
    if (!setting::kPort.inRange(record.Port)) return Error("port must be between 1 and 65535");
    // The trimmed host serves only this check; the record keeps it as given.
    if (trimSpace(record.Host).empty()) return Error("listen host must not be empty");
    // All checks come before the first change, so a refused record touches neither the server nor
    // the file.
    if (Error error = ValidateUpstreams(record)) return error;
    if (Error error = ValidateSessionStore(record)) return error;
    // The server gets the record before the file is written, so an error from the write below does
    // not take this step back.
    server_.Apply(record);
    // Upstream URLs may carry keys: the file is the user's alone, and a link planted at its
    // path is replaced, never written through.
    Config filled = record;
    // Defaults are filled in on a copy: the file gets the completed settings, while the server was
    // handed the record as the caller gave it.
    fillDefaults(filled);
    // A failed write returns here, ahead of the restart, so a running server is not interrupted
    // for settings that were not stored.
    if (Error error = platform::writePrivateFile(configFile(), encodeConfig(filled))) return error;
    // A stopped server stays stopped; a running one takes up a new host or port.
    if (server_.Running()) return server_.Restart();
    return {};
}

Error ProxyApp::StartServer() {
    // Only the busy-port case is reworded; other errors go back as they came.
    Error error = server_.Start();
    if (error && addressInUse(error)) {
        return Error("port " + std::to_string(server_.Port()) +
                         " is already in use \u2014 another Zemtra Proxy (check the system tray) or another app "
                         "is listening there. Change the port in Listener settings.",
                     error.code());
    }
    return error;
}

void ProxyApp::StopServer() { server_.Stop(); }

void ProxyApp::toggleServer() {
    if (server_.Running()) {
        server_.Stop();
        return;
    }
    if (Error error = server_.Start()) processLog().list({"proxy failed to start:", error.message()});
}

void ProxyApp::quit() {
    // A stop_source cannot be rearmed, so this suits only the end of the program: tests asked for
    // later get a token that is already stopped.
    stopProbes();
    server_.Stop();
}

Stats ProxyApp::GetStats() { return server_.Snapshot(); }

bool ProxyApp::AutostartEnabled() {
    const auto status = desktop_.autostartStatus();
    // A status that carries an error reads as off, even with enabled set, and the error text is
    // dropped because the page takes a plain boolean here.
    return status.enabled && !status.error;
}

Error ProxyApp::SetAutostart(bool on) {
    // Started at login, the program opens hidden in the tray.
    if (on) return desktop_.enableAutostart("", {"--minimized"});
    return desktop_.disableAutostart();
}

void ProxyApp::OpenConfigFolder() {
    // Before the first save the folder may not exist yet; the file browser still opens it.
    const std::string path = configFile();
    (void)platform::makePrivateFolder(platform::directoryOf(path));
    desktop_.showInFileBrowser(path);
}

// The namespace is needed: inside the class, the bare name finds this member and hides the free
// function that does the work.
UpstreamTest ProxyApp::TestUpstream(std::string_view url) { return zemtra::TestUpstream(url, probeStop_.get_token()); }

MessageTest ProxyApp::SendTestMessage(std::string_view name, std::string_view url, bool viaProxy) {
    return zemtra::SendTestMessage(name, url, viaProxy, server_, probeStop_.get_token());
}

}  // namespace zemtra
