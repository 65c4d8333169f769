#pragma once

#include <functional>

#include <QColor>
#include <QWidget>

class QWebEnginePage;

namespace zemtra::gui {

class SettingsView;

// The settings window: one fixed-size web view. Closing and minimising only hide it; the
// program lives in the tray. The view and its page are built the first time the window is
// shown and kept from then on: a program started hidden in the tray holds no web engine until
// the user opens it.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 780;
    static inline const QColor kBackground{32, 32, 36, 255};

    // prepare: called with the new page before it loads the settings page (the web channel,
    // the profile's handlers).
    explicit SettingsWindow(std::function<void(QWebEnginePage&)> prepare = {}, QWidget* parent = nullptr);

    // Shows the window, out of the minimised state, raised.
    void reveal();
    // Without a tray the window is the only way back to the program: closing it then quits.
    void setQuitOnClose(bool quit) { quitOnClose_ = quit; }
    // The view once the window was shown; null before.
    SettingsView* view() const { return view_; }

signals:
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::function<void(QWebEnginePage&)> prepare_;
    SettingsView* view_ = nullptr;
    bool quitOnClose_ = false;
};

}  // namespace zemtra::gui
