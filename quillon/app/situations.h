// The game's situations, as a player reads them: every ditty folder (and the menu tunes) with a
// readable name, when the game plays it, and its group. The ditty workshop lists these in place
// of bare folder names.
#pragma once

#include <span>
#include <string>
#include <string_view>

enum class SituationGroup { Events, Clubs, Menus };

struct Situation {
  std::string_view folder;  // under KRV 2003/USER/ditties, or "menu tunes" under KRV 2003/USER
  std::string_view name;    // what the player reads
  std::string_view when;    // when the game plays what is in it
  SituationGroup group;
};

// Game events first, then the clubs by city, then the menus.
std::span<const Situation> situations();

// The situation of a folder name (letter case ignored), or null.
const Situation* situation_byfolder(std::string_view folder);

// The folder of `s` under the user folder `user` (".../KRV 2003/USER"), without a trailing '/',
// in the letter case it has on disk when it exists in another.
std::string situation_path(const std::string& user, const Situation& s);
