// The script editor: plain text in the fixed-pitch font, a gutter of zero-padded line numbers with breakpoint
// marks, the line a paused run waits before, and highlighting of the parts of a script line.
#pragma once

#include <QPlainTextEdit>
#include <QSyntaxHighlighter>

#include <set>

namespace quillon::ui {

/// Digits of the gutter's line numbers for a line count: the count's decimal digits, kept between 2 and 12.
int GutterDigits(int lineCount);

/// Colours comments, directives, command hex, [expected data], (status), %variables and buffer references.
class TScriptHighlighter final : public QSyntaxHighlighter
{
public:
    explicit TScriptHighlighter(QTextDocument* document);
    /// Picks colours that read on the given palette.
    void SetDark(bool dark);

protected:
    void highlightBlock(const QString& text) override;

private:
    QTextCharFormat comment_, directive_, hex_, expected_, status_, variable_, buffer_;
};

class TScriptEditor final : public QPlainTextEdit
{
    Q_OBJECT
public:
    explicit TScriptEditor(QWidget* parent = nullptr);

    /// Digits the gutter shows now.
    int Digits() const { return digits_; }
    /// The number text of a line as the gutter paints it (1-based).
    QString LineNumberText(int line) const;
    bool Modified() const { return document()->isModified(); }
    void SetModified(bool modified) { document()->setModified(modified); }
    /// Replaces the text without counting it as an edit.
    void SetScriptText(const QString& text);

    /// 1-based lines marked in the gutter as breakpoints.
    const std::set<int>& Breakpoints() const { return breakpoints_; }
    void SetBreakpoints(std::set<int> lines);
    /// 1-based line of the caret, or of the selection's first line.
    int CaretLine() const;
    /// Shows the line a paused run waits before (1-based), scrolled into view; 0 shows none.
    void SetPausedLine(int line);
    int PausedLine() const { return pausedLine_; }

signals:
    void FocusEntered();
    void FocusLeft();
    /// The gutter was clicked beside `line` (1-based).
    void GutterClicked(int line);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class TGutter;
    void PaintGutter(QPaintEvent* event);
    int LineAt(int y) const;
    int GutterWidth() const;
    /// The gutter's column for breakpoint marks, left of the numbers.
    int MarkWidth() const;
    void UpdateGutterWidth();

    QWidget* gutter_;
    TScriptHighlighter* highlighter_;
    int digits_ = 2;
    std::set<int> breakpoints_;
    int pausedLine_ = 0;
};

} // namespace quillon::ui
