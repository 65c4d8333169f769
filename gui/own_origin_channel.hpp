#pragma once

class QWebChannel;
class QWebEnginePage;

namespace zemtra::gui {

// Gives the page the web channel only while it shows our own origin (LockedPage::isOwnOrigin):
// a document of any other origin, should one ever load, finds no transport to the page service
// and hears none of its events. Follows the page's URL from now on.
void attachChannelForOwnOrigin(QWebEnginePage& page, QWebChannel& channel);

}  // namespace zemtra::gui
