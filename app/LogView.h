// The log view: paints the lines a TLogBuffer keeps, line by line as they come into sight, so that a long run
// costs the same per line however long it gets. Find, copy and save read the kept lines, not painted text.
#pragma once

#include "LogBuffer.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillon::ui {

/// The fixed-pitch font of the log and the editor: "Courier New" where installed, else a font with the same
/// metrics, else the system's fixed font.
QFont FixedPitchFont();

/// A line's bytes as text: UTF-8 when they are valid UTF-8, otherwise the 8-bit character set (Latin-1),
/// which is how the dumps' character column and older scripts are meant.
QString DecodeLogText(std::string_view bytes);

/// A position in the log: line and character within the line's text.
struct TLogPosition
{
    int64_t Line = 0;
    int Column = 0;
    friend bool operator==(const TLogPosition&, const TLogPosition&) = default;
    friend bool operator<(const TLogPosition& a, const TLogPosition& b)
    {
        return a.Line != b.Line ? a.Line < b.Line : a.Column < b.Column;
    }
};

class TLogView final : public QAbstractScrollArea
{
    Q_OBJECT
public:
    /// `lines` must outlive the view; the view shows what it holds at each of its Refresh calls.
    explicit TLogView(TLogBuffer& lines, QWidget* parent = nullptr);
    ~TLogView() override;

    /// Shows every line kept so far.
    void Refresh();
    void Clear();
    void ScrollToEnd();
    int64_t LineCount() const { return lines_.LineCount(); }
    /// Lines laid out and shown so far (the rest waits for Refresh).
    int64_t ShownLineCount() const { return shown_; }
    std::string_view LineBytes(int64_t line) const { return lines_.LineBytes(line); }
    int LineStyle(int64_t line) const { return lines_.LineStyle(line); }
    QString LineText(int64_t line) const { return DecodeLogText(LineBytes(line)); }

    /// Finds `text` (case-insensitive) after the caret, or before the selection when `backward`, wrapping
    /// around; selects and shows the match. False when the log does not hold it.
    bool Find(const QString& text, bool backward = false);
    bool HasSelection() const { return anchor_ != caret_; }
    QString SelectedText() const;
    void SelectAll();
    void CopySelection() const;
    /// Writes every line, each followed by LF, as the command-line runner's log file has it; through a
    /// temporary file renamed at the end, so a failed save leaves an older file whole.
    bool SaveToFile(const QString& path, QString& error) const;

    /// The colour of a style on the current palette (readable on light and dark ones).
    QColor StyleColour(int style) const;

signals:
    void SelectionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void UpdateScrollBars();
    void UpdateFonts();
    TLogPosition PositionAt(const QPoint& point) const;
    void EnsureVisible(const TLogPosition& position);
    void SelectMatch(int64_t line, int column, int length);
    int LineHeight() const { return lineHeight_; }

    TLogBuffer& lines_;
    int64_t shown_ = 0;

    std::array<QFont, logstyle::COUNT> fonts_;
    int lineHeight_ = 1;
    int charWidth_ = 1;
    int ascent_ = 0;

    TLogPosition anchor_;
    TLogPosition caret_;
};

} // namespace quillon::ui
