#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QObject>
#include <QString>
#include <QThreadPool>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

// The one object the page sees over the web channel: calls by name go to the service on a
// worker thread and come back as callDone; the program's events go out as event.
class PageBridge : public QObject {
    Q_OBJECT
public:
    // The service's call by name, as ProxyApp::call; run on worker threads.
    using Service = std::function<CallResult(std::string_view name, std::string_view arguments)>;

    explicit PageBridge(Service service, QObject* parent = nullptr);
    // Waits for the calls in flight: they use the service, which outlives this object.
    ~PageBridge() override;

    // argumentsJson: a JSON list of the arguments in order. The answer is callDone with the
    // same id; this returns at once.
    Q_INVOKABLE void call(int id, const QString& name, const QString& argumentsJson);

    // Sends one event to the page; data is the value as JSON.
    void emitEvent(const QString& name, const std::string& dataJson);

signals:
    // ok: json holds the result; otherwise error holds the service's text.
    void callDone(int id, bool ok, const QString& json, const QString& error);
    void event(const QString& name, const QString& dataJson);

private:
    Service service_;
    // Probes may wait on a silent upstream for a while; other calls must not queue behind them.
    QThreadPool workers_;
};

}  // namespace zemtra::gui
