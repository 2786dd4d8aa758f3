// File locations of the window.
#include "AppPaths.h"

#include <QStandardPaths>

#include <filesystem>

namespace quillon::ui {

TAppPaths ResolveAppPaths(const std::string& programPath, const std::optional<std::string>& settingsOverride,
                          const std::optional<std::string>& collectionOverride)
{
    namespace fs = std::filesystem;
    TAppPaths paths;
    std::error_code ec;
    // The folder of the program file; for an empty `programPath` it is empty, so the check below
    // needs its non-empty test, or "quillon.ini" would be looked up relative to the working
    // folder.
    const fs::path folder = fs::path(programPath).parent_path();
    const fs::path portable = folder / "quillon.ini";
    // A failed check sets `ec` and yields false, so a folder that cannot be examined leads to the
    // per-user locations.
    if (!programPath.empty() && fs::is_regular_file(portable, ec)) {
        paths.Portable = true;
        paths.SettingsFile = portable.string();
        paths.CollectionFile = (folder / "quillon.rss").string();
    } else {
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        paths.SettingsFile = (fs::path(config.toStdString()) / "quillon" / "quillon.ini").string();
        paths.CollectionFile = (fs::path(data.toStdString()) / "quillon" / "quillon.rss").string();
    }
    // Each override replaces only its own file, so one override can sit beside a portable or
    // per-user default for the other.
    if (settingsOverride)
        paths.SettingsFile = *settingsOverride;
    if (collectionOverride)
        paths.CollectionFile = *collectionOverride;
    return paths;
}

std::string AsideName(const std::string& path, const std::string& stamp)
{
    std::error_code ec;
    std::string name = path + ".unreadable-" + stamp;
    // Counters start at 2: with stamp S the names tried are "<path>.unreadable-S", then
    // "<path>.unreadable-S-2", "<path>.unreadable-S-3", and so on until one does not exist.
    for (int n = 2; std::filesystem::exists(name, ec) || ec; ++n)
        name = path + ".unreadable-" + stamp + "-" + std::to_string(n);
    return name;
}

} // namespace quillon::ui
