// Explanations from the decoding tables.
#include "DecodeExplainer.h"

#include "Atr.h"
#include "DecodeData.h"

#include <algorithm>

namespace quillon {

bool TDecodeExplainer::Load(const std::filesystem::path& dataFolder, const std::string& userStatusWords,
                            std::vector<std::filesystem::path> knownAtrLists, std::string& error)
{
    if (!words_.Load(dataFolder / "status-words.ini", error) || !tags_.Load(dataFolder / "tags.ini", error))
        return false;
    if (!userStatusWords.empty() && !words_.LoadUser(userStatusWords, error))
        return false;
    style_.Tags = &tags_;
    knownAtrLists_ = std::move(knownAtrLists);
    meanings_.clear();
    family_.clear();
    lastAtr_.clear();
    return true;
}

bool TDecodeExplainer::LoadDefault(std::string& error)
{
    return Load(decode::DataFolder(), decode::UserStatusWordsFile(), decode::KnownAtrLists(), error);
}

std::string TDecodeExplainer::StatusMeaning(uint16_t sw) const
{
    const auto known = meanings_.find(sw);
    if (known != meanings_.end())
        return known->second;
    return meanings_.emplace(sw, words_.Describe(sw, family_)).first->second;
}

bool TDecodeExplainer::TlvText(std::span<const uint8_t> data, std::string& out) const
{
    if (data.empty())
        return false;
    const decode::TTlvTree tree = decode::ParseTlv(data);
    if (!tree.Ok || tree.Nodes.empty())
        return false;
    decode::WriteTlvText(out, data, tree, style_);
    return true;
}

bool TDecodeExplainer::TlvJson(std::span<const uint8_t> data, std::string& out) const
{
    if (data.empty())
        return false;
    const decode::TTlvTree tree = decode::ParseTlv(data);
    if (!tree.Ok || tree.Nodes.empty())
        return false;
    decode::WriteTlvJson(out, data, tree, style_);
    return true;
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
