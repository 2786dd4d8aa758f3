// The recording log sink of the tests.
#include "RecordingSink.h"

namespace quillon::test {

// Styles are dropped; the order of the lines is kept.
std::vector<std::string> TRecordingSink::Texts() const
{
    std::vector<std::string> texts;
    texts.reserve(Lines.size());
    for (const auto& line : Lines)
        texts.push_back(line.Text);
    return texts;
}

// Style 2 with text "ok" gives "2|ok\n"; no lines give an empty string.
std::string TRecordingSink::Transcript() const
{
    std::string out;
    for (const auto& line : Lines) {
        out += std::to_string(line.Style);
        out += '|';
        out += line.Text;
        out += '\n';
    }
    return out;
}

// The counters are reset along with the lines, so a test can count afresh.
void TRecordingSink::Clear()
{
    Lines.clear();
    Refreshes = 0;
    Pumps = 0;
}

} // namespace quillon::test
