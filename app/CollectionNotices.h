// The collection file as the window loads and saves it: what could not be read is moved aside before the window
// starts empty, and what could not be written keeps the window open, each with the message the user needs.
#pragma once

#include "ScriptCollection.h"

class QWidget;

namespace quillon::ui {

/// Loads `collection`. A file that cannot be read is moved aside and the collection starts empty; when it cannot be
/// moved either, `saveRefused` is set so that the close does not write over it. Every message is shown.
void LoadCollectionOrMoveAside(TScriptCollection& collection, QWidget* parent, bool& saveRefused);
/// Saves `collection`; false after the error box, when the window must stay open.
bool SaveCollectionOrSay(TScriptCollection& collection, QWidget* parent, bool saveRefused);

} // namespace quillon::ui
