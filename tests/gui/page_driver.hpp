#pragma once

#include <chrono>
#include <functional>

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QVariant>

class QWebEngineView;

// Loads a page into a view and runs script in it, waiting on the event loop (the UI thread
// stays live while a test waits).
class PageDriver {
public:
    explicit PageDriver(QWebEngineView& view) : view_(view) {}

    bool load(const QUrl& url, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    QVariant eval(const QString& script, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs the body of an async function; the answer is {"ok": true, "value": ...} or
    // {"ok": false, "error": String(e), "name": e.name}; empty on time-out.
    QJsonObject await(const QString& body, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    QWebEngineView& view_;
    int next_ = 0;
};

// Spins the event loop until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Serves the built-in page folder on the default profile, offline as the program does; once
// per process.
void installPageAssets();
