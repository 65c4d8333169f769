/*
 * Gives tests blocking calls over the asynchronous web engine: each operation is started and
 * waitUntil then turns the event loop until its callback has run or time is up. await builds on
 * eval, leaving the outcome of an async function in a window variable and polling for it. These
 * calls belong on the UI thread, whose events they process.
 */
#include "page_driver.hpp"

#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>

// The condition is tested before the clock, so it runs at least once even with a zero timeout. A
// condition that itself waits, as in await, can stretch the total beyond the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool PageDriver::load(const QUrl& url, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<int>(0);  // 0 waiting, 1 loaded, 2 failed
    // Connected before setUrl so that the finishing signal cannot be missed.
    auto connection = QObject::connect(view_.page(), &QWebEnginePage::loadFinished,
                                       [done](bool ok) { *done = ok ? 1 : 2; });
    view_.setUrl(url);
    const bool finished = waitUntil([&] { return *done != 0; }, timeout);
    QObject::disconnect(connection);
    return finished && *done == 1;
}

QVariant PageDriver::eval(const QString& script, std::chrono::milliseconds timeout) {
    // The callback shares ownership of these, so one that arrives after a time-out does not write
    // to a dead stack frame.
    auto result = std::make_shared<QVariant>();
    auto done = std::make_shared<bool>(false);
    view_.page()->runJavaScript(script, [result, done](const QVariant& value) {
        *result = value;
        *done = true;
    });
    if (!waitUntil([&] { return *done; }, timeout)) return {};
    return *result;
}

QJsonObject PageDriver::await(const QString& body, std::chrono::milliseconds timeout) {
    // A new variable per call keeps a late result of a timed-out script out of the next answer.
    const QString slot = QStringLiteral("window.__driver%1").arg(next_++);
    // undefined is stored as null because JSON.stringify would otherwise drop the value key.
    eval(slot + QStringLiteral(" = undefined; (async () => { ") + body + QStringLiteral(" })().then(") +
         QStringLiteral("v => { ") + slot + QStringLiteral(" = {ok: true, value: v === undefined ? null : v}; }, ") +
         QStringLiteral("e => { ") + slot +
         QStringLiteral(" = {ok: false, error: String(e), name: e && e.name}; }); true"));
    QJsonObject answer;
    waitUntil(
        [&] {
            const QString json = eval(QStringLiteral("JSON.stringify(") + slot + QStringLiteral(" ?? null)")).toString();
            // "null" means the promise has not settled yet; an empty string means the eval gave no
            // result.
            if (json.isEmpty() || json == QLatin1String("null")) return false;
            answer = QJsonDocument::fromJson(json.toUtf8()).object();
            return true;
        },
        timeout);
    return answer;
}

#include <QWebEngineProfile>

#include "asset_scheme_handler.hpp"
#include "offline_interceptor.hpp"

void installPageAssets() {
    // The static initialiser runs once per process. Both objects get qApp as parent, so the
    // application must exist before the first call.
    static zemtra::gui::AssetSchemeHandler* assets = [] {
        auto* handler = new zemtra::gui::AssetSchemeHandler(QStringLiteral(":/frontend/dist"), qApp);
        QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(zemtra::gui::AssetSchemeHandler::kScheme, handler);
        QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(new zemtra::gui::OfflineInterceptor(qApp));
        return handler;
    }();
    (void)assets;
}
