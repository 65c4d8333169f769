#pragma once

#include <QWebEngineView>

namespace zemtra::gui {

// The web view of the settings window: the locked page on the window's background, and a
// context menu of text editing where a text field has focus and none elsewhere (the engine's
// own would offer Back, Reload and View source, and a reload throws unsaved edits away).
class SettingsView : public QWebEngineView {
    Q_OBJECT
public:
    explicit SettingsView(QWidget* parent = nullptr);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace zemtra::gui
