#include "page_bridge.hpp"

#include <QMetaObject>
#include <QtConcurrent>

namespace zemtra::gui {

PageBridge::PageBridge(Service service, QObject* parent) : QObject(parent), service_(std::move(service)) {
    workers_.setMaxThreadCount(16);
    workers_.setExpiryTimeout(30'000);
}

PageBridge::~PageBridge() { workers_.waitForDone(); }

void PageBridge::call(int id, const QString& name, const QString& argumentsJson) {
    const std::string callName = name.toStdString();
    const std::string arguments = argumentsJson.isEmpty() ? std::string("[]") : argumentsJson.toStdString();
    (void)QtConcurrent::run(&workers_, [this, id, callName, arguments] {
        CallResult result = service_(callName, arguments);
        // Back on the bridge's thread. The destructor waits for this task, so the bridge is
        // alive here; an answer still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this,
            [this, id, result = std::move(result)] {
                emit callDone(id, result.ok, QString::fromStdString(result.ok ? result.json : std::string()),
                                    QString::fromStdString(result.ok ? std::string() : result.error));
            },
            Qt::QueuedConnection);
    });
}

void PageBridge::emitEvent(const QString& name, const std::string& dataJson) {
    emit event(name, QString::fromStdString(dataJson));
}

}  // namespace zemtra::gui
