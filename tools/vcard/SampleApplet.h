// A small application with transparent files, so that scripts have something to SELECT and READ BINARY.
#pragma once

#include "Applet.h"

#include <cstdint>
#include <vector>

namespace quillon::vcard {

/// AID of the sample application.
TBytes SampleAid();

/// An application holding three transparent elementary files (see README for their contents); the third may be
/// written with UPDATE BINARY.
class TSampleApplet : public TApplet
{
public:
    TSampleApplet();

    std::vector<TBytes> Aids() const override;
    TResponse Select(const TBytes& aid) override;
    void Reset() override;
    TResponse Process(const TCommandApdu& command) override;

private:
    struct TFile
    {
        std::uint16_t fid;
        std::uint8_t sfi;
        TBytes content;
    };

    TResponse SelectFile(const TCommandApdu& command);
    TResponse ReadBinary(const TCommandApdu& command);
    TResponse ReadBinaryOdd(const TCommandApdu& command);
    TResponse UpdateBinary(const TCommandApdu& command);
    static TBytes FileControlParameters(const TFile& file);

    std::vector<TFile> files_;
    const TFile* current_ = nullptr;
};

} // namespace quillon::vcard
