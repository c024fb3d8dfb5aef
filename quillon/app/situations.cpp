/*
 * Keeps a fixed table of the game's situations and answers two questions about it: which entry a
 * folder name belongs to, ignoring ASCII letter case, and where an entry's folder lies under a
 * user folder. Lookups scan the table in order and return pointers into a constant with static
 * storage, so those pointers stay valid for the whole program.
 */
#include "quillon/app/situations.h"

#include <array>

#include "quillon/app/folders.h"

namespace {

using G = SituationGroup;

constexpr std::string_view kClubWhen =
    "When this club plays at home, each stoppage has a 1 in 25 chance of playing a ditty from here instead.";

// The count must equal the entries listed. With fewer, std::array fills the rest with empty
// folders in the Events group, and situation_byfolder("") would then match one. Here 11 events, 30
// clubs and 1 menu entry make 42, grouped in that order.
constexpr std::array<Situation, 42> kSituations = {{
    {"GENERIC", "Generic", "Any stoppage of play.", G::Events},
    {"GOAL_HOME", "Goal (home)", "After a goal by the home team.", G::Events},
    {"GOAL_AWAY", "Goal (away)", "After a goal by the visiting team.", G::Events},
    {"PEN_HOME", "Penalty (home)", "When the home team takes a penalty.", G::Events},
    {"PEN_AWAY", "Penalty (away)", "When the visiting team takes a penalty.", G::Events},
    {"FIGHT", "Fight", "During a fight.", G::Events},
    {"PUCK_OVER", "Puck out of play", "When the puck leaves the rink.", G::Events},
    {"END_OF_PERIOD", "End of period", "At the end of a period.", G::Events},
    {"TIME_RUNNING_OUT", "Time running out", "When the clock is running down.", G::Events},
    {"PLAYOFF_SERIES_WIN", "Playoff series won", "When a playoff series is won.", G::Events},
    {"CUP_PRESENTATION", "Cup presentation", "When the cup is presented.", G::Events},
    {"ANA", "Anaheim", kClubWhen, G::Clubs},
    {"ATL", "Atlanta", kClubWhen, G::Clubs},
    {"BOS", "Boston", kClubWhen, G::Clubs},
    {"BUF", "Buffalo", kClubWhen, G::Clubs},
    {"CGY", "Calgary", kClubWhen, G::Clubs},
    {"CAR", "Carolina", kClubWhen, G::Clubs},
    {"CHI", "Chicago", kClubWhen, G::Clubs},
    {"COL", "Colorado", kClubWhen, G::Clubs},
    {"CBJ", "Columbus", kClubWhen, G::Clubs},
    {"DAL", "Dallas", kClubWhen, G::Clubs},
    {"DET", "Detroit", kClubWhen, G::Clubs},
    {"EDM", "Edmonton", kClubWhen, G::Clubs},
    {"FLO", "Florida", kClubWhen, G::Clubs},
    {"LOS", "Los Angeles", kClubWhen, G::Clubs},
    {"MSW", "Minnesota", kClubWhen, G::Clubs},
    {"MON", "Montreal", kClubWhen, G::Clubs},
    {"NAS", "Nashville", kClubWhen, G::Clubs},
    {"NJD", "New Jersey", kClubWhen, G::Clubs},
    {"NYI", "New York (NYI)", kClubWhen, G::Clubs},
    {"NYR", "New York (NYR)", kClubWhen, G::Clubs},
    {"OTT", "Ottawa", kClubWhen, G::Clubs},
    {"PHI", "Philadelphia", kClubWhen, G::Clubs},
    {"PHX", "Phoenix", kClubWhen, G::Clubs},
    {"PIT", "Pittsburgh", kClubWhen, G::Clubs},
    {"SAN", "San Jose", kClubWhen, G::Clubs},
    {"STL", "St. Louis", kClubWhen, G::Clubs},
    {"TAM", "Tampa Bay", kClubWhen, G::Clubs},
    {"TOR", "Toronto", kClubWhen, G::Clubs},
    {"VAN", "Vancouver", kClubWhen, G::Clubs},
    {"WAS", "Washington", kClubWhen, G::Clubs},
    {"menu tunes", "Menu tunes", "In the game's menus.", G::Menus},
}};

// Compares byte for byte after folding only ASCII A to Z to lower case, so "Goal_Home" matches
// "GOAL_HOME"; any other byte must be identical.
bool sameletters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const Situation> situations() {
  return kSituations;
}

// Returns the first match in table order. An empty name finds nothing, since no folder in the
// table is empty.
const Situation* situation_byfolder(std::string_view folder) {
  for (const Situation& s : kSituations)
    if (sameletters(s.folder, folder)) return &s;
  return nullptr;
}

// One trailing '/' is dropped, so ".../USER/" and ".../USER" give the same path. An empty user
// folder, or "/" alone, yields a root path such as "/ditties/FIGHT" or "/menu tunes". Otherwise
// menu tunes sit directly in the user folder and every other entry sits under ditties, each level
// joined by folders_child.
std::string situation_path(const std::string& user, const Situation& s) {
  std::string path = user;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return (s.group == SituationGroup::Menus ? "/" : "/ditties/") + std::string(s.folder);
  if (s.group != SituationGroup::Menus) path = folders_child(path, "ditties");
  return folders_child(path, s.folder);
}
