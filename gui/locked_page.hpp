#pragma once

#include <QUrl>
#include <QWebEnginePage>

namespace zemtra::gui {

// The settings page's web page, which shows the page's own origin and nothing else: a dropped
// file, a link, a script's navigation or a new window never takes the view elsewhere. A link
// to the web that the user clicks opens in the user's browser instead.
class LockedPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit LockedPage(QObject* parent = nullptr);

    // The one origin the page may show: the program's scheme and the start URL's host.
    static bool isOwnOrigin(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

}  // namespace zemtra::gui
