// The situation table against the folder tree the program makes, and the library scanner over a
// folder of ditties, damaged files and other files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "quillon/app/apptest.h"
#include "quillon/app/folders.h"
#include "quillon/app/import.h"
#include "quillon/app/library.h"
#include "quillon/app/situations.h"

namespace {

namespace fs = std::filesystem;
using namespace apptest;

TEST(Situations, EveryFolderTheProgramMakesOnceWithAReadableName) {
  std::set<std::string> folders, names;
  for (const Situation& s : situations()) {
    EXPECT_TRUE(folders.insert(std::string(s.folder)).second) << s.folder;
    EXPECT_TRUE(names.insert(std::string(s.name)).second) << s.name;
    EXPECT_FALSE(s.when.empty()) << s.folder;
  }
  std::set<std::string> made(std::begin(FOLDERS_DITTIES), std::end(FOLDERS_DITTIES));
  made.insert("menu tunes");
  EXPECT_EQ(folders, made);
  // Groups in the order the window shows them, the events led by the folder of any stoppage.
  EXPECT_EQ(situations().front().folder, "GENERIC");
  EXPECT_TRUE(std::is_sorted(situations().begin(), situations().end(),
                             [](const Situation& a, const Situation& b) { return a.group < b.group; }));
  EXPECT_EQ(situations().back().group, SituationGroup::Menus);
}

class SituationFolders : public ScratchTest {};

// The game's own file system ignores letter case: a tree a player already has spelt otherwise is
// the game's tree, and the program fills it instead of making a second one beside it.
TEST_F(SituationFolders, ATreeSpeltInAnotherCaseIsUsed) {
  fs::create_directories(path("Documents/krv 2003/User/Ditties/goal_home"));
  fs::create_directories(path("Documents/krv 2003/User/MENU TUNES"));
  const std::string ditties = folders_create(path("Documents"));
  EXPECT_EQ(ditties, path("Documents/krv 2003/User/Ditties/"));
  EXPECT_FALSE(fs::exists(path("Documents/KRV 2003")));
  EXPECT_FALSE(fs::exists(path("Documents/krv 2003/User/Ditties/GOAL_HOME")));
  EXPECT_FALSE(fs::exists(path("Documents/krv 2003/User/menu tunes")));
  const std::string user = path("Documents/krv 2003/User");
  EXPECT_EQ(situation_path(user, *situation_byfolder("GOAL_HOME")), ditties + "goal_home");
  EXPECT_EQ(situation_path(user, *situation_byfolder("FIGHT")), ditties + "FIGHT");
  EXPECT_EQ(situation_path(user + "/", *situation_byfolder("menu tunes")), user + "/MENU TUNES");
  for (const Situation& s : situations()) EXPECT_TRUE(fs::is_directory(situation_path(user, s))) << s.folder;
  // A folder not made yet keeps the usual spelling.
  EXPECT_EQ(situation_path(path("Elsewhere"), *situation_byfolder("FIGHT")), path("Elsewhere/ditties/FIGHT"));
}

TEST_F(SituationFolders, PathsAreTheFoldersTheProgramMakes) {
  const std::string ditties = folders_create(path("Documents"));
  ASSERT_FALSE(ditties.empty());
  const std::string user = path("Documents/KRV 2003/USER/");
  for (const Situation& s : situations()) EXPECT_TRUE(fs::is_directory(situation_path(user, s))) << s.folder;
  const struct {
    const char* folder;
    const char* expect;  // null: none
  } cases[] = {{"GOAL_HOME", "GOAL_HOME"},
               {"goal_home", "GOAL_HOME"},
               {"Menu Tunes", "menu tunes"},
               {"ditties", nullptr},
               {"", nullptr}};
  for (const auto& c : cases) {
    const Situation* s = situation_byfolder(c.folder);
    if (!c.expect)
      EXPECT_EQ(s, nullptr) << c.folder;
    else
      EXPECT_TRUE(s && s->folder == c.expect) << c.folder;
  }
}

TEST_F(SituationFolders, LibraryListsTheDittiesWithTheirHeaders) {
  writemusic(path("song.wav"), 22050, 2, 22050);
  writemusic(path("mono.wav"), 11025, 1, 22050);
  fs::create_directories(path("lib"));
  ASSERT_EQ(import_ditty(path("song.wav").c_str(), path("lib/b Rocket.asf").c_str(), 64, 0), IMPORT_OK);
  ASSERT_EQ(import_ditty(path("mono.wav").c_str(), path("lib/A Horn.ASF").c_str(), 40, 0), IMPORT_OK);
  std::ofstream(path("lib/c broken.asf")) << "SCHl but nothing more";
  std::ofstream(path("lib/notes.txt")) << "not listed";
  fs::create_directories(path("lib/folder.asf"));
  const std::vector<LibraryEntry> all = library_scan(path("lib"));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "A Horn");
  EXPECT_EQ(all[0].frames, 11025);
  EXPECT_EQ(all[0].channels, 1);
  EXPECT_EQ(all[0].reverb, 40);
  EXPECT_EQ(all[1].name, "b Rocket");
  EXPECT_EQ(all[1].frames, 22050);
  EXPECT_EQ(all[1].rate, 22050);
  EXPECT_EQ(all[1].channels, 2);
  EXPECT_EQ(all[1].reverb, 64);
  EXPECT_TRUE(all[0].error.empty() && all[1].error.empty());
  EXPECT_EQ(all[2].name, "c broken");
  EXPECT_FALSE(all[2].error.empty());
  EXPECT_EQ(all[2].frames, 0);
  EXPECT_TRUE(library_scan(path("missing")).empty());
}

}  // namespace
