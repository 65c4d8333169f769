#pragma once

#include <QWebEngineView>

namespace zemtra::gui {

// The settings window: one fixed-size web view. Closing and minimising only hide it; the
// program lives in the tray.
class SettingsWindow : public QWebEngineView {
    Q_OBJECT
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 780;

    explicit SettingsWindow(QWidget* parent = nullptr);

    // Shows the window, out of the minimised state, raised.
    void reveal();
    // Without a tray the window is the only way back to the program: closing it then quits.
    void setQuitOnClose(bool quit) { quitOnClose_ = quit; }

signals:
    void quitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool quitOnClose_ = false;
};

}  // namespace zemtra::gui
