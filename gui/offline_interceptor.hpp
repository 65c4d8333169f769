#pragma once

#include <QWebEngineUrlRequestInterceptor>

namespace zemtra::gui {

// Keeps the page off the network: only its own scheme, Qt's resources and inline data load.
class OfflineInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

}  // namespace zemtra::gui
