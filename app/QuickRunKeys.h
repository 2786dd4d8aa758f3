// The quick-run keys: "1" to "9" and ":" to "?" typed anywhere in the window run records 1 to 15, except where
// the user is typing. The window sees each key before the focused control and passes it on in every case.
#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace quillon::ui {

class TQuickRunKeys final : public QObject
{
    Q_OBJECT
public:
    /// Watches the key presses of `page`'s window. `keepsKeys(target)`: the focused control types the key itself;
    /// `canRun()`: a run may start now; `run(n)`: runs record n, after the key has reached the control.
    TQuickRunKeys(QWidget* page, std::function<bool(QObject*)> keepsKeys, std::function<bool()> canRun,
                  std::function<void(int)> run);
    ~TQuickRunKeys() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* page_;
    std::function<bool(QObject*)> keepsKeys_;
    std::function<bool()> canRun_;
    std::function<void(int)> run_;
    bool queued_ = false;
    int pending_ = 0;
};

} // namespace quillon::ui
