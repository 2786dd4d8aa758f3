// Gutter painting and the highlighting rules of script lines.
#include "ScriptEditor.h"

#include "LogView.h"
#include "Theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QTextBlock>

namespace quillon::ui {

// Counts the decimal digits of the line count and clamps them to 2..12. For example, 123 lines go
// 123→12→1, which gives 3 digits. Five lines give 1 digit, raised to 2, and a negative count is
// treated as 0.
int GutterDigits(int lineCount)
{
    int digits = 1;
    for (int n = std::max(lineCount, 0); n >= 10; n /= 10)
        ++digits;
    return std::clamp(digits, 2, 12);
}

class TGutter final : public QWidget
{
public:
    explicit TGutter(TScriptEditor* editor) : QWidget(editor), editor_(editor) { setObjectName("Gutter"); }
    QSize sizeHint() const override { return {editor_->GutterWidth(), 0}; }

protected:
    void paintEvent(QPaintEvent* event) override { editor_->PaintGutter(event); }
    void mousePressEvent(QMouseEvent* event) override
    {
        // Only a press on a text line reaches the editor: LineAt returns 0 above, below or between
        // lines, and those presses are ignored.
        if (event->button() == Qt::LeftButton && editor_->LineAt(event->position().toPoint().y()) > 0)
            emit editor_->GutterClicked(editor_->LineAt(event->position().toPoint().y()));
    }

private:
    TScriptEditor* editor_;
};

// Weight and italics are set once here, since SetDark changes only the colours. The formats start
// with light colours until the editor passes the real palette.
TScriptHighlighter::TScriptHighlighter(QTextDocument* document) : QSyntaxHighlighter(document)
{
    directive_.setFontWeight(QFont::Bold);
    comment_.setFontItalic(true);
    SetDark(false);
}

void TScriptHighlighter::SetDark(bool dark)
{
    using theme::TColour;
    comment_.setForeground(theme::Colour(TColour::ScriptComment, dark));
    directive_.setForeground(theme::Colour(TColour::ScriptDirective, dark));
    hex_.setForeground(theme::Colour(TColour::ScriptHex, dark));
    expected_.setForeground(theme::Colour(TColour::ScriptExpected, dark));
    status_.setForeground(theme::Colour(TColour::ScriptStatus, dark));
    variable_.setForeground(theme::Colour(TColour::ScriptVariable, dark));
    buffer_.setForeground(theme::Colour(TColour::ScriptBuffer, dark));
    // Rehighlights the whole document so the lines already formatted take the new colours.
    rehighlight();
}

void TScriptHighlighter::highlightBlock(const QString& text)
{
    // Comments first: what follows ";" or "//" is not script.
    qsizetype end = text.size();
    const qsizetype semicolon = text.indexOf(QLatin1Char(';'));
    const qsizetype slashes = text.indexOf(QStringLiteral("//"));
    // A semicolon inside a buffer reference such as R(1;4) separates its numbers and starts no comment.
    static const QRegularExpression reference(QStringLiteral("[A-Za-z]\\(\\s*\\d+\\s*;\\s*\\d+\\s*\\)"));
    qsizetype commentAt = -1;
    // Walks every semicolon left to right and takes the first one that lies strictly inside no
    // buffer reference. In "00 R(1;4) ; x", the semicolon in R(1;4) is skipped and the one before
    // "x" starts the comment.
    for (qsizetype at = semicolon; at >= 0; at = text.indexOf(QLatin1Char(';'), at + 1)) {
        bool inReference = false;
        for (auto it = reference.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            if (at > m.capturedStart() && at < m.capturedEnd()) {
                inReference = true;
                break;
            }
        }
        if (!inReference) {
            commentAt = at;
            break;
        }
    }
    // Whichever comes first, "//" or a real semicolon, starts the comment.
    if (slashes >= 0 && (commentAt < 0 || slashes < commentAt))
        commentAt = slashes;
    if (commentAt >= 0) {
        setFormat(static_cast<int>(commentAt), static_cast<int>(text.size() - commentAt), comment_);
        end = commentAt;
    }
    // The code patterns below see only the text before the comment, so nothing inside a comment
    // gets code colours.
    const QString code = text.left(end);
    static const QRegularExpression directive(QStringLiteral("^\\s*(\\.[A-Za-z_0-9]+)"));
    static const QRegularExpression hex(QStringLiteral("[0-9A-Fa-f]{2}"));
    static const QRegularExpression expected(QStringLiteral("\\[[^\\]]*\\]?"));
    static const QRegularExpression status(QStringLiteral("\\(\\s*[0-9A-Fa-fXx]{2}\\s*[0-9A-Fa-fXx]{2}\\s*\\)"));
    static const QRegularExpression variable(QStringLiteral("%[A-Za-z_0-9]+"));
    // Matches start and length are taken in `code`, which begins at the same place as `text`, so
    // the offsets fit the block. Formats set later overwrite earlier ones on the same characters.
    const auto apply = [&](const QRegularExpression& pattern, const QTextCharFormat& format, int group = 0) {
        for (auto it = pattern.globalMatch(code); it.hasNext();) {
            const auto m = it.next();
            setFormat(static_cast<int>(m.capturedStart(group)), static_cast<int>(m.capturedLength(group)), format);
        }
    };
    const auto d = directive.match(code);
    // On a directive line only the directive name is marked, and its hex-looking arguments stay
    // plain. Every other line gets each pair of hex digits coloured.
    if (!d.hasMatch())
        apply(hex, hex_);
    else
        setFormat(static_cast<int>(d.capturedStart(1)), static_cast<int>(d.capturedLength(1)), directive_);
    // Applied after hex, so the digits inside [..] and (..) take these colours instead. The
    // closing bracket is optional, which means an unclosed "[" colours to the end of the code.
    apply(expected, expected_);
    apply(status, status_);
    apply(reference, buffer_);
    apply(variable, variable_);
}

TScriptEditor::TScriptEditor(QWidget* parent) : QPlainTextEdit(parent)
{
    setFont(FixedPitchFont());
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTabChangesFocus(false);
    // The gutter is a child of the editor, not of the viewport, and sits in the left margin that
    // UpdateGutterWidth reserves.
    gutter_ = new TGutter(this);
    highlighter_ = new TScriptHighlighter(document());
    highlighter_->SetDark(theme::IsDark(palette()));
    // A new line count can add a digit, for example going from 99 to 100 lines, which widens the
    // gutter and the margin.
    connect(this, &QPlainTextEdit::blockCountChanged, this, [this] { UpdateGutterWidth(); });
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
        // On a scroll the gutter's pixels move by the same amount. Otherwise only the strip beside
        // the changed area is repainted.
        if (dy != 0)
            gutter_->scroll(0, dy);
        else
            gutter_->update(0, rect.y(), gutter_->width(), rect.height());
    });
    UpdateGutterWidth();
}

QString TScriptEditor::LineNumberText(int line) const
{
    return QStringLiteral("%1").arg(line, digits_, 10, QLatin1Char('0'));
}

int TScriptEditor::GutterWidth() const
{
    // For example, with a font height of 16, a '0' advance of 8 and 3 digits, the width is 8 + 16
    // + 24 = 48 pixels.
    return 8 + MarkWidth() + fontMetrics().horizontalAdvance(QLatin1Char('0')) * digits_;
}

int TScriptEditor::MarkWidth() const
{
    return fontMetrics().height();
}

void TScriptEditor::UpdateGutterWidth()
{
    digits_ = GutterDigits(blockCount());
    // Moves the text right by the gutter's width so that the two never overlap.
    setViewportMargins(GutterWidth(), 0, 0, 0);
    const QRect area = contentsRect();
    gutter_->setGeometry(QRect(area.left(), area.top(), GutterWidth(), area.height()));
    gutter_->update();
}

void TScriptEditor::SetScriptText(const QString& text)
{
    setPlainText(text);
    // setPlainText counts as a change, so the flag is cleared afterwards to make a freshly loaded
    // text read as unmodified.
    document()->setModified(false);
}

void TScriptEditor::SetBreakpoints(std::set<int> lines)
{
    breakpoints_ = std::move(lines);
    gutter_->update();
}

int TScriptEditor::CaretLine() const
{
    QTextCursor cursor = textCursor();
    // Uses the selection's start, so a selection made upward or downward both give its first line.
    return document()->findBlock(cursor.selectionStart()).blockNumber() + 1;
}

void TScriptEditor::SetPausedLine(int line)
{
    pausedLine_ = line;
    QList<QTextEdit::ExtraSelection> selections;
    const QTextBlock block = document()->findBlockByNumber(line - 1);
    if (line > 0 && block.isValid()) {
        QTextEdit::ExtraSelection paused;
        paused.format.setBackground(theme::Colour(theme::TColour::PausedLine, palette()));
        paused.format.setProperty(QTextFormat::FullWidthSelection, true);
        paused.cursor = QTextCursor(block);
        selections << paused;
        // The caret goes there too, so that the line is in view and F9 marks it at once.
        setTextCursor(paused.cursor);
        ensureCursorVisible();
    }
    // Replaces every extra selection; an empty list removes the previous paused-line highlight.
    setExtraSelections(selections);
    gutter_->update();
}

void TScriptEditor::resizeEvent(QResizeEvent* event)
{
    QPlainTextEdit::resizeEvent(event);
    const QRect area = contentsRect();
    // Keeps the gutter as tall as the editor's contents after every resize.
    gutter_->setGeometry(QRect(area.left(), area.top(), GutterWidth(), area.height()));
}

void TScriptEditor::focusInEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusInEvent(event);
    emit FocusEntered();
}

void TScriptEditor::focusOutEvent(QFocusEvent* event)
{
    QPlainTextEdit::focusOutEvent(event);
    emit FocusLeft();
}

void TScriptEditor::changeEvent(QEvent* event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        highlighter_->SetDark(theme::IsDark(palette()));
}

int TScriptEditor::LineAt(int y) const
{
    // The block nearest to y is taken and then checked against its own rectangle, so points past
    // the last line give 0 instead of the last line.
    const QTextBlock block = cursorForPosition(QPoint(0, y)).block();
    const QRectF area = blockBoundingGeometry(block).translated(contentOffset());
    return block.isValid() && y >= area.top() && y < area.bottom() ? block.blockNumber() + 1 : 0;
}

void TScriptEditor::PaintGutter(QPaintEvent* event)
{
    QPainter painter(gutter_);
    painter.fillRect(event->rect(), palette().color(QPalette::Window));
    painter.setFont(font());
    QTextBlock block = firstVisibleBlock();
    // Block positions are translated into viewport coordinates, which match the gutter's own
    // coordinates because both start at the top of the contents rectangle.
    int top = qRound(blockBoundingGeometry(block).translated(contentOffset()).top());
    int bottom = top + qRound(blockBoundingRect(block).height());
    // Stops once a block starts below the area to repaint, and skips hidden blocks and blocks
    // ending above it.
    while (block.isValid() && top <= event->rect().bottom()) {
        const int line = block.blockNumber() + 1;
        if (block.isVisible() && bottom >= event->rect().top()) {
            if (breakpoints_.count(line) > 0) {
                const int size = MarkWidth() - 4;
                painter.setPen(Qt::NoPen);
                painter.setBrush(theme::Colour(theme::TColour::Breakpoint, palette()));
                // The dot is 4 pixels narrower than the mark column and is centred on the first
                // text line of the block.
                painter.drawEllipse(3, top + (fontMetrics().height() - size) / 2, size, size);
            }
            painter.setPen(QColor(0x80, 0x80, 0x80));
            if (line == pausedLine_) {
                QFont bold = font();
                bold.setBold(true);
                painter.setFont(bold);
            }
            painter.drawText(0, top, gutter_->width() - 4, fontMetrics().height(), Qt::AlignRight,
                             LineNumberText(line));
            // Restores the normal font after each block so that the bold of the paused line does
            // not carry into the following numbers.
            painter.setFont(font());
        }
        block = block.next();
        top = bottom;
        bottom = top + qRound(blockBoundingRect(block).height());
    }
}

} // namespace quillon::ui
