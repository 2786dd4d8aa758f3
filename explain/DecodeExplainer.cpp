// Explanations from the decoding tables.
#include "DecodeExplainer.h"

#include "Atr.h"
#include "DecodeData.h"

#include <algorithm>

namespace quillon {

// Explains status words, TLV answers and ATRs from the tables in a data folder. Load reads those
// tables and clears every cache, so it must run before the other calls. Decode turns TLV data into
// text or JSON and caches short answers by their bytes. StatusMeaning caches one description per
// status word for the current card family. AtrText decodes an ATR only when it differs from the
// last one, and it drops the status-word cache when the ATR picks another family.
bool TDecodeExplainer::Load(const std::filesystem::path& dataFolder, const std::string& userStatusWords,
                            std::vector<std::filesystem::path> knownAtrLists, std::string& error)
{
    // Both tables must load; a failing loader's message is left in `error`.
    if (!words_.Load(dataFolder / "status-words.ini", error) || !tags_.Load(dataFolder / "tags.ini", error))
        return false;
    if (!userStatusWords.empty() && !words_.LoadUser(userStatusWords, error))
        return false;
    // The writers find the tags through style_, so it must point at the table just loaded.
    style_.Tags = &tags_;
    knownAtrLists_ = std::move(knownAtrLists);
    // The caches hold texts made from the previous tables. Clearing lastAtr_ makes the next
    // AtrText decode the ATR again and look up its family.
    meanings_.clear();
    texts_.clear();
    jsons_.clear();
    family_.clear();
    lastAtr_.clear();
    return true;
}

bool TDecodeExplainer::LoadDefault(std::string& error)
{
    return Load(decode::DataFolder(), decode::UserStatusWordsFile(), decode::KnownAtrLists(), error);
}

namespace {
// Answers longer than this are decoded each time: a run rarely repeats them, and they would fill the cache.
constexpr size_t CachedAnswerLength = 512;
constexpr size_t CachedAnswers = 256;
} // namespace

void TDecodeExplainer::StatusMeaning(uint16_t sw, std::string& out) const
{
    auto known = meanings_.find(sw);
    if (known == meanings_.end())
        known = meanings_.emplace(sw, words_.Describe(sw, family_)).first;
    out += known->second;
}

bool TDecodeExplainer::Decode(std::span<const uint8_t> data, bool json, std::string& out) const
{
    if (data.empty())
        return false;
    auto& cache = json ? jsons_ : texts_;
    // Answers of up to 512 bytes are keyed by their raw bytes in key_, a member reused so that a
    // lookup does not allocate.
    const bool cacheable = data.size() <= CachedAnswerLength;
    if (cacheable) {
        key_.assign(reinterpret_cast<const char*>(data.data()), data.size());
        if (const auto found = cache.find(key_); found != cache.end()) {
            out += found->second.Text;
            return found->second.Ok;
        }
    }
    TCached decoded;
    const decode::TTlvTree tree = decode::ParseTlv(data);
    // A parse that succeeds but yields no nodes counts as a failure and writes nothing. That
    // failure is cached too, so the same bytes are not parsed again.
    decoded.Ok = tree.Ok && !tree.Nodes.empty();
    if (decoded.Ok) {
        if (json)
            decode::WriteTlvJson(decoded.Text, data, tree, style_);
        else
            decode::WriteTlvText(decoded.Text, data, tree, style_);
    }
    out += decoded.Text;
    if (cacheable) {
        // Once the cache holds 256 entries, all of them are dropped instead of evicting a single
        // one.
        if (cache.size() >= CachedAnswers)
            cache.clear();
        cache.emplace(key_, std::move(decoded));
    }
    return tree.Ok && !tree.Nodes.empty();
}

bool TDecodeExplainer::TlvText(std::span<const uint8_t> data, std::string& out) const
{
    return Decode(data, false, out);
}

bool TDecodeExplainer::TlvJson(std::span<const uint8_t> data, std::string& out) const
{
    return Decode(data, true, out);
}

void TDecodeExplainer::AtrText(std::span<const uint8_t> atr, std::string& out)
{
    // The same card powered on again is not looked up in the lists again: they are long.
    if (lastAtr_.empty() || !std::equal(atr.begin(), atr.end(), lastAtr_.begin(), lastAtr_.end())) {
        decode::TAtr decoded = decode::DecodeAtr(atr);
        decoded.KnownNames = decode::LookUpKnownAtr(atr, knownAtrLists_, decoded.ListFound);
        lastAtrText_.clear();
        decode::WriteAtrText(lastAtrText_, decoded);
        lastAtr_.assign(atr.begin(), atr.end());
        const std::string family = words_.FamilyForAtr(atr);
        if (family != family_) {
            family_ = family;
            meanings_.clear();
        }
    }
    out += lastAtrText_;
}

} // namespace quillon
