#include "settings_view.hpp"

#include <chrono>

#include <QApplication>
#include <QMenu>
#include <QTcpServer>
#include <QTest>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "asset_scheme_handler.hpp"
#include "page_driver.hpp"

namespace {

using namespace std::chrono_literals;
using zemtra::gui::AssetSchemeHandler;
using zemtra::gui::SettingsView;

// Shows the view with the settings page loaded in it, as the window does.
void showPage(SettingsView& view, PageDriver& page) {
    installPageAssets();
    view.resize(500, 780);
    view.show();
    ASSERT_TRUE(page.load(AssetSchemeHandler::startUrl()));
    ASSERT_TRUE(waitUntil([&] { return page.eval("document.getElementById('host') !== null").toBool(); }, 10s));
}

// What a script may try: every way out is refused, the page stays with what was typed.
TEST(SettingsView, ScriptsCannotNavigateAwayOrOpenWindows) {
    SettingsView view;
    PageDriver page(view);
    ASSERT_NO_FATAL_FAILURE(showPage(view, page));
    page.eval("document.getElementById('host').value = 'typed, not saved'");
    for (const char* script : {
             "location.href = 'file:///etc/hostname'",
             "location.href = 'http://127.0.0.1:9/'",
             "location.href = 'zemtra://other/'",
             "location.href = 'data:text/html,<p>away</p>'",
             "document.body.insertAdjacentHTML('beforeend', '<a id=out href=\"file:///etc/hostname\">x</a>'); "
             "document.getElementById('out').click()",
         }) {
        page.eval(script);
        EXPECT_FALSE(waitUntil([&] { return view.url() != AssetSchemeHandler::startUrl(); }, 1500ms)) << script;
        EXPECT_EQ(page.eval("document.getElementById('host').value").toString(), "typed, not saved") << script;
    }
    // A new window is refused: none appears, and nothing is asked of the web.
    QTcpServer web;
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost));
    const QString webUrl = QStringLiteral("http://127.0.0.1:%1/").arg(web.serverPort());
    const auto windowsBefore = QApplication::topLevelWidgets().size();
    for (const QString& opened : {QStringLiteral("window.open('zemtra://app/')"), "window.open('" + webUrl + "')",
                                  QStringLiteral("window.open()")}) {
        page.eval(opened + QStringLiteral("; true"));
        EXPECT_FALSE(waitUntil([&] { return web.hasPendingConnections(); }, 1s)) << opened.toStdString();
        EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore) << opened.toStdString();
    }
    // The page's policy allows no script it did not bring.
    page.eval("document.body.insertAdjacentHTML('beforeend', '<img src=data:, onerror=\"window.injected = 1\">')");
    waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(page.eval("typeof window.injected").toString(), "undefined");
}

// A text field's menu edits text; elsewhere there is none (no Back, Reload or View source).
TEST(SettingsView, ContextMenuOnlyForTextFields) {
    SettingsView view;
    PageDriver page(view);
    ASSERT_NO_FATAL_FAILURE(showPage(view, page));
    const QVariantList field = page.eval(
        "(() => { const r = document.getElementById('host').getBoundingClientRect();"
        " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()").toList();
    ASSERT_EQ(field.size(), 2);
    QWidget* target = view.focusProxy() ? view.focusProxy() : &view;

    const struct {
        const char* where;
        QPoint at;
        QStringList entries;
    } cases[] = {
        {"a text field", QPoint(field[0].toInt(), field[1].toInt()), {"Cut", "Copy", "Paste", "", "Select all"}},
        {"the page's heading", QPoint(250, 20), {}},
    };
    for (const auto& c : cases) {
        QTest::mouseClick(target, Qt::RightButton, Qt::NoModifier, c.at);
        QMenu* menu = nullptr;
        waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 3s);
        QStringList entries;
        if (menu) {
            for (QAction* action : menu->actions()) entries << action->text().remove('&');
            menu->close();
            waitUntil([] { return QApplication::activePopupWidget() == nullptr; }, 2s);
        }
        EXPECT_EQ(entries, c.entries) << c.where;
    }
}

}  // namespace
