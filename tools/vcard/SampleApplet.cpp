// The sample application: file selection by identifier, READ BINARY by offset or short file identifier, and READ
// BINARY with the offset in a data object, whose answer may be longer than a short response (T=0 hands it out in
// pieces through GET RESPONSE).
#include "SampleApplet.h"

#include <algorithm>

namespace quillon::vcard {

namespace {

constexpr std::uint8_t INS_SELECT = 0xA4;
constexpr std::uint8_t INS_READ_BINARY = 0xB0;
constexpr std::uint8_t INS_READ_BINARY_ODD = 0xB1;
constexpr std::uint8_t INS_UPDATE_BINARY = 0xD6;
constexpr std::uint8_t TAG_OFFSET = 0x54;
constexpr std::uint8_t TAG_DISCRETIONARY_DATA = 0x53;

constexpr std::uint8_t SELECT_BY_FID = 0x00;
constexpr std::uint8_t SELECT_EF_UNDER_DF = 0x02;
constexpr std::uint8_t SELECT_RETURN_NOTHING = 0x0C;

constexpr std::uint8_t READ_BINARY_SFI_FLAG = 0x80;
constexpr std::uint8_t SFI_MASK = 0x1F;
constexpr std::uint32_t SHORT_MAX = 256;
constexpr std::uint32_t EXTENDED_MAX = 65536;
// The scratch file takes the largest extended answer and the largest extended command's data.
constexpr std::uint16_t SCRATCH_FID = 0x0103;
constexpr std::uint8_t SCRATCH_SFI = 0x03;
constexpr std::size_t SCRATCH_SIZE = EXTENDED_MAX;

} // namespace

TBytes SampleAid()
{
    // Proprietary (unregistered) AID: F0 followed by "QUILLON" and 01.
    return Hex("F05155494C4C4F4E01");
}

TSampleApplet::TSampleApplet()
{
    const std::string text = "QUILLON VIRTUAL CARD SAMPLE FILE";
    TBytes counting(300);
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<std::uint8_t>(i);
    files_.push_back({0x0101, 0x01, TBytes(text.begin(), text.end())});
    files_.push_back({0x0102, 0x02, counting});
    files_.push_back({SCRATCH_FID, SCRATCH_SFI, TBytes(SCRATCH_SIZE, 0)});
}

std::vector<TBytes> TSampleApplet::Aids() const
{
    return {SampleAid()};
}

TResponse TSampleApplet::Select(const TBytes& aid)
{
    current_ = nullptr;
    const std::string label = "Quillon sample";
    const TBytes labelTlv =
        Concat({{0x50, static_cast<std::uint8_t>(label.size())}, TBytes(label.begin(), label.end())});
    const TBytes aidTlv = Concat({{0x84, static_cast<std::uint8_t>(aid.size())}, aid});
    const TBytes proprietary = Concat({{0xA5, static_cast<std::uint8_t>(labelTlv.size())}, labelTlv});
    const TBytes body = Concat({aidTlv, proprietary});
    return TResponse::Ok(Concat({{0x6F, static_cast<std::uint8_t>(body.size())}, body}));
}

void TSampleApplet::Reset()
{
    current_ = nullptr;
}

TResponse TSampleApplet::Process(const TCommandApdu& command)
{
    if ((command.cla & 0xF0) != 0x00)
        return TResponse::Status(sw::CLA_NOT_SUPPORTED);
    switch (command.ins) {
    case INS_SELECT:
        return SelectFile(command);
    case INS_READ_BINARY:
        return ReadBinary(command);
    case INS_READ_BINARY_ODD:
        return ReadBinaryOdd(command);
    case INS_UPDATE_BINARY:
        return UpdateBinary(command);
    default:
        return TResponse::Status(sw::INS_NOT_SUPPORTED);
    }
}

TBytes TSampleApplet::FileControlParameters(const TFile& file)
{
    const auto size = static_cast<std::uint32_t>(file.content.size());
    const TBytes body = Concat({
        {0x80, 0x02},
        BigEndian(size, 2), // size of the content
        {0x82, 0x01, 0x01}, // transparent working EF
        {0x83, 0x02},
        BigEndian(file.fid, 2), // file identifier
        {0x88, 0x01, file.sfi}, // short file identifier
    });
    return Concat({{0x62, static_cast<std::uint8_t>(body.size())}, body});
}

TResponse TSampleApplet::SelectFile(const TCommandApdu& command)
{
    if (command.p1 != SELECT_BY_FID && command.p1 != SELECT_EF_UNDER_DF)
        return TResponse::Status(sw::WRONG_P1P2);
    if (command.data.size() != 2)
        return TResponse::Status(sw::WRONG_LENGTH);
    const std::uint16_t fid = static_cast<std::uint16_t>(command.data[0] << 8 | command.data[1]);
    for (const auto& f : files_) {
        if (f.fid != fid)
            continue;
        current_ = &f;
        if (command.p2 == SELECT_RETURN_NOTHING)
            return TResponse::Status(sw::OK);
        return TResponse::Ok(FileControlParameters(f));
    }
    return TResponse::Status(sw::FILE_NOT_FOUND);
}

TResponse TSampleApplet::ReadBinary(const TCommandApdu& command)
{
    std::uint32_t offset;
    if (command.p1 & READ_BINARY_SFI_FLAG) {
        if (command.p1 & 0x60)
            return TResponse::Status(sw::WRONG_P1P2);
        const std::uint8_t sfi = command.p1 & SFI_MASK;
        const TFile* found = nullptr;
        for (const auto& f : files_)
            if (f.sfi == sfi)
                found = &f;
        if (!found)
            return TResponse::Status(sw::FILE_NOT_FOUND);
        current_ = found;
        offset = command.p2;
    } else {
        if (!current_)
            return TResponse::Status(sw::NO_CURRENT_EF);
        offset = static_cast<std::uint32_t>((command.p1 & 0x7F) << 8 | command.p2);
    }
    if (!command.le)
        return TResponse::Status(sw::WRONG_LENGTH);
    const auto size = static_cast<std::uint32_t>(current_->content.size());
    if (offset >= size)
        return TResponse::Status(sw::OFFSET_OUTSIDE);
    const std::uint32_t available = size - offset;
    // Le 00 reads what is there (up to 256 bytes, 65,536 in extended form); an explicit Le beyond the end is
    // answered by the card's length check with the count that can be read.
    const std::uint32_t count = command.LeIsMaximum() ? std::min(available, command.extended ? EXTENDED_MAX : SHORT_MAX)
                                                      : std::min(available, *command.le);
    return TResponse::Ok(Slice(current_->content, offset, count));
}

TResponse TSampleApplet::UpdateBinary(const TCommandApdu& command)
{
    // Only the scratch file is writable; P1 P2 give the offset (15 bits), the data what to write there.
    if (!current_ || current_->fid != SCRATCH_FID)
        return TResponse::Status(current_ ? sw::CONDITIONS_OF_USE : sw::NO_CURRENT_EF);
    if (command.p1 & READ_BINARY_SFI_FLAG)
        return TResponse::Status(sw::WRONG_P1P2);
    const std::size_t offset = static_cast<std::size_t>(command.p1 << 8 | command.p2);
    if (command.data.empty())
        return TResponse::Status(sw::WRONG_LENGTH);
    TFile& scratch = files_[static_cast<std::size_t>(current_ - files_.data())];
    if (offset + command.data.size() > scratch.content.size())
        return TResponse::Status(sw::OFFSET_OUTSIDE);
    std::copy(command.data.begin(), command.data.end(), scratch.content.begin() + static_cast<std::ptrdiff_t>(offset));
    return TResponse::Status(sw::OK);
}

namespace {

/// Tag and BER length of a discretionary-data object holding `count` bytes.
TBytes DiscretionaryHeader(std::size_t count)
{
    if (count < 0x80)
        return {TAG_DISCRETIONARY_DATA, static_cast<std::uint8_t>(count)};
    if (count <= 0xFF)
        return {TAG_DISCRETIONARY_DATA, 0x81, static_cast<std::uint8_t>(count)};
    return Concat({{TAG_DISCRETIONARY_DATA, 0x82}, BigEndian(static_cast<std::uint32_t>(count), 2)});
}

} // namespace

TResponse TSampleApplet::ReadBinaryOdd(const TCommandApdu& command)
{
    // P1 P2 name the file, 0000 the current one; the data hold the offset as object 54 of one or two bytes.
    const std::uint16_t fid = static_cast<std::uint16_t>(command.p1 << 8 | command.p2);
    if (fid != 0) {
        const auto found = std::find_if(files_.begin(), files_.end(), [fid](const TFile& f) { return f.fid == fid; });
        if (found == files_.end())
            return TResponse::Status(sw::FILE_NOT_FOUND);
        current_ = &*found;
    } else if (!current_) {
        return TResponse::Status(sw::NO_CURRENT_EF);
    }
    const TBytes& data = command.data;
    if (data.size() < 3 || data[0] != TAG_OFFSET || data[1] < 1 || data[1] > 2 || data.size() != 2u + data[1])
        return TResponse::Status(sw::WRONG_DATA);
    const std::uint32_t offset = data[1] == 1 ? data[2] : static_cast<std::uint32_t>(data[2] << 8 | data[3]);
    const std::size_t size = current_->content.size();
    if (offset >= size)
        return TResponse::Status(sw::OFFSET_OUTSIDE);
    // Without Le (as a T=0 case-4 command arrives) the whole rest of the file; with one, what fits in it.
    std::size_t count = size - offset;
    if (command.le)
        while (count > 0 && count + DiscretionaryHeader(count).size() > *command.le)
            --count;
    return TResponse::Ok(Concat({DiscretionaryHeader(count), Slice(current_->content, offset, count)}));
}

} // namespace quillon::vcard
