// The reserved .call procedures for card content: load a CAP file, install and make an applet selectable, delete,
// and list what the card holds. They run inside an open channel and compose script lines like the openings do.
#pragma once

#include "libApduEngine.h"

#include <cstddef>
#include <string>

namespace quillon {

/// Longest data of one command that stays short once the channel in force has wrapped it: 255 in plain, 247
/// under a C-MAC, 239 when the data are also padded and encrypted.
std::size_t LongestPlainData(const TApduEngine& engine);

/// INSTALL [for load] of the CAP file %CAP_FILE, then its load file data in LOAD blocks (%LOAD_BLOCK_SIZE may ask
/// for shorter ones). Defines %LOADED_PACKAGE_AID and %LOADED_APPLET_AID (its first applet, when it has one).
bool LoadCapFile(TApduEngine& engine);
/// INSTALL [for install and make selectable] of %PACKAGE_AID, %APPLET_AID and %INSTANCE_AID (the loaded ones and
/// the module's AID when undefined), with %PRIVILEGES and the application's %INSTALL_PARAMS.
bool InstallApplet(TApduEngine& engine);
/// DELETE of %DELETE_AID, with its related objects when %DELETE_RELATED is a number other than 0.
bool DeleteContent(TApduEngine& engine);
/// GET STATUS of the issuer security domain, the applications and the load files with their modules, every page
/// fetched, written to the log as a tree.
bool ListCardContent(TApduEngine& engine);

/// Adds the four procedures to a set under their reserved names.
void AddCardContentProcedures(TProcedureSet& set);

} // namespace quillon
