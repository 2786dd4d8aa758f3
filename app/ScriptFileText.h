// Script text between bytes and the editor: the encodings and line breaks of script files, and the 8-bit texts
// of the collection's records, so that a text opened and saved without an edit is written back byte for byte.
#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

namespace quillon::ui {

/// How a script file was stored.
struct TScriptFileFormat
{
    enum class TEncoding
    {
        Utf16LE, ///< byte-order mark FF FE
        Utf16BE, ///< byte-order mark FE FF
        Utf8Bom, ///< byte-order mark EF BB BF
        Utf8,    ///< no mark, valid UTF-8
        Latin1,  ///< no mark, not valid UTF-8: one character a byte
    };
    enum class TLineBreak
    {
        CrLf,
        Lf,
        Cr,
    };
    TEncoding Encoding = TEncoding::Utf8;
    TLineBreak LineBreak = TLineBreak::CrLf;
    friend bool operator==(const TScriptFileFormat&, const TScriptFileFormat&) = default;
};

/// The text of a file for the editor (lines separated by LF) and the format to write it back in. The line break
/// is the file's first one (CR LF when it has none); every break becomes LF in the text.
QString DecodeScriptFile(const QByteArray& bytes, TScriptFileFormat& format);
/// The bytes of the editor's text in `format`: its mark, its encoding (characters Latin-1 cannot hold make a
/// Latin-1 file UTF-8) and its line break.
QByteArray EncodeScriptFile(const QString& text, const TScriptFileFormat& format);
/// The bytes a run reads from a file: without a mark, and UTF-16 as UTF-8, since script lines are 8-bit text.
std::string ScriptBytesForRun(const QByteArray& bytes);

/// An 8-bit record text (comment or script) for display: UTF-8 when valid, otherwise Latin-1.
QString DecodeRecordText(std::string_view bytes);
/// Back to bytes by the same rule: Latin-1 when `latin1` (the text was Latin-1) and it fits, otherwise UTF-8.
std::string EncodeRecordText(const QString& text, bool latin1);
/// Whether bytes would be shown as Latin-1 (they are not valid UTF-8).
bool IsLatin1Text(std::string_view bytes);
/// A record's script as the editor shows it: its lines, one per editor line.
QString ScriptForEditor(const std::string& script);
/// The editor's text as a record stores it: its lines, each followed by CR LF.
std::string ScriptFromEditor(const QString& text, bool latin1);

} // namespace quillon::ui
