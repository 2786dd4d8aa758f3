// Whole-file reads and crash-safe replacement: a new file is written beside the old one and renamed over it
// only once it is complete and on disk, so a failure at any point leaves the old file as it was.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

/// Reads every byte of a regular file. False with a reason in `error` when the file cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error);

/// Makes `path` hold exactly `contents`: writes a temporary file in the same folder, flushes it to disk,
/// then renames it over `path` (through a symbolic link, the link's target is replaced). An existing file keeps
/// its permission bits. On failure the temporary file is removed, `path` is untouched and `error` says why.
bool ReplaceFileContents(const std::string& path, std::string_view contents, std::string& error);

} // namespace quillon
