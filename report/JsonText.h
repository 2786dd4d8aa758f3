// JSON text for the run report: strings escaped as JSON wants them, with bytes that are not UTF-8 replaced,
// since script lines and log lines are 8-bit text.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

/// Appends `text` as a quoted JSON string. Control characters are escaped; a byte that does not start a
/// well-formed UTF-8 sequence becomes U+FFFD, so the result is always valid JSON in UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

/// Appends a decimal integer.
void AppendJsonNumber(std::string& out, long long value);

} // namespace quillon
