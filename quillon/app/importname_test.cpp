// The name a kept second ditty gets beside the one it would have replaced.
#include "quillon/app/importname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class KeepBothName : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillon-keepboth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }

  std::string dir_;
};

TEST_F(KeepBothName, TakesTheFirstFreeNumber) {
  struct Case {
    std::vector<std::string> present;
    std::string asked, expected;
  };
  const Case cases[] = {
      {{"Anthem.asf"}, "Anthem.asf", "Anthem (2).asf"},
      {{"Anthem.asf", "Anthem (2).asf"}, "Anthem.asf", "Anthem (3).asf"},
      // A gap is filled before going on counting.
      {{"Anthem.asf", "Anthem (3).asf"}, "Anthem.asf", "Anthem (2).asf"},
      // The game's folders come from Windows: a name differing only in letter case is taken.
      {{"anthem.asf", "ANTHEM (2).ASF"}, "Anthem.asf", "Anthem (3).asf"},
      // Only the last extension moves behind the number; a leading dot is no extension.
      {{"my.song.asf"}, "my.song.asf", "my.song (2).asf"},
      {{"noext"}, "noext", "noext (2)"},
      {{".asf"}, ".asf", ".asf (2)"},
      // A name that is itself numbered gets a number of its own, it is never renumbered.
      {{"Anthem (2).asf"}, "Anthem (2).asf", "Anthem (2) (2).asf"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& name : c.present) touch(name);
    EXPECT_EQ(import_keepbothpath(dir_ + "/" + c.asked), dir_ + "/" + c.expected) << c.asked;
  }
}

TEST_F(KeepBothName, DanglingLinksAndFoldersAreTaken) {
  touch("Anthem.asf");
  fs::create_symlink(dir_ + "/gone.asf", dir_ + "/Anthem (2).asf");
  fs::create_directory(dir_ + "/Anthem (3).asf");
  EXPECT_EQ(import_keepbothpath(dir_ + "/Anthem.asf"), dir_ + "/Anthem (4).asf");
}

TEST_F(KeepBothName, AFolderThatCannotBeListedStillGivesAFreeName) {
  touch("Anthem.asf");
  touch("Anthem (2).asf");
  fs::permissions(dir_, fs::perms::owner_exec, fs::perm_options::replace);
  const std::string got = import_keepbothpath(dir_ + "/Anthem.asf");
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  // Root lists any folder; both ways the taken "(2)" is passed over.
  EXPECT_EQ(got, dir_ + "/Anthem (3).asf");
}

}  // namespace
