#include "settings_view.hpp"

#include <chrono>

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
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

// Drags a file in from outside and drops it on the view's heading, as a file manager does.
void dropFile(QWebEngineView& view, const QUrl& file) {
    const QPoint at(view.width() / 2, 20);
    QMimeData mime;
    mime.setUrls({file});
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &drop);
}

// The engine opens a dropped file as a new window; this page opens new windows in place, as a
// browser-like view would, so a drop takes the view to the file.
class InPlacePage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    QWebEnginePage* createWindow(WebWindowType) override { return this; }
};

// An HTML file dropped on the window leaves the page as it was, with what was typed in it; the
// same drop on the in-place view shows the drop reaches the engine.
TEST(SettingsView, ADroppedFileIsRefused) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("dropped.html"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<!doctype html><title>dropped</title><p>a dropped file</p>");
    }
    const QUrl dropped = QUrl::fromLocalFile(path);

    SettingsView settings;
    QWebEngineView inPlace;
    inPlace.setPage(new InPlacePage(&inPlace));
    const struct {
        const char* view;
        QWebEngineView& widget;
        bool leaves;
    } cases[] = {{"the settings view", settings, false}, {"a view that opens windows in place", inPlace, true}};
    for (const auto& c : cases) {
        PageDriver page(c.widget);
        installPageAssets();
        c.widget.resize(500, 780);
        c.widget.show();
        ASSERT_TRUE(page.load(AssetSchemeHandler::startUrl())) << c.view;
        ASSERT_TRUE(waitUntil([&] { return page.eval("document.getElementById('host') !== null").toBool(); }, 10s));
        page.eval("document.getElementById('host').value = 'typed, not saved'");
        const auto windowsBefore = QApplication::topLevelWidgets().size();

        dropFile(c.widget, dropped);
        EXPECT_EQ(waitUntil([&] { return c.widget.url() != AssetSchemeHandler::startUrl(); }, 3s), c.leaves) << c.view;
        if (c.leaves) {
            EXPECT_EQ(c.widget.url(), dropped) << c.view;
        } else {
            EXPECT_EQ(page.eval("document.getElementById('host').value").toString(), "typed, not saved");
            EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
        }
        c.widget.hide();
    }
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
