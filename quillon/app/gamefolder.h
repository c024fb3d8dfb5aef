// Where the game keeps its user folder: the player's own documents folder, or the documents
// folder of a Wine prefix (plain, a game launcher's, or a Steam compatibility prefix). The window
// proposes the one found, or lets the player choose when several hold the game's folder tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct GameFolder {
  std::string documents;  // the documents folder that holds the game's folder tree
  std::string user;       // its "KRV 2003/USER", in the letter case it has on disk
  std::string label;      // where that is, for the player ("Wine prefix ~/.wine")
};

// Where to look.
struct GameFolderPlaces {
  std::string home;
  std::string documents;   // the player's documents folder ("": home's "Documents")
  std::string wineprefix;  // $WINEPREFIX ("" for none)
  std::string config;      // the XDG config folder ("": home's ".config")
  std::string data;        // the XDG data folder ("": home's ".local/share")
};

// The places of this process: $HOME, the XDG documents folder (user-dirs.dirs), $WINEPREFIX,
// $XDG_CONFIG_HOME and $XDG_DATA_HOME.
GameFolderPlaces gamefolder_places();

// Every documents folder among the places that holds "KRV 2003/USER" (letter case ignored), each
// once however many links lead to it: the player's documents folder, $WINEPREFIX, ~/.wine, the
// game launchers' prefixes (Lutris, Bottles, Steam's compatibility prefixes), in that order.
std::vector<GameFolder> gamefolder_find(const GameFolderPlaces& places);

// The documents folder a user-dirs.dirs text names (XDG_DOCUMENTS_DIR), "" when none or when it
// is the home folder itself (which the XDG rules use for "not set").
std::string gamefolder_xdgdocuments(std::string_view userdirs, const std::string& home);

// The prefix a Lutris game file (YAML) names under its "game:" section, "" for none. Only the
// plain form is read: `prefix: PATH` on a line of its own, quoted or not, a leading "~/" meaning
// `home`.
std::string gamefolder_lutrisprefix(std::string_view yaml, const std::string& home);
