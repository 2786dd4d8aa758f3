// Encodings and line breaks of script texts.
#include "ScriptFileText.h"

#include "ScriptText.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace quillon::ui {
namespace {

bool ValidUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    // decode() is lazy: the conversion, and with it the error check, happens when its result becomes a string.
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

// Only the first line break decides the format, so a file with mixed breaks is saved with
// whichever came first. A text with no break gets CR LF.
TScriptFileFormat::TLineBreak FirstBreak(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('\n'))
            return TScriptFileFormat::TLineBreak::Lf;
        if (text[i] == QLatin1Char('\r'))
            return i + 1 < text.size() && text[i + 1] == QLatin1Char('\n') ? TScriptFileFormat::TLineBreak::CrLf
                                                                           : TScriptFileFormat::TLineBreak::Cr;
    }
    return TScriptFileFormat::TLineBreak::CrLf;
}

QString ToLf(QString text)
{
    // CR LF must be replaced before a lone CR, or each CR LF would become two line feeds.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

bool FitsLatin1(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

} // namespace

QString DecodeScriptFile(const QByteArray& bytes, TScriptFileFormat& format)
{
    using E = TScriptFileFormat::TEncoding;
    QString text;
    // The byte order marks are tested before any UTF-8 check. Their bytes are dropped from the
    // text, and the encoding is remembered so that EncodeScriptFile writes the same mark back.
    if (bytes.startsWith("\xFF\xFE")) {
        format.Encoding = E::Utf16LE;
        text = QStringDecoder(QStringDecoder::Utf16LE, QStringConverter::Flag::Stateless).decode(bytes.mid(2));
    } else if (bytes.startsWith("\xFE\xFF")) {
        format.Encoding = E::Utf16BE;
        text = QStringDecoder(QStringDecoder::Utf16BE, QStringConverter::Flag::Stateless).decode(bytes.mid(2));
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
        format.Encoding = E::Utf8Bom;
        text = QString::fromUtf8(bytes.mid(3));
    } else if (ValidUtf8(bytes)) {
        format.Encoding = E::Utf8;
        text = QString::fromUtf8(bytes);
    } else {
        format.Encoding = E::Latin1;
        text = QString::fromLatin1(bytes);
    }
    // The break style is taken before ToLf, since afterwards every break is a line feed.
    format.LineBreak = FirstBreak(text);
    return ToLf(std::move(text));
}

QByteArray EncodeScriptFile(const QString& text, const TScriptFileFormat& format)
{
    using E = TScriptFileFormat::TEncoding;
    // Breaks are made uniform first, so that CR LF in the text does not become CR CR LF when line
    // feeds are expanded.
    QString body = ToLf(text);
    if (format.LineBreak == TScriptFileFormat::TLineBreak::CrLf)
        body.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    else if (format.LineBreak == TScriptFileFormat::TLineBreak::Cr)
        body.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    switch (format.Encoding) {
    case E::Utf16LE:
        return QByteArray("\xFF\xFE") +
               QStringEncoder(QStringEncoder::Utf16LE, QStringConverter::Flag::Stateless).encode(body);
    case E::Utf16BE:
        return QByteArray("\xFE\xFF") +
               QStringEncoder(QStringEncoder::Utf16BE, QStringConverter::Flag::Stateless).encode(body);
    case E::Utf8Bom:
        return QByteArray("\xEF\xBB\xBF") + body.toUtf8();
    case E::Latin1:
        // A character above U+00FF cannot be written in Latin-1, so such a text is saved as UTF-8
        // without a byte order mark instead.
        if (FitsLatin1(body))
            return body.toLatin1();
        return body.toUtf8();
    case E::Utf8:
        break;
    }
    return body.toUtf8();
}

std::string ScriptBytesForRun(const QByteArray& bytes)
{
    // UTF-16 scripts are decoded and handed over as UTF-8 with line feed breaks. Other bytes keep
    // their breaks and their encoding, with only a UTF-8 mark removed.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        TScriptFileFormat format;
        return DecodeScriptFile(bytes, format).toStdString();
    }
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::string(bytes.constData() + 3, static_cast<size_t>(bytes.size() - 3));
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool IsLatin1Text(std::string_view bytes)
{
    return !ValidUtf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

QString DecodeRecordText(std::string_view bytes)
{
    const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
    if (ValidUtf8(view))
        return QString::fromUtf8(view);
    return QString::fromLatin1(view);
}

std::string EncodeRecordText(const QString& text, bool latin1)
{
    // Falls back to UTF-8 when the record was Latin-1 but the edited text has a character beyond
    // it.
    if (latin1 && FitsLatin1(text))
        return text.toLatin1().toStdString();
    return text.toStdString();
}

// A record's script as the editor shows it: its lines, one per editor line.
QString ScriptForEditor(const std::string& script)
{
    const auto lines = SplitScriptLines(script);
    std::string joined;
    // The joined text is at most as long as the script, because it only loses line break bytes.
    joined.reserve(script.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += lines[i];
    }
    return DecodeRecordText(joined);
}

// The editor's text as a record stores it: its lines, each followed by CR LF.
std::string ScriptFromEditor(const QString& text, bool latin1)
{
    const std::string bytes = EncodeRecordText(text, latin1);
    std::string script;
    // Reserves extra room for the CR LF appended after each line, including the last.
    script.reserve(bytes.size() + bytes.size() / 16);
    for (const auto& line : SplitScriptLines(bytes)) {
        script += line;
        script += "\r\n";
    }
    return script;
}

} // namespace quillon::ui
