// The desktop classes need one application object for the whole run, made after the page
// scheme is registered.
#include <QApplication>
#include <gtest/gtest.h>

#include "asset_scheme_handler.hpp"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Tests run as root in CI, where the engine's sandbox cannot start; never set for users.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    testing::InitGoogleTest(&argc, argv);
    zemtra::gui::AssetSchemeHandler::registerScheme();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
