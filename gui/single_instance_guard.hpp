#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace zemtra::gui {

// One copy of the program per user: the first listens on a fixed local socket; a later one
// connects, asks the first to show its window, and ends. Outside Windows the socket sits in a
// folder of the user's own, and only a socket owned by the user is trusted.
class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    // The fixed identifier, per user: outside Windows a socket path in $XDG_RUNTIME_DIR, else
    // in the user's cache folder.
    static QString defaultName();

    explicit SingleInstanceGuard(QString name = defaultName(), QObject* parent = nullptr);

    // True when this process is the first copy and now holds the lock; false when another
    // copy took the hand-over. A socket left by a crashed copy is taken over.
    bool claim();
    // Lets the next copy take over at once: the program is quitting.
    void release() { server_.close(); }

signals:
    // A later copy was started.
    void secondLaunch();

private:
    // Asks a running copy to show its window; false when none answers.
    bool handOver();

    QString name_;
    QLocalServer server_;
};

}  // namespace zemtra::gui
