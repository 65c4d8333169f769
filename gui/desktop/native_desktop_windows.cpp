#include <QtGlobal>
#ifdef Q_OS_WIN

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include "desktop/native_desktop.hpp"
#include "desktop/run_key_autostart.hpp"

namespace zemtra::gui {

namespace {

// The running executable as Windows writes paths.
RunKeyAutostart runKey() {
    return RunKeyAutostart(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toStdString());
}

}  // namespace

DesktopIntegration::AutostartStatus NativeDesktop::autostartStatus() { return runKey().status(); }

Error NativeDesktop::enableAutostart(const std::string& entry, const std::vector<std::string>& arguments) {
    return runKey().enable(entry, arguments);
}

Error NativeDesktop::disableAutostart() { return runKey().disable(""); }

NativeDesktop::Launch NativeDesktop::fileBrowserLaunch(const std::string& path) {
    // QProcess quotes each argument by the usual Windows rules: "/select," then the path.
    return {QStringLiteral("explorer.exe"),
            {QStringLiteral("/select,"), QDir::toNativeSeparators(QString::fromStdString(path))}};
}

void NativeDesktop::showInFileBrowser(const std::string& path) {
    const Launch launch = fileBrowserLaunch(path);
    QProcess::startDetached(launch.program, launch.arguments);  // a failure is ignored
}

}  // namespace zemtra::gui

#endif
