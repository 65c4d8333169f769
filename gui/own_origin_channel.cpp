#include "own_origin_channel.hpp"

#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>

#include "locked_page.hpp"

namespace zemtra::gui {

void attachChannelForOwnOrigin(QWebEnginePage& page, QWebChannel& channel) {
    // urlChanged comes with the commit, before the new document's first message is read.
    auto follow = [&page, own = QPointer<QWebChannel>(&channel)](const QUrl& url) {
        QWebChannel* wanted = LockedPage::isOwnOrigin(url) ? own.data() : nullptr;
        if (page.webChannel() != wanted) page.setWebChannel(wanted);
    };
    QObject::connect(&page, &QWebEnginePage::urlChanged, &page, follow);
    follow(page.url());
}

}  // namespace zemtra::gui
