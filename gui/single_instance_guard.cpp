#include "single_instance_guard.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

#include "zemtraproxy/base/log.hpp"

namespace zemtra::gui {

namespace {
constexpr int kConnectMs = 1000;
const QByteArray kShow = "show\n";
}  // namespace

QString SingleInstanceGuard::defaultName() {
    // Local sockets live in a folder every user shares: the home folder makes the name the
    // user's own.
    const QByteArray home = QDir::homePath().toUtf8();
    return QStringLiteral("com.zemtra.proxy.") +
           QString::fromLatin1(QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(16));
}

SingleInstanceGuard::SingleInstanceGuard(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_.nextPendingConnection()) {
            // The later copy may be gone before its words are read: they still wait in the socket.
            auto read = [this, peer] {
                if (peer->property("heard").toBool()) return;
                if (peer->readAll().contains('\n')) {
                    peer->setProperty("heard", true);
                    emit secondLaunch();
                }
            };
            connect(peer, &QLocalSocket::readyRead, this, read);
            connect(peer, &QLocalSocket::disconnected, this, [peer, read] {
                read();
                peer->deleteLater();
            });
            read();
        }
    });
}

bool SingleInstanceGuard::claim() {
    QLocalSocket first;
    first.connectToServer(name_);
    if (first.waitForConnected(kConnectMs)) {
        first.write(kShow);
        first.waitForBytesWritten(kConnectMs);
        first.disconnectFromServer();
        if (first.state() != QLocalSocket::UnconnectedState) first.waitForDisconnected(kConnectMs);
        return false;
    }
    // Nobody answers: whatever socket file is there was left by a copy that died.
    QLocalServer::removeServer(name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_)) {
        processLog().line("single-instance lock unavailable: " + server_.errorString().toStdString());
    }
    return true;
}

}  // namespace zemtra::gui
