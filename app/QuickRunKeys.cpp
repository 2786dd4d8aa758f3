// Key preview for the quick-run keys.
#include "QuickRunKeys.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

namespace quillon::ui {

TQuickRunKeys::TQuickRunKeys(QWidget* page, std::function<bool(QObject*)> keepsKeys, std::function<bool()> canRun,
                             std::function<void(int)> run)
    : QObject(page), page_(page), keepsKeys_(std::move(keepsKeys)), canRun_(std::move(canRun)), run_(std::move(run))
{
    qApp->installEventFilter(this);
}

TQuickRunKeys::~TQuickRunKeys()
{
    qApp->removeEventFilter(this);
}

bool TQuickRunKeys::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // The window sees the key once, when it reaches the focused control (or the window itself when nothing has
    // the focus).
    QWidget* first = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : page_->window();
    if (widget == nullptr || widget != first || widget->window() != page_->window())
        return false;
    const QString text = static_cast<QKeyEvent*>(event)->text();
    if (text.size() != 1)
        return false;
    const int code = text.at(0).unicode();
    if (code < '1' || code > '?' || keepsKeys_(watched) || !canRun_())
        return false;
    // The platform may show the window one key press more than once; the run starts once, after the key has
    // reached the control.
    pending_ = code - '0';
    if (!queued_) {
        queued_ = true;
        QTimer::singleShot(0, this, [this] {
            queued_ = false;
            run_(pending_);
        });
    }
    return false;
}

} // namespace quillon::ui
