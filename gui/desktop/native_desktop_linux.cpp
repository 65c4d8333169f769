#include <QtGlobal>
#ifndef Q_OS_WIN

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "desktop/native_desktop.hpp"
#include "desktop/xdg_autostart.hpp"

namespace zemtra::gui {

namespace {

constexpr int kFileManagerTimeoutMs = 3000;

}  // namespace

// Login autostart on Linux is the core's XDG autostart entry.
DesktopIntegration::AutostartStatus NativeDesktop::autostartStatus() { return XdgAutostart().status(); }

Error NativeDesktop::enableAutostart(const std::string& entry, const std::vector<std::string>& arguments) {
    return XdgAutostart().enable(entry, arguments);
}

Error NativeDesktop::disableAutostart() { return XdgAutostart().disable(); }

NativeDesktop::Launch NativeDesktop::fileBrowserLaunch(const std::string& path) {
    // No file browser call can select a file portably: open its folder.
    return {QStringLiteral("xdg-open"), {QFileInfo(QString::fromStdString(path)).absolutePath()}};
}

void NativeDesktop::showInFileBrowser(const std::string& path) {
    // The file manager's D-Bus interface selects the file; without one, the folder opens.
    QDBusMessage show = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    show << QStringList{QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absoluteFilePath()).toString()}
         << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        const QDBusMessage reply = bus.call(show, QDBus::Block, kFileManagerTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
    const Launch launch = fileBrowserLaunch(path);
    QProcess::startDetached(launch.program, launch.arguments);  // a failure is ignored
}

}  // namespace zemtra::gui

#endif
