#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace zemtra::gui {

// Serves the page folder built into the executable at the root of the page's origin:
// "/" is index.html, every file goes out with its MIME type, anything else is not found.
class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static constexpr const char* kScheme = "zemtra";

    // Must run before the application object exists.
    static void registerScheme();
    // The page at the root of the origin.
    static QUrl startUrl();
    static QByteArray mimeTypeFor(const QString& path);

    explicit AssetSchemeHandler(QString root = QStringLiteral(":/frontend/dist"), QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QString root_;
};

}  // namespace zemtra::gui
