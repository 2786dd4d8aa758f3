// The window's small controls.
#include "Widgets.h"

#include <QAction>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>

namespace quillon::ui {

TButtonEdit::TButtonEdit(QWidget* parent) : QLineEdit(parent)
{
    QAction* button = addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
    button->setObjectName("EllipsisButton");
    button->setToolTip(tr("Browse..."));
    connect(button, &QAction::triggered, this, &TButtonEdit::ButtonClicked);
}

TStatusBar::TStatusBar(QWidget* parent) : QFrame(parent)
{
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 1, 2, 1);
    layout->setSpacing(2);
    for (int i = 0; i < PanelCount; ++i) {
        auto* panel = new QLabel(this);
        panel->setObjectName(QStringLiteral("dxStatusBar1Panel%1").arg(i));
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setTextFormat(Qt::PlainText);
        panels_[static_cast<size_t>(i)] = panel;
        layout->addWidget(panel, i == 3 ? 1 : 0);
    }
    panels_[0]->setFixedWidth(8);
    // A fixed width: a new progress text then repaints the panel alone instead of laying out the bar again.
    panels_[2]->setFixedWidth(220);
    // Panel 3 stretches; a wide minimum would make the window's minimum width larger than its default width
    // once a long reader name fills panel 1.
    panels_[3]->setMinimumWidth(40);
    panels_[5]->setFixedWidth(16);
    panels_[1]->installEventFilter(this);
}

void TStatusBar::SetPanelColour(int index, const QColor& colour)
{
    QLabel* panel = Panel(index);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::WindowText, colour);
    panel->setPalette(palette);
}

bool TStatusBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == panels_[1] && event->type() == QEvent::MouseButtonDblClick) {
        emit Panel1DoubleClicked();
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void TComboReaderBox::ClearValue()
{
    box_->setCurrentIndex(-1);
}

void TComboReaderBox::SetItems(const std::vector<std::string>& items)
{
    box_->clear();
    for (const auto& item : items)
        box_->addItem(QString::fromLocal8Bit(item.c_str()));
}

void TComboReaderBox::SelectIndex(int index)
{
    box_->setCurrentIndex(index);
}

} // namespace quillon::ui
