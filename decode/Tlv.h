// BER-TLV (ISO 7816-4) taken apart into a tree of tags that never reads past its input, named from the installed
// tag table and shown one node a line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::decode {

/// How a value is shown beside its hex.
enum class TValueKind
{
    Hex,
    Ascii,
    Bcd,
    Date,
    Number,
    Oid,
    Dol,
    Cplc,
    LifeCycle,
    Privileges,
    KeyInfo,
};

struct TTagInfo
{
    std::string Name;
    std::string Source;
    TValueKind Kind = TValueKind::Hex;
};

/// Tag names by source, some only inside a given parent (the GlobalPlatform registry entry's C5, an FCP's 82).
class TTagTable
{
public:
    /// Reads tags.ini of the data folder; false with `error` set when it cannot be read or a line is not a tag.
    bool Load(const std::filesystem::path& tableFile, std::string& error);
    /// The name of `tag` inside `parent` (0 at the top level), or null.
    const TTagInfo* Find(uint32_t tag, uint32_t parent) const;

private:
    struct TEntry
    {
        uint32_t Tag = 0;
        std::vector<uint32_t> Parents; ///< empty: anywhere
        TTagInfo Info;
    };
    std::vector<TEntry> entries_;
};

/// One node, in the order the tree is read (a node's children follow it).
struct TTlvNode
{
    uint32_t Tag = 0;
    int TagSize = 1;   ///< 1 to 4 bytes
    size_t Offset = 0; ///< of the tag in the input
    size_t ValueOffset = 0;
    size_t Length = 0;
    bool Constructed = false;
    int Depth = 0;
    int Parent = -1;     ///< index of the parent node, -1 at the top level
    size_t Children = 0; ///< nodes below this one (all depths), they follow it
    std::string Note;    ///< set when a constructed value did not parse and is shown as raw bytes
};

struct TTlvTree
{
    bool Ok = false;    ///< the whole input is TLV (trailing 00/FF padding allowed)
    std::string Note;   ///< why it is not, with the offset
    size_t Padding = 0; ///< trailing padding bytes
    std::vector<TTlvNode> Nodes;
};

/// Deepest nesting taken apart; a deeper value is left as raw bytes with a note.
constexpr int MAX_TLV_DEPTH = 32;

/// Parses `data` as a sequence of BER-TLV objects. Every length is checked against what is left; a malformed
/// input gives Ok false and no nodes.
TTlvTree ParseTlv(std::span<const std::uint8_t> data);

/// The tag as hex, 2 to 8 digits.
std::string TagHex(uint32_t tag);

/// What shows the values: the tag names, and the year the two-digit and one-digit years are read against.
struct TTlvStyle
{
    const TTagTable* Tags = nullptr;
    int ReferenceYear = 0; ///< 0: this year
};

/// The tree as text, one node a line indented by two blanks per level: tag, name, length and, for a primitive,
/// the value in hex with what it means. A value of several parts (CPLC) adds indented lines below it.
/// Input that is not TLV is written as hex with the note.
void WriteTlvText(std::string& out, std::span<const std::uint8_t> data, const TTlvTree& tree, const TTlvStyle& style,
                  std::string_view indent = {});

/// The same as a JSON value: an array of nodes {"tag", "name", "length", "value", "meaning", "children", "note"},
/// or {"hex", "note"} when the input is not TLV.
void WriteTlvJson(std::string& out, std::span<const std::uint8_t> data, const TTlvTree& tree, const TTlvStyle& style);

/// A string as a JSON string literal.
std::string JsonString(std::string_view text);

} // namespace quillon::decode
