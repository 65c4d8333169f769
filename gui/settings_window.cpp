#include "settings_window.hpp"

#include <QCloseEvent>
#include <QColor>
#include <QPalette>
#include <QTimer>
#include <QWebEnginePage>

namespace zemtra::gui {

namespace {
const QColor kBackground(32, 32, 36, 255);
}

SettingsWindow::SettingsWindow(QWidget* parent) : QWebEngineView(parent) {
    setWindowTitle(QStringLiteral("Zemtra Proxy"));
    setFixedSize(kWidth, kHeight);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kBackground);
    setPalette(colours);
    setAutoFillBackground(true);
    page()->setBackgroundColor(kBackground);
}

void SettingsWindow::reveal() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
    if (quitOnClose_) emit quitRequested();
}

void SettingsWindow::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        // Hiding inside the state change confuses some window managers; right after it does not.
        QTimer::singleShot(0, this, [this] {
            if (windowState() & Qt::WindowMinimized) hide();
        });
    }
}

}  // namespace zemtra::gui
