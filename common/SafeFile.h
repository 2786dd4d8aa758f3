// Whole-file reads and crash-safe replacement: a new file is written beside the old one and renamed over it
// only once it is complete and on disk, so a failure at any point leaves the old file as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

/// Largest file ReadWholeFile takes in by default: far beyond any script or collection, yet small enough that a
/// huge or sparse file cannot exhaust memory.
inline constexpr std::size_t MaxWholeFileSize = std::size_t{1} << 30;

/// Reads every byte of a regular file of at most `maxSize` bytes. False with a reason in `error` when the file
/// cannot be opened or read, is not a regular file (a FIFO is refused without waiting for a writer) or is larger.
bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error,
                   std::size_t maxSize = MaxWholeFileSize);

/// Makes `path` hold exactly `contents`: writes a temporary file in the same folder, flushes it to disk,
/// then renames it over `path` (through a symbolic link, the link's target is replaced). An existing file keeps
/// its permission bits. On failure the temporary file is removed, `path` is untouched and `error` says why.
bool ReplaceFileContents(const std::string& path, std::string_view contents, std::string& error);

} // namespace quillon
