// The page service over a real server, the settings file in a scratch working folder and a
// fake desktop.

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "../settings/settings_files.hpp"
#include "zemtraproxy/service/proxy_app.hpp"
#include "zemtraproxy/settings/config_json.hpp"
#include "zemtraproxy/settings/tuning.hpp"

namespace zemtra {
namespace {

using test::TempDir;
using test::readText;
using test::writeText;

// The part of the message after the port number. Starting the server gives this text, while a
// failed restart after a save does not.
constexpr const char* kBusyPortTail =
    " is already in use \u2014 another Zemtra Proxy (check the system tray) or another app is listening there. "
    "Change the port in Listener settings.";

// Answers with whatever the test has set and keeps a record of the calls. The error fields start
// out empty, which means success.
class FakeDesktop : public DesktopIntegration {
public:
    AutostartStatus autostartStatus() override { return status; }
    Error enableAutostart(const std::string& entry, const std::vector<std::string>& arguments) override {
        enabledWith.emplace(entry, arguments);
        return enableError;
    }
    Error disableAutostart() override {
        ++disables;
        return disableError;
    }
    void showInFileBrowser(const std::string& path) override { shown.push_back(path); }

    AutostartStatus status;
    Error enableError;
    Error disableError;
    // Empty until enableAutostart runs, so a test can also show that it was never reached. A later
    // call replaces the earlier values.
    std::optional<std::pair<std::string, std::vector<std::string>>> enabledWith;
    int disables = 0;
    std::vector<std::string> shown;
};

// A socket listening on 127.0.0.1, on a free port or a given one.
class HeldPort {
public:
    // Port 0 lets the system choose a free port, which port() reads back after the bind. The calls
    // take no error code, so a failure throws and ends the test at once.
    explicit HeldPort(std::uint16_t port = 0) : acceptor_(io_) {
        const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
        acceptor_.open(at.protocol());
        acceptor_.bind(at);
        acceptor_.listen();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void release() { acceptor_.close(); }

private:
    // Declared before the acceptor, which uses it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// The socket closes on return, so the server can bind the number. Nothing reserves it from then
// on, so it should be used soon.
std::uint16_t freePort() {
    HeldPort held;
    return held.port();
}

// The default upstream only has to be a valid URL; no test here sends a request to it.
Config record(std::string host, std::int64_t port, UpstreamMap upstreams = {{"default", "http://127.0.0.1:9"}}) {
    Config config;
    config.Host = std::move(host);
    config.Port = port;
    config.Upstreams = std::move(upstreams);
    return config;
}

// Host and port are valid, so the session store is the only thing a check can object to.
Config withStore(std::string store) {
    Config config = record("127.0.0.1", 5200);
    config.SessionStore = std::move(store);
    return config;
}

// Each test runs in a scratch working folder, where ConfigPath() puts config.json.
class ProxyAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Remembered before the change, so that TearDown can go back.
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        // The default path depends on where the program looks first. Without this check the tests
        // could read and overwrite some other settings file.
        ASSERT_EQ(ConfigPath(), configFile()) << "a config.json beside the test executable is in the way";
        // Gives the server a port it can bind, so a test may start it without saving settings
        // first.
        server.Apply(record("127.0.0.1", freePort()));
    }
    // The server stops first, then the working folder is put back, so the scratch folder is no
    // longer in use when the fixture's members are destroyed.
    void TearDown() override {
        server.Stop();
        std::filesystem::current_path(previous_);
    }

    std::string configFile() const { return (std::filesystem::current_path() / "config.json").string(); }

    TempDir dir{true};
    Server server;
    FakeDesktop desktop;
    // Works on the server and desktop above, so it is declared after them and destroyed before
    // them.
    ProxyApp app{server, desktop};

private:
    std::filesystem::path previous_;
};

// The port is kept as raw JSON text, so that null and out-of-range numbers can be sent just like
// valid ones.
struct PortCase {
    const char* label;
    std::string json;  // the "port" member as the page sends it
    bool accepted;
};

class SaveConfigPortTest : public ProxyAppTest, public ::testing::WithParamInterface<PortCase> {};

// An accepted port is applied and written to the file; a refused one leaves no file behind. The
// server is stopped and stays so in both cases, which is why port 1 can be tested without the
// right to bind it.
TEST_P(SaveConfigPortTest, OnlyPortsOneToMaxPass) {
    const CallResult result =
        app.call("main.ProxyApp.SaveConfig", R"([{"host":"127.0.0.1","port":)" + GetParam().json + "}]");
    if (GetParam().accepted) {
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(server.activeConfig()->Port, std::stoll(GetParam().json));
        EXPECT_TRUE(std::filesystem::exists(configFile()));
    } else {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "port must be between 1 and 65535");
        EXPECT_FALSE(std::filesystem::exists(configFile()));
    }
    EXPECT_FALSE(server.Running());
}

// The labels become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Ports, SaveConfigPortTest,
                         ::testing::Values(PortCase{"zero", "0", false}, PortCase{"negative", "-1", false},
                                           PortCase{"one", "1", true}, PortCase{"max", "65535", true},
                                           PortCase{"above_max", "65536", false}, PortCase{"null", "null", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The record with both a blank host and port 0 shows the order of the checks, since only the port
// is reported. The session store's password appears as *** in its message.
TEST_F(ProxyAppTest, SaveConfigChecksRunInOrderAndRejectBeforeAnythingChanges) {
    const struct {
        Config config;
        std::string error;
    } cases[] = {
        {record("   ", 5200), "listen host must not be empty"},
        {record("\t\n", 5200), "listen host must not be empty"},
        {record("  ", 0), "port must be between 1 and 65535"},  // the port is checked first
        {record("127.0.0.1", 5200, {{"default", "http://127.0.0.1:9"}, {"bad", "not a url"}}),
         R"(upstream "bad" has bad URL "not a url" (check config.json))"},
        {withStore("redis://:pw@cache"),
         R"(sessionStore "redis://:***@cache" is not redis://[:password@]host:port[/db]: the port is missing)"},
    };
    // The server has to be running for an unwanted restart to show. It would move from its bound
    // port to the 5200 of the refused records.
    ASSERT_FALSE(app.StartServer());
    const std::uint16_t port = server.boundPort();
    const auto before = server.activeConfig();
    for (const auto& c : cases) {
        const Error error = app.SaveConfig(c.config);
        EXPECT_EQ(error.message(), c.error);
        EXPECT_EQ(server.activeConfig(), before) << "settings applied for " << c.error;
        EXPECT_FALSE(std::filesystem::exists(configFile())) << c.error;
        EXPECT_EQ(server.boundPort(), port) << "server restarted for " << c.error;
    }
}

// Blanks are ignored only when checking that the host is not empty. The value itself goes
// unchanged into the active settings and the file, and comes back the same.
TEST_F(ProxyAppTest, HostWithBlanksAroundPassesAndIsKept) {
    ASSERT_FALSE(app.SaveConfig(record(" 127.0.0.1 ", 5200)));
    EXPECT_EQ(server.activeConfig()->Host, " 127.0.0.1 ");
    Config fromFile;
    ASSERT_FALSE(decodeConfig(readText(configFile()), fromFile));
    EXPECT_EQ(fromFile.Host, " 127.0.0.1 ");
    EXPECT_EQ(configToJson(app.GetConfig()), configToJson(fromFile));
}

TEST_F(ProxyAppTest, SaveWhileStoppedWritesAndAppliesButDoesNotStart) {
    Config config = record("127.0.0.1", 5201, {{"default", "http://127.0.0.1:9"}, {"local", "http://127.0.0.1:10"}});
    config.CompressEvery = 7;
    ASSERT_FALSE(app.SaveConfig(config));
    EXPECT_FALSE(server.Running());
    // Missing settings are filled in before the record is applied and written, so memory and file
    // are both compared with the completed record and not with the one passed in.
    Config filled = config;
    fillDefaults(filled);
    EXPECT_EQ(*server.activeConfig(), filled);
    EXPECT_EQ(readText(configFile()), encodeConfig(filled));
}

TEST_F(ProxyAppTest, SaveWhileRunningRestartsOnTheNewPort) {
    ASSERT_FALSE(app.StartServer());
    // Picked while the server still holds its old port, so the two numbers differ and the move can
    // be seen.
    const std::uint16_t newPort = freePort();
    ASSERT_FALSE(app.SaveConfig(record("127.0.0.1", newPort)));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(server.boundPort(), newPort);
    EXPECT_EQ(server.Addr(), "127.0.0.1:" + std::to_string(newPort));
}

// Saving applies and writes the settings before it restarts the server. When the new port cannot
// be bound, the old listener is already gone and the new settings stay in place. The caller gets
// the plain listen error with its code, not the longer message that StartServer gives.
TEST_F(ProxyAppTest, RestartOntoAHeldPortReturnsTheListenErrorAndLeavesTheServerStopped) {
    ASSERT_FALSE(app.StartServer());
    HeldPort held;
    const Error error = app.SaveConfig(record("127.0.0.1", held.port()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), std::errc::address_in_use);
    EXPECT_EQ(error.message().find("is already in use \u2014"), std::string::npos) << error.message();
    EXPECT_NE(error.message().find("listen tcp 127.0.0.1:" + std::to_string(held.port())), std::string::npos)
        << error.message();
    EXPECT_FALSE(server.Running());
    EXPECT_EQ(server.activeConfig()->Port, held.port());  // applied and written all the same
    EXPECT_TRUE(std::filesystem::exists(configFile()));
}

// StartServer replaces the system's address-in-use error with a message that names the port and
// tells the user what to do.
TEST_F(ProxyAppTest, StartOnAHeldPortGivesTheBusyPortMessage) {
    HeldPort held;
    server.Apply(record("127.0.0.1", held.port()));
    const CallResult result = app.call("main.ProxyApp.StartServer", "[]");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "port " + std::to_string(held.port()) + kBusyPortTail);
    EXPECT_FALSE(server.Running());

    // Once the port is free the same call succeeds, with no need to apply the settings again.
    held.release();
    EXPECT_TRUE(app.call("main.ProxyApp.StartServer", "[]").ok);
    EXPECT_EQ(server.boundPort(), server.activeConfig()->Port);
}

// Only a busy port gets the friendlier wording. A bad upstream URL is reported in its own words,
// and the server does not start.
TEST_F(ProxyAppTest, OtherStartFailuresAreReturnedUnchanged) {
    server.Apply(record("127.0.0.1", 5202, {{"default", "http://127.0.0.1:9"}, {"bad", "::"}}));
    EXPECT_EQ(app.StartServer().message(), R"(upstream "bad" has bad URL "::" (check config.json))");
    EXPECT_FALSE(server.Running());
}

// A second start is a success without effect: the listener keeps its port and address, so
// connected clients are not cut off by it.
TEST_F(ProxyAppTest, StartWhileRunningSucceedsAndChangesNothing) {
    ASSERT_FALSE(app.StartServer());
    const std::uint16_t port = server.boundPort();
    const std::string addr = server.Addr();
    EXPECT_FALSE(app.StartServer());
    EXPECT_EQ(server.boundPort(), port);
    EXPECT_EQ(server.Addr(), addr);

    EXPECT_TRUE(app.call("main.ProxyApp.StopServer", "[]").ok);
    EXPECT_FALSE(server.Running());
    EXPECT_TRUE(app.call("main.ProxyApp.StopServer", "[]").ok);  // stopping a stopped one
}

TEST_F(ProxyAppTest, FailedWriteKeepsTheFileAppliesTheSettingsAndGetConfigReadsTheFile) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux: POSIX folder permissions and a child as user nobody";
#else
    // The old settings are written while the folder still accepts writes, so there is a file whose
    // contents can be checked afterwards.
    const Config old = record("127.0.0.1", 5300);
    ASSERT_FALSE(SaveConfig(configFile(), old));
    const std::string oldText = readText(configFile());
    // The folder and the file refuse writes; root ignores that, so the calls run as nobody,
    // who must own the folder: another user's folder is refused before any write is tried.
    ::chmod(configFile().c_str(), 0444);
    ::chmod(dir.path().c_str(), 0555);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    }
    // The lambda runs in a child process, so changes to the server there do not reach this one.
    // Everything to be checked is therefore read inside and sent back as one text: the error, the
    // active port and the settings GetConfig returns, with bars between them.
    const std::string outcome = test::runUnprivileged([&] {
        const Error error = app.SaveConfig(record("127.0.0.1", 5301));
        return (error ? error.message() : "saved") + "|" + std::to_string(server.activeConfig()->Port) + "|" +
               app.call("main.ProxyApp.GetConfig", "").json;
    });
    ::chmod(dir.path().c_str(), 0777);
    // Only the first two bars separate the parts, so the JSON after them may contain bars of its
    // own.
    const auto first = outcome.find('|');
    const auto second = outcome.find('|', first + 1);
    ASSERT_NE(second, std::string::npos) << outcome;
    EXPECT_NE(outcome.substr(0, first).find("Permission denied"), std::string::npos) << outcome;
    // The new settings are active although they could not be written.
    EXPECT_EQ(outcome.substr(first + 1, second - first - 1), "5301");
    // GetConfig reads the file, so it still answers with the old port 5300 while the server
    // already uses 5301.
    EXPECT_EQ(outcome.substr(second + 1), configToJson(loadFrom(configFile())));
    EXPECT_EQ(readText(configFile()), oldText);
#endif
}

// The two calls have different sources. GetConfig reads the file written here by hand, while
// GetStats describes the running server, whose port comes from the settings applied in SetUp and
// not from the 6000 in the file.
TEST_F(ProxyAppTest, GetConfigAndGetStatsThroughTheCallEntry) {
    writeText(configFile(), R"({"host":"10.0.0.1","port":6000,"upstreams":{"x":"http://x:1"}})");
    const CallResult config = app.call("main.ProxyApp.GetConfig", "[]");
    ASSERT_TRUE(config.ok);
    EXPECT_EQ(config.json, configToJson(loadFrom(configFile())));
    EXPECT_NE(config.json.find(R"("host":"10.0.0.1","port":6000)"), std::string::npos) << config.json;

    ASSERT_FALSE(app.StartServer());
    const CallResult stats = app.call("main.ProxyApp.GetStats", "[]");
    ASSERT_TRUE(stats.ok);
    // Only the beginning is compared, because the counters that follow are not the subject here.
    EXPECT_TRUE(stats.json.starts_with(R"({"running":true,"addr":"127.0.0.1:)" + std::to_string(server.boundPort())))
        << stats.json;
}

// The page shows what empty counts stand for from here, so its numbers follow the tuning's.
TEST_F(ProxyAppTest, GetDefaultsGivesEachProfilesCounts) {
    const CallResult defaults = app.call("main.ProxyApp.GetDefaults", "[]");
    ASSERT_TRUE(defaults.ok) << defaults.error;
    Config compact;
    compact.Fidelity = "compact";
    // Settings that name no fidelity get the "high" profile.
    const TuningValues high = tuningFor(Config{});
    const TuningValues small = tuningFor(compact);
    // Written out by hand, so the names and the order of the members are checked along with the
    // numbers.
    const auto members = [](const TuningValues& t) {
        return "{\"compressThreshold\":" + std::to_string(t.compressThreshold) + ",\"compressEvery\":" +
               std::to_string(t.compressEvery) + ",\"summaryMaxTokens\":" + std::to_string(t.summaryMaxTokens) +
               ",\"keepLast\":" + std::to_string(t.keepLast) + ",\"pruneAbove\":" + std::to_string(t.pruneAbove) +
               ",\"pruneKeep\":" + std::to_string(t.pruneKeep) + "}";
    };
    EXPECT_EQ(defaults.json, "{\"high\":" + members(high) + ",\"compact\":" + members(small) + "}");
    // Without a difference between the profiles, an answer that gave the same one twice would pass
    // the comparison above.
    EXPECT_NE(high.summaryMaxTokens, small.summaryMaxTokens);
}

// The page's record is decoded as leniently as the file: the unknown member is skipped, the
// upstream that is null is dropped and the missing default upstream is added.
TEST_F(ProxyAppTest, SaveConfigReadsItsRecordAsTheFileIsRead) {
    const CallResult saved = app.call(
        "main.ProxyApp.SaveConfig",
        R"([{"host":"127.0.0.1","port":5400,"upstreams":{"a":"http://a:1","n":null},"notify":false,"extra":[1]}])");
    ASSERT_TRUE(saved.ok) << saved.error;
    // An operation without a result answers with the JSON value null, which is different from the
    // empty text of a failed call.
    EXPECT_EQ(saved.json, "null");
    const UpstreamMap expected = {{"a", "http://a:1"}, {"default", "http://127.0.0.1:8888"}};
    EXPECT_EQ(*server.activeConfig()->Upstreams, expected);
    // An explicit false has to survive the filling in of defaults.
    EXPECT_EQ(server.activeConfig()->Notify, false);

    const CallResult shared = app.call("main.ProxyApp.SaveConfig",
                                       R"([{"host":"127.0.0.1","port":5400,"sessionStore":"redis://:pw@10.0.0.5:6379/2"}])");
    ASSERT_TRUE(shared.ok) << shared.error;
    EXPECT_EQ(server.activeConfig()->SessionStore, "redis://:pw@10.0.0.5:6379/2");
    // The file holds the address with its password in full, because the server needs it again
    // after the next start. Only error messages mask it.
    EXPECT_NE(readText(configFile()).find(R"("sessionStore": "redis://:pw@10.0.0.5:6379/2")"), std::string::npos);

    // A port sent as text fails while the record is decoded, before the range check, so the
    // message names the operation, the argument and the member.
    const CallResult wrong = app.call("main.ProxyApp.SaveConfig", R"([{"host":"127.0.0.1","port":"5400"}])");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error, R"(main.ProxyApp.SaveConfig: argument 1: json: cannot decode string into "port" (want integer))");
    EXPECT_EQ(server.activeConfig()->Port, 5400);
}

TEST_F(ProxyAppTest, AutostartGoesToTheDesktop) {
    // The flag comes first, then the error of reading it; an empty error means the flag can be
    // used.
    desktop.status = {true, {}};
    EXPECT_EQ(app.call("main.ProxyApp.AutostartEnabled", "[]").json, "true");
    desktop.status = {false, {}};
    EXPECT_EQ(app.call("main.ProxyApp.AutostartEnabled", "[]").json, "false");
    // A failed status read is "not enabled", never a failed call, whatever the flag says.
    desktop.status = {true, Error("registry unavailable")};
    const CallResult failing = app.call("main.ProxyApp.AutostartEnabled", "[]");
    EXPECT_TRUE(failing.ok);
    EXPECT_EQ(failing.json, "false");

    EXPECT_TRUE(app.call("main.ProxyApp.SetAutostart", "[true]").ok);
    ASSERT_TRUE(desktop.enabledWith);
    // The app passes an empty entry name and leaves the choice of entry to the desktop side. The
    // single argument starts the program minimized.
    EXPECT_EQ(desktop.enabledWith->first, "");
    EXPECT_EQ(desktop.enabledWith->second, std::vector<std::string>{"--minimized"});
    EXPECT_TRUE(app.call("main.ProxyApp.SetAutostart", "[false]").ok);
    EXPECT_EQ(desktop.disables, 1);

    // Errors in changing autostart do fail the call and keep the desktop's wording, unlike an
    // error in reading its status.
    desktop.enableError = Error("access denied");
    desktop.disableError = Error("no such entry");
    EXPECT_EQ(app.call("main.ProxyApp.SetAutostart", "[true]").error, "access denied");
    EXPECT_EQ(app.call("main.ProxyApp.SetAutostart", "[false]").error, "no such entry");
}

// The desktop gets the path of the file itself, not of its folder, and the call does not create
// the file.
TEST_F(ProxyAppTest, OpenConfigFolderShowsTheConfigPathEvenBeforeTheFileExists) {
    ASSERT_FALSE(std::filesystem::exists(configFile()));
    const CallResult result = app.call("main.ProxyApp.OpenConfigFolder", "[]");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(desktop.shown, std::vector<std::string>{configFile()});
}

// The desktop program names its own config.json, in a folder that may not exist yet.
TEST_F(ProxyAppTest, AGivenConfigFileIsReadAndSavedPrivately) {
    // Two folder levels are missing, so making only the last one would not be enough.
    const std::string folder = dir.file("xdg/zemtra-proxy");
    const std::string path = folder + "/config.json";
    // A second app over the same server and desktop; only its settings file differs from the
    // fixture's app.
    ProxyApp own(server, desktop, path);
    EXPECT_EQ(own.configFile(), path);
    EXPECT_EQ(own.GetConfig().Port, kDefaultPort);  // nothing there yet: the defaults

    // Shown before the first save: its folder is made for the file browser to open.
    ASSERT_TRUE(own.call("main.ProxyApp.OpenConfigFolder", "[]").ok);
    EXPECT_EQ(desktop.shown, std::vector<std::string>{path});
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    const std::uint16_t port = freePort();
    const CallResult saved = own.call("main.ProxyApp.SaveConfig", R"([{"host":"127.0.0.1","port":)" + std::to_string(port) + "}]");
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(own.GetConfig().Port, port);
    EXPECT_FALSE(std::filesystem::exists(configFile())) << "the working directory is never used";
#ifndef _WIN32  // there the user's folders are private by the access lists they inherit
    using std::filesystem::perms;
    // The file must be readable and writable by its owner only, since it can hold a password.
    // Masking with perms::all leaves the nine permission bits and drops the special ones, which a
    // parent folder may pass on.
    EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all, perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(folder).permissions() & perms::all, perms::owner_all);
#endif
}

TEST_F(ProxyAppTest, SaveRefusesALinkedFolderWithItsReason) {
#ifdef _WIN32
    GTEST_SKIP() << "needs Linux: a symbolic link on Windows takes a privilege or developer mode to make";
#endif
    // The link leads to an existing folder that could be written to, so only the check for links
    // can refuse the save.
    std::filesystem::create_directory(dir.file("elsewhere"));
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), dir.file("linked"));
    ProxyApp own(server, desktop, dir.file("linked/config.json"));
    const CallResult saved = own.call("main.ProxyApp.SaveConfig", R"([{"host":"127.0.0.1","port":5100}])");
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.error, "cannot save " + dir.file("linked/config.json") + ": refusing the folder " +
                               dir.file("linked") + ": it is a symbolic link");
    // Looks behind the link, to show that the refusal came before anything was written there.
    EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere/config.json")));
}

// Operation names need their full prefix and exact case. An empty argument text counts as an empty
// list, the number of arguments is checked before their types, and the messages count arguments
// from 1.
TEST_F(ProxyAppTest, CallEntryRejectsBadNamesAndArguments) {
    const struct {
        std::string name, arguments, error;
    } cases[] = {
        {"main.ProxyApp.Nope", "[]", R"(unknown operation "main.ProxyApp.Nope")"},
        {"GetConfig", "[]", R"(unknown operation "GetConfig")"},
        {"main.ProxyApp.getconfig", "[]", R"(unknown operation "main.ProxyApp.getconfig")"},
        {"other.Service.GetConfig", "[]", R"(unknown operation "other.Service.GetConfig")"},
        {"main.ProxyApp.", "[]", R"(unknown operation "main.ProxyApp.")"},
        {"main.ProxyApp.GetConfig", "[1]", "main.ProxyApp.GetConfig takes 0 arguments, got 1"},
        {"main.ProxyApp.SetAutostart", "[]", "main.ProxyApp.SetAutostart takes 1 argument, got 0"},
        {"main.ProxyApp.SetAutostart", "", "main.ProxyApp.SetAutostart takes 1 argument, got 0"},
        {"main.ProxyApp.SetAutostart", "[true,false]", "main.ProxyApp.SetAutostart takes 1 argument, got 2"},
        {"main.ProxyApp.SetAutostart", "[\"true\"]",
         "main.ProxyApp.SetAutostart: argument 1 must be a boolean, not a text"},
        {"main.ProxyApp.SetAutostart", "[null]", "main.ProxyApp.SetAutostart: argument 1 must be a boolean, not null"},
        {"main.ProxyApp.TestUpstream", "[5]", "main.ProxyApp.TestUpstream: argument 1 must be a text, not a number"},
        {"main.ProxyApp.SendTestMessage", R"(["a","http://x",1])",
         "main.ProxyApp.SendTestMessage: argument 3 must be a boolean, not a number"},
        {"main.ProxyApp.SendTestMessage", R"(["a",{},true])",
         "main.ProxyApp.SendTestMessage: argument 2 must be a text, not an object"},
        {"main.ProxyApp.SaveConfig", "[[]]",
         "main.ProxyApp.SaveConfig: argument 1 must be a settings record (an object), not a list"},
        {"main.ProxyApp.GetConfig", "{}", "main.ProxyApp.GetConfig: arguments must be a JSON list, not an object"},
        {"main.ProxyApp.GetConfig", "[", ""},  // the parser's words follow the prefix
    };
    for (const auto& c : cases) {
        const CallResult result = app.call(c.name, c.arguments);
        EXPECT_FALSE(result.ok) << c.name << " " << c.arguments;
        EXPECT_EQ(result.json, "");
        // An empty expected error marks the malformed JSON case. Only the beginning of its message
        // is compared, so the parser may word the rest as it likes.
        if (c.error.empty()) {
            EXPECT_TRUE(result.error.starts_with(c.name + ": arguments are not valid JSON: json: ")) << result.error;
        } else {
            EXPECT_EQ(result.error, c.error) << c.name << " " << c.arguments;
        }
    }
    // None of the refused autostart calls may have reached the desktop, not even the one whose
    // first argument was valid.
    EXPECT_FALSE(desktop.enabledWith);
    EXPECT_EQ(desktop.disables, 0);
}

// Null is let through as a record without members, where a list is refused for its type. It then
// fails the first check, the one on the port.
TEST_F(ProxyAppTest, SaveWithNullRecordGetsThePortMessage) {
    const CallResult result = app.call("main.ProxyApp.SaveConfig", "[null]");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "port must be between 1 and 65535");
}

}  // namespace
}  // namespace zemtra
