/*
 * Checks how the settings page gets its files: the mapping from path to MIME type, the presence of
 * the files among the built-in resources, and real requests made by script inside a loaded page.
 * The page tests call installPageAssets before loading, since without the handler on the default
 * profile the start URL has nothing to answer it. The last test turns the question round and shows
 * that the same page cannot reach a local HTTP server.
 */
#include "asset_scheme_handler.hpp"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QJsonObject>
#include <QWebEngineView>
#include <gtest/gtest.h>

#include "page_driver.hpp"

namespace {

using zemtra::gui::AssetSchemeHandler;

// The extension is matched without regard to case, as "/app.MJS" shows; an unknown extension or
// none at all falls back to application/octet-stream.
TEST(AssetSchemeHandler, MimeTypes) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},     {"/runtime.js", "text/javascript"}, {"/app.MJS", "text/javascript"},
        {"/style.css", "text/css"},       {"/data.json", "application/json"}, {"/logo.svg", "image/svg+xml"},
        {"/logo.png", "image/png"},       {"/favicon.ico", "image/x-icon"},   {"/font.woff2", "font/woff2"},
        {"/noext", "application/octet-stream"}, {"/archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AssetSchemeHandler::mimeTypeFor(QString::fromLatin1(c.path)), QByteArray(c.type)) << c.path;
    }
}

TEST(AssetSchemeHandler, PageFolderIsBuiltIn) {
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/frontend/dist/index.html")));
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/frontend/dist/runtime.js")));
}

// Requests from inside the page, as its scripts make them: status, type and body.
TEST(AssetSchemeHandler, ServesThePageFolderToThePage) {
    installPageAssets();
    QWebEngineView view;
    PageDriver page(view);
    ASSERT_TRUE(page.load(AssetSchemeHandler::startUrl()));
    EXPECT_EQ(page.eval(QStringLiteral("document.title")).toString(), QStringLiteral("Zemtra Proxy"));

    // type and bodyStart are read only for rows with found set; the loop moves on before them
    // otherwise.
    const struct {
        const char* path;
        bool found;
        const char* type;
        const char* bodyStart;
    } cases[] = {
        {"/", true, "text/html", "<!DOCTYPE html>"},
        {"/index.html", true, "text/html", "<!DOCTYPE html>"},
        {"/page.js", true, "text/javascript", "// "},
        {"/style.css", true, "text/css", ""},
        {"/runtime.js", true, "text/javascript", "// The desktop program"},
        {"/missing.js", false, "", ""},
        {"/frontend/dist/index.html", false, "", ""},
        {"/../dist/index.html", false, "", ""},  // the URL folds it to /dist/index.html
        {"/%2e%2e/%2e%2e/etc/passwd", false, "", ""},
    };
    for (const auto& c : cases) {
        // Both handlers resolve the promise, so a refused request still comes back as an ok answer
        // carrying failed. The path is relative to the page's origin, which sends it to the scheme
        // handler.
        const QJsonObject answer = page.await(QStringLiteral(R"(
            return await new Promise((resolve) => {
              const request = new XMLHttpRequest();
              request.open("GET", "%1");
              request.onload = () => resolve({status: request.status,
                  type: request.getResponseHeader("Content-Type"), body: request.responseText});
              request.onerror = () => resolve({status: 0, failed: true});
              request.send();
            });)").arg(QString::fromLatin1(c.path)));
        // A false ok means that the script itself threw or timed out, which says nothing about the
        // file.
        ASSERT_TRUE(answer.value("ok").toBool()) << c.path;
        const QJsonObject reply = answer.value("value").toObject();
        // A missing file reaches the page as a network error, not as a 404 page. If onload ran
        // instead, failed is absent and reads as false, and the message shows the status received.
        if (!c.found) {
            EXPECT_TRUE(reply.value("failed").toBool()) << c.path << " status " << reply.value("status").toInt();
            continue;
        }
        EXPECT_EQ(reply.value("status").toInt(), 200) << c.path;
        EXPECT_TRUE(reply.value("type").toString().startsWith(QLatin1String(c.type)))
            << c.path << ": " << reply.value("type").toString().toStdString();
        EXPECT_TRUE(reply.value("body").toString().startsWith(QLatin1String(c.bodyStart))) << c.path;
    }
}

// The page reaches nothing on the network, not even a server on this machine.
TEST(AssetSchemeHandler, ThePageStaysOffTheNetwork) {
    installPageAssets();
    QTcpServer server;
    // No port is given, so the system picks a free one, and serverPort() supplies it to the URLs
    // below.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    // The page's error alone would prove little, because a cross-origin request can fail in the
    // page after it has reached the server. The count shows whether anything connected.
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        ++connections;
        // Deleting the socket closes it at once, so a request that did get through would end
        // instead of hanging.
        delete server.nextPendingConnection();
    });
    QWebEngineView view;
    PageDriver page(view);
    ASSERT_TRUE(page.load(AssetSchemeHandler::startUrl()));
    const QJsonObject answer = page.await(QStringLiteral(R"(
        return await new Promise((resolve) => {
          const request = new XMLHttpRequest();
          request.open("GET", "http://127.0.0.1:%1/");
          request.onload = () => resolve("loaded");
          request.onerror = () => resolve("refused");
          request.send();
        });)").arg(server.serverPort()));
    EXPECT_EQ(answer.value("value").toString(), "refused");
    // Navigation of the view is tried as well as a script's request; load returns false for a
    // failed load and for a time-out.
    EXPECT_FALSE(page.load(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort())), std::chrono::seconds(10)));
    EXPECT_EQ(connections, 0);
}

}  // namespace
