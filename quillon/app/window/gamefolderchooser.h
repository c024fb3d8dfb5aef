// Asks which of several places holding the game's folder tree the game uses.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "quillon/app/gamefolder.h"

class QDialog;
class QWidget;

// The documents folder of the place chosen: the only one without asking, "" when there is none
// or when the player closes the chooser without choosing.
QString gamefolder_choose(QWidget* parent, const std::vector<GameFolder>& found);

// A watcher, when set, gets the chooser once it is filled and shown, instead of the player
// (tests choose through it); the dialog's list is the child "places".
using WINDOW_CHOOSERWATCHER = std::function<void(QDialog* chooser)>;
void window_setchooserwatcher(WINDOW_CHOOSERWATCHER watcher);

// The chooser, filled and not yet shown (for pictures of it).
QDialog* gamefolder_makechooser(QWidget* parent, const std::vector<GameFolder>& found);
