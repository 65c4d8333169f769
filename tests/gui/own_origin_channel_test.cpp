#include "own_origin_channel.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include <QWebChannel>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "asset_scheme_handler.hpp"
#include "page_bridge.hpp"
#include "page_driver.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::gui::AssetSchemeHandler;

// A plain page that goes wherever it is sent, so the channel's own check is what is tried: the
// settings page served from another origin (the asset handler answers any host) must not reach
// the service, and our origin must reach it again afterwards.
TEST(OwnOriginChannel, OnlyOurOriginReachesTheService) {
    installPageAssets();
    // The page's own start-up calls count too: from another origin, nothing at all arrives.
    std::atomic<int> calls = 0, echoes = 0;
    std::mutex namesMu;
    std::string names;  // for the failure message
    zemtra::gui::PageBridge bridge([&](std::string_view name, std::string_view) {
        {
            std::lock_guard lock(namesMu);
            names.append(name).append(" ");
        }
        ++calls;
        if (name != "Echo") return zemtra::CallResult{false, {}, "not served here"};
        ++echoes;
        return zemtra::CallResult{true, "\"answered\"", {}};
    });
    QWebChannel channel;
    channel.registerObject(QStringLiteral("bridge"), &bridge);
    QWebEngineView view;
    PageDriver page(view);
    zemtra::gui::attachChannelForOwnOrigin(*view.page(), channel);

    // Through the page's own runtime; a page without the channel fails or never hears back.
    const auto call = [&](std::chrono::milliseconds wait) {
        const QJsonObject answer = page.await(
            QStringLiteral("const rt = await import(new URL('./runtime.js', location.href).href);"
                           " return await rt.call('Echo');"),
            wait);
        return answer.value("ok").toBool() && answer.value("value").toString() == "answered";
    };
    const QUrl own = AssetSchemeHandler::startUrl();
    const struct {
        const char* how;
        QUrl url;
        bool byScript;
        bool reaches;
    } steps[] = {
        {"our page, loaded", own, false, true},
        {"another host, loaded", QUrl("zemtra://elsewhere/"), false, false},
        {"our page again", own, false, true},
        {"another host, by a script of ours", QUrl("zemtra://elsewhere/"), true, false},
        {"our page once more", own, false, true},
    };
    for (const auto& step : steps) {
        const int callsBefore = calls, echoesBefore = echoes;
        if (step.byScript) {
            page.eval(QStringLiteral("location.href = '%1'; true").arg(step.url.toString()));
            ASSERT_TRUE(waitUntil([&] { return view.url() == step.url; }, 10s)) << step.how;
            ASSERT_TRUE(waitUntil([&] { return page.eval("document.readyState").toString() == "complete"; }, 10s));
        } else {
            ASSERT_TRUE(page.load(step.url)) << step.how;
        }
        EXPECT_EQ(call(step.reaches ? 10s : 3s), step.reaches) << step.how;
        EXPECT_EQ(echoes - echoesBefore, step.reaches ? 1 : 0) << step.how;
        // The page's start-up calls run on workers and may land after ours: all in before the next.
        for (int last = -1; last != calls;) {
            last = calls;
            waitUntil([] { return false; }, 500ms);
        }
        if (!step.reaches) {
            std::lock_guard lock(namesMu);
            EXPECT_EQ(calls, callsBefore) << step.how << "; calls so far: " << names;
        }
        EXPECT_EQ(view.page()->webChannel() == &channel, step.reaches) << step.how;
    }
}

}  // namespace
