#include "desktop/run_key_autostart.hpp"

#include <QDir>

namespace zemtra::gui {

RunKeyAutostart::RunKeyAutostart(QSettings& store, QString executablePath)
    : store_(store), executablePath_(std::move(executablePath)) {}

QString RunKeyAutostart::command(const QString& executablePath, const QStringList& arguments) {
    QString path = QDir::toNativeSeparators(executablePath);
    if (path.contains(QLatin1Char(' ')) || path.contains(QLatin1Char('\t')) || path.contains(QLatin1Char('"'))) {
        path = QLatin1Char('"') + path + QLatin1Char('"');
    }
    for (const QString& argument : arguments) path += QLatin1Char(' ') + argument;
    return path;
}

QString RunKeyAutostart::programOf(const QString& command) {
    const QString text = command.trimmed();
    if (text.startsWith(QLatin1Char('"'))) {
        const qsizetype end = text.indexOf(QLatin1Char('"'), 1);
        return end < 0 ? text.mid(1) : text.mid(1, end - 1);
    }
    const qsizetype blank = text.indexOf(QLatin1Char(' '));
    return blank < 0 ? text : text.left(blank);
}

Error RunKeyAutostart::storeError(const char* what) {
    switch (store_.status()) {
    case QSettings::NoError: return {};
    case QSettings::AccessError: return Error(std::string(what) + ": access denied");
    case QSettings::FormatError: return Error(std::string(what) + ": the store is damaged");
    }
    return Error(std::string(what) + ": failed");
}

DesktopIntegration::AutostartStatus RunKeyAutostart::status() {
    DesktopIntegration::AutostartStatus status;
    const QString self = QDir::toNativeSeparators(executablePath_);
    for (const QString& name : store_.childKeys()) {
        const QString program = QDir::toNativeSeparators(programOf(store_.value(name).toString()));
        if (program.compare(self, Qt::CaseInsensitive) == 0) status.enabled = true;
    }
    status.error = storeError("reading the autostart entries");
    if (status.error) status.enabled = false;
    return status;
}

Error RunKeyAutostart::enable(const QString& entry, const QStringList& arguments) {
    store_.setValue(entry.isEmpty() ? QString::fromLatin1(kDefaultEntry) : entry, command(executablePath_, arguments));
    store_.sync();
    return storeError("writing the autostart entry");
}

Error RunKeyAutostart::disable(const QString& entry) {
    store_.remove(entry.isEmpty() ? QString::fromLatin1(kDefaultEntry) : entry);
    store_.sync();
    return storeError("removing the autostart entry");
}

}  // namespace zemtra::gui
