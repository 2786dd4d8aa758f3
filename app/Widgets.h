// Small controls of the main window: a file box with an ellipsis button, the status bar with its six panels,
// and the reader box as the engine's listing fills it.
#pragma once

#include "libApduEngine.h"

#include <QFrame>
#include <QLineEdit>

#include <array>

class QComboBox;
class QLabel;

namespace quillon::ui {

/// A text box with an ellipsis button at its right end.
class TButtonEdit final : public QLineEdit
{
    Q_OBJECT
public:
    explicit TButtonEdit(QWidget* parent = nullptr);
signals:
    void ButtonClicked();
};

/// Six panels side by side; panel 1 reports double clicks.
class TStatusBar final : public QFrame
{
    Q_OBJECT
public:
    static constexpr int PanelCount = 6;
    explicit TStatusBar(QWidget* parent = nullptr);
    QLabel* Panel(int index) const { return panels_[static_cast<size_t>(index)]; }
    /// Sets a panel's text colour.
    void SetPanelColour(int index, const QColor& colour);
signals:
    void Panel1DoubleClicked();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::array<QLabel*, PanelCount> panels_{};
};

/// The reader combo box as the engine's listing sees it.
class TComboReaderBox final : public TReaderBox
{
public:
    explicit TComboReaderBox(QComboBox* box) : box_(box) {}
    void ClearValue() override;
    void SetItems(const std::vector<std::string>& items) override;
    void SelectIndex(int index) override;

private:
    QComboBox* box_;
};

} // namespace quillon::ui
