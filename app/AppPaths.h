// Where the window keeps its settings and its collection: per user under the XDG folders, beside the program
// in portable use, or where the command line says.
#pragma once

#include <optional>
#include <string>

namespace quillon::ui {

struct TAppPaths
{
    std::string SettingsFile;
    std::string CollectionFile;
    bool Portable = false;
};

/// `programPath` is the program file. A "quillon.ini" beside it selects portable use (both files beside the
/// program); otherwise $XDG_CONFIG_HOME/quillon/quillon.ini and $XDG_DATA_HOME/quillon/quillon.rss (with the
/// usual fallbacks). Given overrides win over both.
TAppPaths ResolveAppPaths(const std::string& programPath, const std::optional<std::string>& settingsOverride,
                          const std::optional<std::string>& collectionOverride);

/// A free name beside `path` for an unreadable collection that is moved aside: "<name>.unreadable-<stamp>",
/// with a counter added when that exists too.
std::string AsideName(const std::string& path, const std::string& stamp);

} // namespace quillon::ui
