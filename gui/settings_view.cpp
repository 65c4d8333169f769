/*
 * Sets up the view with its locked page and builds a fresh editing menu for a right click, using
 * the page's own actions so that the entries work on the focused field.
 */
#include "settings_view.hpp"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWebEngineContextMenuRequest>

#include "locked_page.hpp"
#include "settings_window.hpp"

namespace zemtra::gui {

SettingsView::SettingsView(QWidget* parent) : QWebEngineView(parent) {
    auto* page = new LockedPage(this);
    page->setBackgroundColor(SettingsWindow::kBackground);
    setPage(page);
}

void SettingsView::contextMenuEvent(QContextMenuEvent* event) {
    const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
    if (request == nullptr || !request->isContentEditable()) return;
    auto* menu = new QMenu(this);
    // popup() returns at once, so the menu has to outlive this call; without this attribute each
    // right click would leave another menu behind until the view goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(pageAction(QWebEnginePage::Cut));
    menu->addAction(pageAction(QWebEnginePage::Copy));
    menu->addAction(pageAction(QWebEnginePage::Paste));
    menu->addSeparator();
    menu->addAction(pageAction(QWebEnginePage::SelectAll));
    menu->popup(event->globalPos());
}

}  // namespace zemtra::gui
