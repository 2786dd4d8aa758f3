// Script text as lines: how every part of the system splits a script or a file into the lines it runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillon {

/// Splits text into lines at CR LF, LF or CR; the last line needs no line end, and a final line break does
/// not start another (empty) line.
std::vector<std::string> SplitScriptLines(std::string_view text);

} // namespace quillon
