#include "settings_window.hpp"

#include <QCloseEvent>
#include <QPalette>
#include <QTimer>

#include "asset_scheme_handler.hpp"
#include "settings_view.hpp"
#include "shared_gl_context.hpp"
#include "zemtraproxy/zemtraproxy.hpp"

namespace zemtra::gui {

SettingsWindow::SettingsWindow(std::function<void(QWebEnginePage&)> prepare, QWidget* parent)
    : QWidget(parent), prepare_(std::move(prepare)) {
    setWindowTitle(QStringLiteral("Zemtra Proxy"));
    setFixedSize(kWidth, kHeight);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, kBackground);
    setPalette(colours);
    setAutoFillBackground(true);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    if (view_ == nullptr) {
        makeSharedGlContext();  // before the engine starts with the first page
        view_ = new SettingsView(this);
        if (prepare_) prepare_(*view_->page());
        view_->setGeometry(0, 0, kWidth, kHeight);  // the window's fixed size
        view_->show();
        view_->setUrl(AssetSchemeHandler::startUrl());
    }
    QWidget::showEvent(event);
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

void SettingsWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (view_ == nullptr) return;
    // The allocator keeps what is freed for the proxy's next request (keepFreedMemory), which
    // would keep the heap the engine grew while shown; handed back once the engine has let go.
    QTimer::singleShot(std::chrono::seconds(3), this, [this] {
        if (!isVisible()) platform::returnFreedMemory();
    });
}

void SettingsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        // Hiding inside the state change confuses some window managers; right after it does not.
        QTimer::singleShot(0, this, [this] {
            if (windowState() & Qt::WindowMinimized) hide();
        });
    }
}

}  // namespace zemtra::gui
