/*
 * Drives PageBridge from both ends with a real page. Calls go from script through the page's
 * runtime and the web channel to the bridge, which hands name and JSON arguments to FakeService
 * and settles the script's promise with the result; emitEvent carries data the other way to
 * listeners in the page. The fixture wires the channel and loads the page before each test body.
 * Service calls run on workers while the test reads from the UI thread, so the hold state of
 * FakeService is kept under a mutex.
 */
#include "page_bridge.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "asset_scheme_handler.hpp"
#include "page_driver.hpp"
#include "settings_window.hpp"
#include "status_loop.hpp"
#include "support/proxy_fixture.hpp"
#include "tray_icon.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::CallResult;
using zemtra::gui::AssetSchemeHandler;
using zemtra::gui::PageBridge;

// A service whose answers show what reached it; "Hold" waits until the test lets it go.
class FakeService {
public:
    // Results are a success flag, JSON text and an error text. The arguments arrive as the text of
    // a JSON array and are pasted in unparsed, so rt.call("Echo", 1) yields
    // {"name":"Echo","arguments":[1]}.
    CallResult call(std::string_view name, std::string_view arguments) {
        if (name == "main.ProxyApp.GetStats") {
            return {true, R"({"running":true,"addr":"127.0.0.1:5100","requests":7})", {}};
        }
        if (name == "Echo") return {true, R"({"name":"Echo","arguments":)" + std::string(arguments) + "}", {}};
        if (name == "Nothing") return {true, "null", {}};
        if (name == "Hold") {
            std::unique_lock lock(mu_);
            // Set under the lock before waiting, so held() turning true tells the test that the
            // call has reached the service. The wait tests release_ itself, so a release that came
            // earlier is not lost and a spurious wake-up does not end it.
            held_ = true;
            released_.wait(lock, [this] { return release_; });
            return {true, "\"released\"", {}};
        }
        return {false, {}, "no operation " + std::string(name)};
    }
    bool held() {
        std::lock_guard lock(mu_);
        return held_;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            release_ = true;
        }
        // Notified after the lock is dropped, so the woken worker can take the mutex straight
        // away.
        released_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable released_;
    bool held_ = false;
    bool release_ = false;
};

class PageBridgeTest : public testing::Test {
protected:
    // The bridge is registered and the channel set before the load, because the page starts
    // calling the service as it starts up.
    void SetUp() override {
        installPageAssets();
        channel_.registerObject(QStringLiteral("bridge"), &bridge_);
        view_.page()->setWebChannel(&channel_);
        ASSERT_TRUE(driver_.load(AssetSchemeHandler::startUrl()));
    }
    // A test that stops early may leave a Hold call waiting. It is let go here, before the members
    // it uses are destroyed.
    void TearDown() override { service_.release(); }

    // The page's own runtime, as the page imports it.
    QJsonObject run(const QString& body) {
        // A module is evaluated once per URL in a page, so successive runs share one runtime and a
        // listener added in one run is still there in the next.
        return driver_.await(QStringLiteral("const rt = await import(new URL('./runtime.js', location.href).href); ") + body);
    }

    // Members are destroyed in reverse order: the view and its page go first, then the channel,
    // the bridge and last the service that the bridge's callback uses.
    FakeService service_;
    PageBridge bridge_{[this](std::string_view name, std::string_view arguments) {
        return service_.call(name, arguments);
    }};
    QWebChannel channel_;
    QWebEngineView view_;
    PageDriver driver_{view_};
};

TEST_F(PageBridgeTest, PageShowsTheStatsItAskedFor) {
    // A finished load does not mean the stats have arrived, as that call is answered later; hence
    // the polling.
    EXPECT_TRUE(waitUntil(
        [&] {
            return driver_.eval(QStringLiteral("document.getElementById('st-label').textContent")).toString() ==
                   QStringLiteral("Running on 127.0.0.1:5100");
        },
        10s));
    EXPECT_EQ(driver_.eval(QStringLiteral("document.getElementById('s-req').textContent")).toString(), "7");
}

TEST_F(PageBridgeTest, CallsRoundTripTheirJson) {
    // The arguments cover nesting, null, a boolean and a fraction, to show that types survive the
    // trip in both directions.
    const QJsonObject echo = run(QStringLiteral(R"(return await rt.call("Echo", {b: [1, "two", null]}, true, 3.5);)"));
    ASSERT_TRUE(echo.value("ok").toBool()) << echo.value("error").toString().toStdString();
    const QJsonObject value = echo.value("value").toObject();
    EXPECT_EQ(value.value("name").toString(), "Echo");
    const QJsonArray arguments = value.value("arguments").toArray();
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments[0].toObject().value("b").toArray(), (QJsonArray{1, "two", QJsonValue::Null}));
    EXPECT_EQ(arguments[1].toBool(), true);
    EXPECT_EQ(arguments[2].toDouble(), 3.5);

    const QJsonObject none = run(QStringLiteral(R"(const v = await rt.call("Echo"); return v.arguments;)"));
    EXPECT_EQ(none.value("value").toArray(), QJsonArray{});
    // The comparison with null is made in the page because the driver reports undefined as null,
    // so the two could not be told apart here.
    const QJsonObject nothing = run(QStringLiteral(R"(return (await rt.call("Nothing")) === null;)"));
    EXPECT_TRUE(nothing.value("value").toBool());
}

TEST_F(PageBridgeTest, AFailedCallRejectsWithARuntimeError) {
    const QJsonObject failed = run(QStringLiteral(R"(return await rt.call("Missing", 1);)"));
    EXPECT_FALSE(failed.value("ok").toBool());
    EXPECT_EQ(failed.value("error").toString(), "RuntimeError: no operation Missing");
    EXPECT_EQ(failed.value("name").toString(), "RuntimeError");
    // The driver passes errors on as strings, so the class and the bare message, without the
    // "RuntimeError: " prefix of String(e), have to be checked in the page.
    const QJsonObject isError = run(QStringLiteral(
        R"(try { await rt.call("Missing"); return false; } catch (e) { return e instanceof Error && e.message === "no operation Missing"; })"));
    EXPECT_TRUE(isError.value("value").toBool());
}

TEST_F(PageBridgeTest, EventsArriveAsNameAndDataUntilUnsubscribed) {
    ASSERT_TRUE(run(QStringLiteral(R"(
        window.seen = [];
        window.stop = rt.on("stats", (e) => window.seen.push(e));
        rt.on("other", (e) => window.seen.push(e));
        await rt.call("Nothing");  // the channel is up
        return true;)")).value("ok").toBool());

    bridge_.emitEvent(QStringLiteral("stats"), R"({"running":false,"requests":2})");
    bridge_.emitEvent(QStringLiteral("other"), "[1,2]");
    // Nothing listens for this name, so the count must stop at two.
    bridge_.emitEvent(QStringLiteral("unheard"), "1");
    ASSERT_TRUE(waitUntil([&] { return driver_.eval(QStringLiteral("window.seen.length")).toInt() == 2; }, 5s));
    const QJsonObject seen = run(QStringLiteral("return window.seen;"));
    const QJsonArray records = seen.value("value").toArray();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].toObject(),
              (QJsonObject{{"name", "stats"}, {"data", QJsonObject{{"running", false}, {"requests", 2}}}}));
    EXPECT_EQ(records[1].toObject(), (QJsonObject{{"name", "other"}, {"data", QJsonArray{1, 2}}}));

    driver_.eval(QStringLiteral("window.stop(); true"));
    // This is emitted before "other" so that a listener still subscribed would put {} at index 2,
    // where the 3 is expected.
    bridge_.emitEvent(QStringLiteral("stats"), "{}");
    bridge_.emitEvent(QStringLiteral("other"), "3");
    ASSERT_TRUE(waitUntil([&] { return driver_.eval(QStringLiteral("window.seen.length")).toInt() == 3; }, 5s));
    EXPECT_EQ(run(QStringLiteral("return window.seen[2].data;")).value("value").toInt(), 3);
}

// A call that waits (a probe to a silent upstream) holds a worker, never the UI thread:
// timers keep firing and other calls are answered meanwhile.
TEST_F(PageBridgeTest, AWaitingCallNeverBlocksTheUiThread) {
    // Started with eval and not run, which would wait for the held promise. The outcome goes to
    // window.held, and the script ends in true so that eval returns at once.
    driver_.eval(QStringLiteral(
        "window.held = 'waiting'; import(new URL('./runtime.js', location.href).href).then(rt => rt.call('Hold')).then(v => window.held = v); true"));
    ASSERT_TRUE(waitUntil([&] { return service_.held(); }, 10s));

    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);
    QElapsedTimer clock;
    clock.start();
    const QJsonObject other = run(QStringLiteral(R"(return await rt.call("Echo", 1);)"));
    EXPECT_TRUE(other.value("ok").toBool());
    // Ten ticks of 20 ms need about 200 ms of a turning event loop, which a call blocking the UI
    // thread would prevent.
    EXPECT_TRUE(waitUntil([&] { return ticks >= 10; }, 5s)) << "UI timer ticks: " << ticks;
    EXPECT_EQ(driver_.eval(QStringLiteral("window.held")).toString(), "waiting");

    service_.release();
    EXPECT_TRUE(waitUntil([&] { return driver_.eval(QStringLiteral("window.held")).toString() == "released"; }, 5s));
}

// The status loop's "stats" reach the page's listener every 2 s, the window hidden all along.
TEST_F(PageBridgeTest, StatsReachThePageEveryTwoSeconds) {
    // The proxy is configured but not started, which is why the records below must say running is
    // false.
    zemtra::test::ProxyUnderTest proxy;
    proxy.configure({{"default", "http://127.0.0.1:9"}});
    zemtra::gui::SettingsWindow window;
    zemtra::gui::TrayIcon tray(proxy.app(), window, QIcon());
    ASSERT_TRUE(run(QStringLiteral(R"(
        window.stats = [];
        rt.on("stats", (e) => window.stats.push({at: performance.now(), name: e.name, running: e.data.running}));
        await rt.call("Nothing");
        return true;)")).value("ok").toBool());
    zemtra::gui::StatusLoop loop(proxy.app(), bridge_, tray, window, true);
    loop.start();
    ASSERT_FALSE(window.isVisible());
    // Three records span two gaps, about 4 s, so 8 s leaves room for a late first one.
    ASSERT_TRUE(waitUntil([&] { return driver_.eval(QStringLiteral("window.stats.length")).toInt() >= 3; }, 8s));
    const QJsonArray stats = run(QStringLiteral("return window.stats;")).value("value").toArray();
    for (qsizetype i = 0; i < stats.size(); ++i) {
        EXPECT_EQ(stats[i].toObject().value("name").toString(), "stats");
        EXPECT_EQ(stats[i].toObject().value("running"), QJsonValue(false));
        if (i == 0) continue;
        // The times are taken in the page in milliseconds, so a gap includes delivery delays; the
        // bounds allow 300 ms below and 400 ms above the nominal 2000.
        const double gap = stats[i].toObject().value("at").toDouble() - stats[i - 1].toObject().value("at").toDouble();
        EXPECT_GT(gap, 1700) << i;
        EXPECT_LT(gap, 2400) << i;
    }
}

}  // namespace
