// English message texts for PC/SC result codes, as the engine writes them to the log.
#pragma once

#include <cstdint>
#include <string>

namespace quillon {

/// The message for a PC/SC result code; "Unknown Error" for every code the table lacks,
/// including -1 (no reply from the remote service) and the codes above 0x8010001E that it does not list.
std::string PcscErrorText(int32_t code);

} // namespace quillon
