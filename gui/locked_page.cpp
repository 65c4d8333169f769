#include "locked_page.hpp"

#include <QDesktopServices>
#include <QWebEngineSettings>

#include "asset_scheme_handler.hpp"

namespace zemtra::gui {

LockedPage::LockedPage(QObject* parent) : QWebEnginePage(parent) {
    // A dropped file or link would otherwise be opened as a new window; text dropped into a
    // field still lands there.
    settings()->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
}

bool LockedPage::isOwnOrigin(const QUrl& url) {
    const QUrl start = AssetSchemeHandler::startUrl();
    return url.scheme() == start.scheme() && url.host() == start.host() && url.port() == start.port() &&
           url.userInfo().isEmpty();
}

bool LockedPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool /*isMainFrame*/) {
    if (isOwnOrigin(url)) return true;
    // Only a click of the user's own, and only to the web, leaves the program.
    if (type == NavigationTypeLinkClicked && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
        QDesktopServices::openUrl(url);
    }
    return false;
}

QWebEnginePage* LockedPage::createWindow(WebWindowType /*type*/) { return nullptr; }

}  // namespace zemtra::gui
