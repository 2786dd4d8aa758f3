// Painting, selection, find and save of the log view.
#include "LogView.h"

#include "Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPainter>
#include <QSaveFile>
#include <QScrollBar>
#include <QStringDecoder>

#include <algorithm>

namespace quillon::ui {
namespace {

// Pixels between the viewport's left edge and the first column, counted in painting, in hit
// testing and in the horizontal range.
constexpr int TextMargin = 4;

} // namespace

QFont FixedPitchFont()
{
    // Chosen once on the first call and kept afterwards; the first installed family of the list
    // wins, matched without regard to case.
    static const QFont font = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* wanted : {"Courier New", "Liberation Mono", "Cousine"}) {
            if (families.contains(QString::fromLatin1(wanted), Qt::CaseInsensitive)) {
                QFont f(QString::fromLatin1(wanted));
                f.setStyleHint(QFont::TypeWriter);
                f.setFixedPitch(true);
                return f;
            }
        }
        // Reached when none of the three families is installed.
        return QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }();
    return font;
}

QString DecodeLogText(std::string_view bytes)
{
    // Scans for any byte at or above 0x80; pure ASCII reads the same in Latin-1 and UTF-8, so the
    // cheaper Latin-1 path is taken for it.
    bool ascii = true;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    const auto size = static_cast<qsizetype>(bytes.size());
    if (ascii)
        return QString::fromLatin1(bytes.data(), size);
    // A stateless decoder treats each line on its own, so an incomplete sequence at a line's end
    // counts as an error instead of being carried over.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes.data(), size));
    // Any invalid sequence sends the whole line to Latin-1, where each byte shows as one
    // character.
    if (decoder.hasError())
        return QString::fromLatin1(bytes.data(), size);
    return text;
}

TLogView::TLogView(TLogBuffer& lines, QWidget* parent) : QAbstractScrollArea(parent), lines_(lines)
{
    // The buffer calls Refresh through this hook; the destructor removes it, so the buffer does
    // not call into a destroyed view.
    lines_.SetOnRefresh([this] { Refresh(); });
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    // One scroll step is one line, because the vertical range counts lines, not pixels.
    verticalScrollBar()->setSingleStep(1);
    UpdateFonts();
}

TLogView::~TLogView()
{
    lines_.SetOnRefresh({});
}

void TLogView::UpdateFonts()
{
    QFont base = FixedPitchFont();
    // Keeps the widget's point size when it has one, so a font change on the widget resizes the
    // log; a size set in pixels reports -1 and falls back to the fixed font's own size.
    base.setPointSizeF(font().pointSizeF() > 0 ? font().pointSizeF() : base.pointSizeF());
    for (int style = 0; style < logstyle::COUNT; ++style) {
        QFont f = base;
        // The metrics below come from the plain font, so every style shares one line height and
        // column width; bold and italic only change how a line is drawn.
        f.setBold(style == logstyle::SUBHEADING || style == logstyle::ERROR);
        f.setItalic(style == logstyle::KEYWORDS);
        fonts_[static_cast<size_t>(style)] = f;
    }
    const QFontMetrics metrics(base);
    // Clamped to 1 because the view divides by line height and character width when mapping pixels
    // to lines and columns.
    lineHeight_ = std::max(1, metrics.height());
    charWidth_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('0')));
    ascent_ = metrics.ascent();
    UpdateScrollBars();
}

QColor TLogView::StyleColour(int style) const
{
    return theme::LogStyleColour(style, palette());
}

void TLogView::Refresh()
{
    // The kept lines may also have been cleared since the last look.
    if (shown_ == LineCount() && shown_ != 0)
        return;
    shown_ = LineCount();
    // With no lines the selection is reset, as its positions would point past the end; a zero
    // count always gets here, because the early return above needs a non-zero count.
    if (shown_ == 0)
        anchor_ = caret_ = {};
    UpdateScrollBars();
    viewport()->update();
}

void TLogView::Clear()
{
    // Empties the shared buffer, then resets what the view had shown and selected.
    lines_.Clear();
    shown_ = 0;
    anchor_ = caret_ = {};
    UpdateScrollBars();
    viewport()->update();
}

void TLogView::ScrollToEnd()
{
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void TLogView::UpdateScrollBars()
{
    const int visibleLines = std::max(1, viewport()->height() / lineHeight_);
    const int64_t lines = shown_;
    // The top line can range over the lines past the last full page: with 100 shown lines and 20
    // fitting, 0 to 80.
    const int64_t maximum = std::max<int64_t>(0, lines - visibleLines);
    // The scroll bar takes an int, so the range of a longer log is capped at INT32_MAX.
    verticalScrollBar()->setRange(0, static_cast<int>(std::min<int64_t>(maximum, INT32_MAX)));
    verticalScrollBar()->setPageStep(visibleLines);
    const int visibleColumns = std::max(1, (viewport()->width() - TextMargin) / charWidth_);
    // The horizontal range counts columns of the widest kept line, with one column to spare:
    // widest 120 and 100 visible give 0 to 21.
    horizontalScrollBar()->setRange(0, std::max(0, static_cast<int>(lines_.Widest()) - visibleColumns + 1));
    horizontalScrollBar()->setPageStep(visibleColumns);
}

void TLogView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBars();
}

bool TLogView::viewportEvent(QEvent* event)
{
    // The viewport also shrinks when a scroll bar appears, for instance once a long line is shown in a narrow
    // window; a log shown to its end must still show its last line then.
    if (event->type() == QEvent::Resize) {
        QScrollBar* vertical = verticalScrollBar();
        // Whether the view sat at its end is read before the range changes; read afterwards, a
        // new, larger maximum would leave the view short of the last line.
        const bool atEnd = vertical->value() == vertical->maximum();
        UpdateScrollBars();
        if (atEnd)
            vertical->setValue(vertical->maximum());
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TLogView::changeEvent(QEvent* event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        UpdateFonts();
    if (event->type() == QEvent::PaletteChange)
        viewport()->update();
}

void TLogView::paintEvent(QPaintEvent* event)
{
    QPainter painter(viewport());
    const QRect area = event->rect();
    // Only lines crossing the damaged rectangle are painted, from the top scroll value plus the
    // rectangle's edges in whole lines; `last` is clamped to the last shown line, so an empty view
    // paints nothing.
    const int64_t first = verticalScrollBar()->value() + area.top() / lineHeight_;
    const int64_t last = std::min<int64_t>(shown_ - 1, verticalScrollBar()->value() + area.bottom() / lineHeight_);
    // Scrolling right moves the text left by whole columns.
    const int x0 = TextMargin - horizontalScrollBar()->value() * charWidth_;
    const auto [selBegin, selEnd] = std::minmax(anchor_, caret_);
    const bool selection = HasSelection();
    const QColor highlight = palette().color(QPalette::Highlight);
    const QColor highlightText = palette().color(QPalette::HighlightedText);
    for (int64_t line = first; line <= last; ++line) {
        const int y = static_cast<int>(line - verticalScrollBar()->value()) * lineHeight_;
        const QString text = LineText(line);
        const int style = LineStyle(line);
        painter.setFont(fonts_[static_cast<size_t>(style)]);
        painter.setPen(StyleColour(style));
        painter.drawText(x0, y + ascent_, text);
        if (selection && line >= selBegin.Line && line <= selEnd.Line) {
            const int from = line == selBegin.Line ? selBegin.Column : 0;
            const int to = line == selEnd.Line ? selEnd.Column : static_cast<int>(text.size()) + 1;
            if (to > from) {
                const QRect band(x0 + from * charWidth_, y, (to - from) * charWidth_, lineHeight_);
                painter.save();
                // The line is drawn a second time in the highlight text colour, clipped to the
                // band, so only the selected characters change colour.
                painter.setClipRect(band);
                painter.fillRect(band, highlight);
                painter.setPen(highlightText);
                painter.drawText(x0, y + ascent_, text);
                painter.restore();
            }
        }
    }
}

TLogPosition TLogView::PositionAt(const QPoint& point) const
{
    if (shown_ == 0)
        return {};
    int64_t line = verticalScrollBar()->value() + std::max(0, point.y()) / lineHeight_;
    line = std::clamp<int64_t>(line, 0, shown_ - 1);
    // Adding half a column rounds to the nearest boundary between characters: with width 8, x = 17
    // gives (17 - 4 + 4) / 8 = 2; the clamp below keeps the column between 0 and the line's
    // length.
    const int column = (point.x() - TextMargin + charWidth_ / 2) / charWidth_ + horizontalScrollBar()->value();
    const int length = static_cast<int>(LineText(line).size());
    return {line, std::clamp(column, 0, length)};
}

void TLogView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    caret_ = PositionAt(event->position().toPoint());
    // With Shift the anchor stays, so the click extends the selection to the new caret.
    if (!(event->modifiers() & Qt::ShiftModifier))
        anchor_ = caret_;
    viewport()->update();
    emit SelectionChanged();
}

void TLogView::mouseMoveEvent(QMouseEvent* event)
{
    // Only a drag with the left button moves the caret; plain hovering changes nothing.
    if (!(event->buttons() & Qt::LeftButton))
        return;
    caret_ = PositionAt(event->position().toPoint());
    // Scrolls when the drag leaves the viewport, but only as mouse moves arrive.
    EnsureVisible(caret_);
    viewport()->update();
    emit SelectionChanged();
}

void TLogView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click takes the whole line: log lines are the unit a user quotes.
    const TLogPosition at = PositionAt(event->position().toPoint());
    if (shown_ == 0)
        return;
    anchor_ = {at.Line, 0};
    // The caret lands after the line's last character, so the selection covers the line's whole
    // text.
    caret_ = {at.Line, static_cast<int>(LineText(at.Line).size())};
    viewport()->update();
    emit SelectionChanged();
}

void TLogView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        CopySelection();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
        return;
    }
    if (event->matches(QKeySequence::MoveToStartOfDocument)) {
        // Start and end of document scroll only; caret and selection stay as they are.
        verticalScrollBar()->setValue(0);
        return;
    }
    if (event->matches(QKeySequence::MoveToEndOfDocument)) {
        ScrollToEnd();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void TLogView::EnsureVisible(const TLogPosition& position)
{
    auto* vertical = verticalScrollBar();
    const int visible = std::max(1, viewport()->height() / lineHeight_);
    if (position.Line < vertical->value())
        vertical->setValue(static_cast<int>(position.Line));
    else if (position.Line >= vertical->value() + visible)
        vertical->setValue(static_cast<int>(position.Line - visible + 1));
    auto* horizontal = horizontalScrollBar();
    const int columns = std::max(1, (viewport()->width() - TextMargin) / charWidth_);
    if (position.Column < horizontal->value())
        horizontal->setValue(position.Column);
    else if (position.Column >= horizontal->value() + columns)
        horizontal->setValue(position.Column - columns + 1);
}

bool TLogView::Find(const QString& text, bool backward)
{
    if (text.isEmpty() || shown_ == 0)
        return false;
    const auto [selBegin, selEnd] = std::minmax(anchor_, caret_);
    const int64_t lines = shown_;
    if (!backward) {
        // Forward search starts one column after the selection's start, so searching again moves
        // past the match just selected instead of finding it once more.
        TLogPosition from = HasSelection() ? TLogPosition{selBegin.Line, selBegin.Column + 1} : caret_;
        for (int64_t step = 0; step <= lines; ++step) {
            const int64_t line = (from.Line + step) % lines;
            const QString content = LineText(line);
            const int start = step == 0 ? from.Column : 0;
            // A start column beyond the line's text skips that line.
            if (start > content.size())
                continue;
            const qsizetype at = content.indexOf(text, start, Qt::CaseInsensitive);
            // The line we started in is searched again from its beginning once we have wrapped around.
            if (at >= 0 && !(step == lines && at >= from.Column)) {
                SelectMatch(line, static_cast<int>(at), static_cast<int>(text.size()));
                return true;
            }
        }
        return false;
    }
    const TLogPosition from = HasSelection() ? selBegin : caret_;
    for (int64_t step = 0; step <= lines; ++step) {
        const int64_t line = ((from.Line - step) % lines + lines) % lines;
        const QString content = LineText(line);
        qsizetype at = -1;
        if (step == 0) {
            // Searching back from `from.Column - 1` only finds matches that start before the caret
            // or selection; at column 0 the starting line is skipped on this step.
            if (from.Column > 0)
                at = content.lastIndexOf(text, from.Column - 1, Qt::CaseInsensitive);
        } else {
            // From step 1 on a whole line is searched from its end; on the final step that is the
            // starting line again, which wraps back to matches at or after `from`.
            at = content.lastIndexOf(text, -1, Qt::CaseInsensitive);
        }
        if (at >= 0) {
            SelectMatch(line, static_cast<int>(at), static_cast<int>(text.size()));
            return true;
        }
    }
    return false;
}

void TLogView::SelectMatch(int64_t line, int column, int length)
{
    anchor_ = {line, column};
    caret_ = {line, column + length};
    // Only the start of the match is scrolled into view.
    EnsureVisible(anchor_);
    viewport()->update();
    emit SelectionChanged();
}

QString TLogView::SelectedText() const
{
    if (!HasSelection())
        return {};
    const auto [from, to] = std::minmax(anchor_, caret_);
    QString out;
    // Bounded by the shown lines, so the copied text never includes lines the view has not shown
    // yet.
    for (int64_t line = from.Line; line <= to.Line && line < shown_; ++line) {
        const QString text = LineText(line);
        const int begin = line == from.Line ? from.Column : 0;
        // The end column is clamped to the text, and max below turns a begin beyond it into an
        // empty piece.
        const int end =
            line == to.Line ? std::min<int>(to.Column, static_cast<int>(text.size())) : static_cast<int>(text.size());
        out += text.mid(begin, std::max(0, end - begin));
        // Lines are joined with LF, with none after the last.
        if (line != to.Line)
            out += QLatin1Char('\n');
    }
    return out;
}

void TLogView::SelectAll()
{
    if (shown_ == 0)
        return;
    anchor_ = {0, 0};
    // The caret goes after the last character of the last shown line; lines not yet refreshed are
    // left out.
    caret_ = {shown_ - 1, static_cast<int>(LineText(shown_ - 1).size())};
    viewport()->update();
    emit SelectionChanged();
}

void TLogView::CopySelection() const
{
    // Without a selection the clipboard keeps what it held.
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

bool TLogView::SaveToFile(const QString& path, QString& error) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = file.errorString();
        return false;
    }
    // Runs to LineCount(), not the shown count, so lines not yet refreshed are written too; the
    // raw bytes go out undecoded, so the file matches the kept bytes.
    for (int64_t line = 0; line < LineCount(); ++line) {
        const std::string_view bytes = LineBytes(line);
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        file.write("\n", 1);
    }
    // QSaveFile renames its temporary file into place here; a failed write earlier also makes
    // commit fail.
    if (!file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

} // namespace quillon::ui
