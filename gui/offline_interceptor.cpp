/*
 * Decides by the URL's scheme alone whether a request may load: the four local schemes pass
 * untouched, and any other, http and file included, is blocked.
 */
#include "offline_interceptor.hpp"

#include "asset_scheme_handler.hpp"

namespace zemtra::gui {

void OfflineInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QString scheme = info.requestUrl().scheme();
    const bool local = scheme == QLatin1String(AssetSchemeHandler::kScheme) || scheme == QLatin1String("qrc") ||
                       scheme == QLatin1String("data") || scheme == QLatin1String("blob");
    if (!local) info.block(true);
}

}  // namespace zemtra::gui
