#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

// Login autostart as Windows keeps it: one string value per program in the user's Run key,
// holding the quoted executable path and its arguments. The store is given, so the same code
// runs against the registry on Windows and against a file in tests.
class RunKeyAutostart {
public:
    static constexpr const char* kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    static constexpr const char* kDefaultEntry = "zemtra-proxy";

    RunKeyAutostart(QSettings& store, QString executablePath);

    // Enabled when some value of the key starts the running executable (compared without
    // regard to case, as Windows paths are).
    DesktopIntegration::AutostartStatus status();
    Error enable(const QString& entry, const QStringList& arguments);
    Error disable(const QString& entry);

    // The command a value holds: the path, in double quotes when it holds a blank, a tab or a
    // double quote, then the arguments after one blank each.
    static QString command(const QString& executablePath, const QStringList& arguments);
    // The program a value's command starts: the quoted first part, or everything up to the
    // first blank.
    static QString programOf(const QString& command);

private:
    Error storeError(const char* what);

    QSettings& store_;
    QString executablePath_;
};

}  // namespace zemtra::gui
