// A log sink for tests that keeps every line with its style, and counts refreshes and event pumps.
#pragma once

#include "libApduEngine.h"

#include <ostream>
#include <string>
#include <vector>

namespace quillon::test {

struct TLoggedLine
{
    std::string Text;
    int Style = 0;
    bool operator==(const TLoggedLine&) const = default;
};

/// Lets test failures show a line as "style|text".
inline void PrintTo(const TLoggedLine& line, std::ostream* out)
{
    *out << line.Style << '|' << line.Text;
}

/// Records what the engine logs. Transcript() gives one "style|text" line per log line, the form of
/// the golden transcripts under tests/*/data.
class TRecordingSink final : public TLogSink
{
public:
    void AddLine(const std::string& text, int style) override { Lines.push_back({text, style}); }
    void Refresh() override { ++Refreshes; }
    void PumpEvents() override { ++Pumps; }

    /// The texts alone, in order.
    std::vector<std::string> Texts() const;
    /// "style|text" lines joined with LF, each ended by LF.
    std::string Transcript() const;
    void Clear();

    std::vector<TLoggedLine> Lines;
    int Refreshes = 0;
    int Pumps = 0;
};

} // namespace quillon::test
