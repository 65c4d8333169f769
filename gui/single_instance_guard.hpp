#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace zemtra::gui {

// One copy of the program per user: the first listens on a fixed local socket; a later one
// connects, asks the first to show its window, and ends.
class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    // The fixed identifier, per user.
    static QString defaultName();

    explicit SingleInstanceGuard(QString name = defaultName(), QObject* parent = nullptr);

    // True when this process is the first copy and now holds the lock; false when another
    // copy took the hand-over. A socket left by a crashed copy is taken over.
    bool claim();

signals:
    // A later copy was started.
    void secondLaunch();

private:
    QString name_;
    QLocalServer server_;
};

}  // namespace zemtra::gui
