// Finding the game's user folder among the documents folder and the Wine prefixes of a home made
// by the test.
#include "quillon/app/gamefolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class GameFolderFind : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillon-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    places_.home = home_;
  }
  void TearDown() override { fs::remove_all(home_); }

  // Makes `path` (under the home) and the game's folder tree "KRV 2003/USER" in it, spelled `krv`.
  std::string game(const std::string& path, const std::string& krv = "KRV 2003/USER") {
    fs::create_directories(home_ + "/" + path + "/" + krv);
    return home_ + "/" + path;
  }
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(home_ + "/" + path).parent_path());
    std::ofstream(home_ + "/" + path) << text;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const GameFolder& g : gamefolder_find(places_)) out.push_back(g.label);
    return out;
  }

  std::string home_;
  GameFolderPlaces places_;
};

TEST_F(GameFolderFind, EveryPlaceThatHoldsTheGameOnceInOrder) {
  game("Documents");
  // Wine links its users' documents folder to the player's own: that is the same folder.
  fs::create_directories(home_ + "/.wine/drive_c/users/joe");
  fs::create_directory_symlink(home_ + "/Documents", home_ + "/.wine/drive_c/users/joe/Documents");
  fs::create_directories(home_ + "/.wine/drive_c/users/Public/Documents");  // no game in it
  game("pfx/other/drive_c/users/joe/Documents");
  places_.wineprefix = home_ + "/pfx/other";
  // Letter case as Windows left it.
  game("Games/krv-2003/drive_c/users/joe/My Documents", "krv 2003/user");
  write(".config/lutris/games/hockey-night-1699999999.yml",
        "game:\n  exe: drive_c/krv.exe\n  prefix: ~/lutris/hockey\nname: x\nwine:\n  version: lutris\n");
  game("lutris/hockey/drive_c/users/joe/Documents");
  game(".local/share/bottles/bottles/Hockey/drive_c/users/joe/Documents");
  // Steam reached both through its link and its real folder: listed once.
  game(".local/share/Steam/steamapps/compatdata/12345/pfx/drive_c/users/steamuser/Documents");
  fs::create_directories(home_ + "/.steam");
  fs::create_directory_symlink(home_ + "/.local/share/Steam", home_ + "/.steam/steam");
  // A file where the game's folder would be is no game's folder.
  fs::create_directories(
      home_ + "/.local/share/Steam/steamapps/compatdata/999/pfx/drive_c/users/steamuser/Documents");
  write(".local/share/Steam/steamapps/compatdata/999/pfx/drive_c/users/steamuser/Documents/KRV 2003", "x");

  const std::vector<GameFolder> found = gamefolder_find(places_);
  const std::vector<std::string> expected = {
      "Documents folder",         "Wine prefix ~/pfx/other", "Lutris game krv-2003",
      "Lutris game hockey-night", "Bottles bottle Hockey",   "Steam prefix 12345",
  };
  ASSERT_EQ(labels(), expected);
  EXPECT_EQ(found[0].documents, home_ + "/Documents");
  EXPECT_EQ(found[0].user, home_ + "/Documents/KRV 2003/USER");
  EXPECT_EQ(found[2].documents, home_ + "/Games/krv-2003/drive_c/users/joe/My Documents");
  EXPECT_EQ(found[2].user, found[2].documents + "/krv 2003/user");
  EXPECT_EQ(found[5].documents,
            home_ + "/.steam/steam/steamapps/compatdata/12345/pfx/drive_c/users/steamuser/Documents");
}

TEST_F(GameFolderFind, PlainWinePrefixAndSeveralUsersOfOnePrefix) {
  EXPECT_TRUE(gamefolder_find(places_).empty());  // nothing anywhere: the tree is made as before
  game(".wine/drive_c/users/ann/Documents");
  game(".wine/drive_c/users/bob/Documents");
  EXPECT_EQ(labels(),
            (std::vector<std::string>{"Wine prefix ~/.wine (user ann)", "Wine prefix ~/.wine (user bob)"}));
  // The player's documents folder from the desktop's settings.
  places_.documents = game("Dokumente");
  EXPECT_EQ(labels().front(), "Documents folder");
  EXPECT_EQ(gamefolder_find(places_).front().documents, home_ + "/Dokumente");
}

TEST(GameFolderConfig, XdgDocumentsFolder) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/joe/Dokumente"},
      {"# comment\n  XDG_DOCUMENTS_DIR=\"/data/docs/\"", "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "/home/joe/b"},
      // "$HOME" alone means the folder is not set.
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unclosed\n", ""},
      {"XDG_DOCUMENTS_DIR=\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gamefolder_xdgdocuments(c.text, "/home/joe"), c.expected) << c.text;
}

TEST(GameFolderConfig, LutrisGamePrefix) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"game:\n  exe: a.exe\n  prefix: /games/hockey\n", "/games/hockey"},
      {"game:\r\n  prefix: '~/hockey'\r\n", "/home/joe/hockey"},
      {"game:\n  prefix: \"/x y/z\"\n", "/x y/z"},
      // A prefix outside the game section (the runner's, the system's) is not the game's.
      {"wine:\n  prefix: /elsewhere\ngame:\n  exe: a.exe\n", ""},
      {"game:\n  prefix: relative/path\n", ""},
      {"game:\n  prefix:\n", ""},
      {"prefix: /top\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gamefolder_lutrisprefix(c.text, "/home/joe"), c.expected) << c.text;
}

}  // namespace
