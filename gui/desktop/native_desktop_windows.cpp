#include <QtGlobal>
#ifdef Q_OS_WIN

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>

#include "desktop/native_desktop.hpp"
#include "desktop/run_key_autostart.hpp"

namespace zemtra::gui {

namespace {

QStringList toArguments(const std::vector<std::string>& arguments) {
    QStringList out;
    for (const std::string& argument : arguments) out << QString::fromStdString(argument);
    return out;
}

}  // namespace

DesktopIntegration::AutostartStatus NativeDesktop::autostartStatus() {
    QSettings runKey(QString::fromLatin1(RunKeyAutostart::kRunKey), QSettings::NativeFormat);
    return RunKeyAutostart(runKey, QCoreApplication::applicationFilePath()).status();
}

Error NativeDesktop::enableAutostart(const std::string& entry, const std::vector<std::string>& arguments) {
    QSettings runKey(QString::fromLatin1(RunKeyAutostart::kRunKey), QSettings::NativeFormat);
    return RunKeyAutostart(runKey, QCoreApplication::applicationFilePath())
        .enable(QString::fromStdString(entry), toArguments(arguments));
}

Error NativeDesktop::disableAutostart() {
    QSettings runKey(QString::fromLatin1(RunKeyAutostart::kRunKey), QSettings::NativeFormat);
    return RunKeyAutostart(runKey, QCoreApplication::applicationFilePath()).disable(QString());
}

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
