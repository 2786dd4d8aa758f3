// Script variables from a file (--defines), so that keys stay off the command line, where every local user can
// read them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillon::cli {

/// Largest --defines file read; a file of keys is a few hundred bytes.
constexpr long MAX_DEFINES_FILE_BYTES = 64 * 1024;

/// Reads `path`: one NAME=VALUE (or %NAME=VALUE) a line; empty lines and lines starting with '#' or ';' are
/// skipped. Refuses a file that is not a regular file, that group or others may read or write, or that is
/// larger than MAX_DEFINES_FILE_BYTES. Appends to `defines` only when the whole file is good; otherwise false
/// with `error` naming the file (and the line).
bool ReadDefinesFile(const std::string& path, std::vector<std::pair<std::string, std::string>>& defines,
                     std::string& error);

} // namespace quillon::cli
