/*
 * Answers GET requests for a custom URL scheme with files from below root_. The requested path is
 * decoded, defaulted to the index page and folded, then joined to root_; the file is read whole
 * and sent with a type picked from its suffix. Requests that can't be served end in an engine
 * failure instead of a reply.
 */
#include "asset_scheme_handler.hpp"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace zemtra::gui {

void AssetSchemeHandler::registerScheme() {
    QWebEngineUrlScheme scheme(kScheme);
    // Host syntax means a URL has a host but no port, the form startUrl uses.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the page gets a secure context like a local file would. Local access: the
    // runtime loads the web channel's script from qrc.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl AssetSchemeHandler::startUrl() { return QUrl(QStringLiteral("zemtra://app/")); }

QByteArray AssetSchemeHandler::mimeTypeFor(const QString& path) {
    static const struct {
        const char* suffix;
        const char* type;
    } types[] = {
        {"html", "text/html"},  {"htm", "text/html"},        {"js", "text/javascript"},
        {"mjs", "text/javascript"}, {"css", "text/css"},     {"json", "application/json"},
        {"svg", "image/svg+xml"}, {"png", "image/png"},      {"ico", "image/x-icon"},
        {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
        {"webp", "image/webp"}, {"woff2", "font/woff2"},     {"woff", "font/woff"},
        {"ttf", "font/ttf"},    {"txt", "text/plain"},       {"map", "application/json"},
        {"wasm", "application/wasm"},
    };
    // Only the part after the last dot counts, in either letter case: "/js/app.min.JS" gives "js"
    // and so text/javascript.
    const QString suffix = QFileInfo(path).suffix().toLower();
    for (const auto& entry : types) {
        if (suffix == QLatin1String(entry.suffix)) return entry.type;
    }
    return "application/octet-stream";
}

AssetSchemeHandler::AssetSchemeHandler(QString root, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), root_(std::move(root)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Decoding has to come before the folding below, so that an escaped ".." is treated like a
    // plain one.
    QString path = job->requestUrl().path(QUrl::FullyDecoded);
    if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
    // cleanPath folds "..": nothing outside the folder is reachable.
    path = QDir::cleanPath(path);
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QLatin1String("/../")) || path == QLatin1String("/..")) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // path starts with a slash here, so root_ needs none at its end: ":/frontend/dist" and
    // "/app.js" give ":/frontend/dist/app.js".
    QFile file(root_ + path);
    if (QFileInfo(file).isDir() || !file.open(QIODevice::ReadOnly)) {
        // Qt 6.4 gives a scheme handler no status codes: not found is the engine's own
        // not-found failure.
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the buffer after this method has returned, so it lives on the heap and the
    // job, as its parent, deletes it.
    auto* body = new QBuffer(job);
    body->setData(file.readAll());
    job->reply(mimeTypeFor(path), body);
}

}  // namespace zemtra::gui
