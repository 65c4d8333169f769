#include "single_instance_guard.hpp"

#include <cstdlib>

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

namespace {
constexpr int kConnectMs = 1000;
const QByteArray kShow = "show\n";
}  // namespace

QString SingleInstanceGuard::defaultName() {
    // A name in a folder every user shares: the home folder makes it the user's own.
    const QByteArray home = QDir::homePath().toUtf8();
    const QString shared = QStringLiteral("com.zemtra.proxy.") +
                           QString::fromLatin1(QCryptographicHash::hash(home, QCryptographicHash::Sha256).toHex().left(16));
#ifdef Q_OS_WIN
    return shared;  // a named pipe, in the session's own namespace
#else
    // In /tmp anyone could bind that name first, or leave a file there: a folder of the user's
    // own takes both away.
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/' || platform::makePrivateFolder(runtime)) {
        std::string cache;
        if (userFolder(kCacheHome, cache)) return shared;
        folder = platform::joinPath(cache, "zemtra-proxy");
        if (platform::makePrivateFolder(folder)) return shared;
    } else {
        folder = runtime;
    }
    return QString::fromStdString(platform::joinPath(folder, "zemtra-proxy-gui.socket"));
#endif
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
    // Another account's socket (or anything but a socket) is no copy of ours: it is removed.
    const bool trusted = !QDir::isAbsolutePath(name_) || platform::isOwnSocket(name_.toStdString());
    if (trusted && handOver()) return false;
    // Nobody answers: whatever socket file is there was left by a copy that died.
    QLocalServer::removeServer(name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_)) {
        processLog().line("single-instance lock unavailable: " + server_.errorString().toStdString());
    }
    return true;
}

bool SingleInstanceGuard::handOver() {
    QLocalSocket first;
    first.connectToServer(name_);
    if (first.waitForConnected(kConnectMs)) {
        first.write(kShow);
        first.waitForBytesWritten(kConnectMs);
        first.disconnectFromServer();
        if (first.state() != QLocalSocket::UnconnectedState) first.waitForDisconnected(kConnectMs);
        return true;
    }
    return false;
}

}  // namespace zemtra::gui
