// Tests of "-makepatch": the patch-information file, and patch files made from modified archives
// and their base files built here, read back with braxel's own pack and image pack readers.
#include "braxel/cli/patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "braxel/archive/pack.h"
#include "braxel/archive/pack_fixtures.h"
#include "braxel/cli/braxel_run.h"
#include "braxel/cli/console/console.h"
#include "braxel/cli/shpi_fixtures.h"
#include "braxel/image/shpi.h"

namespace {

using namespace pack_fixtures;
using namespace shpi_fixtures;

// The "full" case shows the parser's rules: lines before the first marker are ignored, the marker
// matches in any case, lines starting with ';' or '#' and empty lines are dropped, and lone '\r'
// also ends a line. Message lines are joined without a separator, so "Hello " and "world" become
// "Hello world".
TEST(PatchInfo, LinesCommentsAndTheTwoMessageLines) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string message;
    std::vector<std::string> archives;
  };
  const Case cases[] = {
      {"full",
       "ignored\r\n; comment\r\n!MESSAGE\r\nHello \r\n# not "
       "part\r\n\r\n\r\nworld\n!message\na.viv\r\n;x\rdata\\b.big",
       true,
       "Hello world",
       {"a.viv", "data\\b.big"}},
      {"empty message, no archives", "!message\n!message\n", true, "", {}},
      {"one !message line", "!message\nHello\na.viv\n", false, "", {}},
      {"no line at all", "", false, "", {}},
  };
  for (const Case& c : cases) {
    PatchInfo info;
    EXPECT_EQ(parse_patch_info(c.text, &info), c.ok) << c.what;
    // After a failed parse the fields are not checked, since nothing is promised about them then.
    if (!c.ok) continue;
    EXPECT_EQ(info.message, c.message) << c.what;
    EXPECT_EQ(info.archives, c.archives) << c.what;
  }
}

namespace fs = std::filesystem;

// Each test works in the scratch folder dir_, with a "base" subfolder because every run passes
// "base/" as the prefix of the base files.
class PatchTest : public BraxelRunTest {
 protected:
  void SetUp() override {
    BraxelRunTest::SetUp();
    console_init();
    fs::create_directories(dir_ / "base");
  }
  // The entries of a pack (a nested path below the scratch folder) in file order, each read whole.
  Files read_pack(const std::string& path) {
    // Whatever pack_open prints is captured and dropped so it does not mix into the test's own
    // output.
    testing::internal::CaptureStdout();
    PackEntry* dir = pack_open((dir_ / path).string().c_str(), kScanFileOrder);
    testing::internal::GetCapturedStdout();
    Files out;
    if (dir == nullptr) return out;
    // Entries follow the root at dir + 1 and end at one with an empty name. Each buffer is
    // released and each entry closed before the next is read.
    for (PackEntry* e = dir + 1; e->name[0] != '\0'; ++e) {
      std::int64_t size = 0;
      std::uint8_t* data = pack_read_whole(e, &size);
      out.push_back({e->name, data == nullptr ? Bytes{} : Bytes(data, data + size)});
      console.release(data);
      pack_close(e, 0);
    }
    pack_release(dir);
    return out;
  }
  // Writes patch.txt with a fixed message and the given archive lines, one per line.
  void info(const std::string& archives) {
    write_bytes("patch.txt", text("!message\nUpdated pictures.\n!message\n" + archives));
  }
};

// Entries inside a difference archive are padded with zeros to a multiple of four, so "brand new"
// (9 bytes) is expected as 12.
Bytes padded(Bytes b) {
  b.resize(round4(b.size()), 0);
  return b;
}

// Three 2x2 blocks of the same code that differ only in their pixel bytes. kImg2New is kImg2
// reversed, so exactly one image of the pack changes.
const Bytes kImg1 = image_block(0x7B, 2, 2, Bytes{1, 2, 3, 4});
const Bytes kImg2 = image_block(0x7B, 2, 2, Bytes{5, 6, 7, 8});
const Bytes kImg2New = image_block(0x7B, 2, 2, Bytes{8, 7, 6, 5});
// 120 bytes of filler keep archives above the size at which they are ignored as too small, as
// small.viv in the next test is.
const Bytes kBigText = text(std::string(120, 'b'));

TEST_F(PatchTest, ChangedEntriesAndImagesGoIntoThePatch) {
  write_bytes("base/a.viv", bigf({{"same.txt", kBigText},
                                  {"changed.txt", text("old text")},
                                  {"pics.fsh", shpi_pack("GIMX", {{"img1", kImg1}, {"img2", kImg2}})}}));
  write_bytes("a.viv", bigf({{"same.txt", kBigText},
                             {"changed.txt", text("new text!")},
                             {"pics.fsh", shpi_pack("GIMX", {{"img1", kImg1}, {"img2", kImg2New}})},
                             {"added.bin", text("brand new")}}));
  write_bytes("base/b.viv", bigf({{"x", kBigText}}));
  write_bytes("b.viv", bigf({{"x", kBigText}}));
  info("a.viv\nb.viv\n");
  // Differences are listed in name order (added, changed, pics), not in the archive's order. The
  // temporary name carries the archive counter, which starts at 0x1000, in hex. b.viv is
  // identical, so the patch gets only a.viv plus the README.
  const RunResult r = run({"-makepatch", "patch.txt", "out.big", "base/"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "scanning original file './a.viv'\n"
            "'a.viv\\added.bin' size 9 added\n"
            "'a.viv\\changed.txt' size 9 added\n"
            "'a.viv\\pics.fsh' size 44 added\n"
            "creating patch file 'a.viv#1000.tmp' (3 entries)\n"
            "patch file created successfully\n"
            "3 different files/images\n"
            "scanning original file './b.viv'\n"
            "no differences found\n"
            "creating patch file 'out.big' (2 entries)\n"
            "patch file created successfully\n");
  const Files patch = read_pack("out.big");
  ASSERT_EQ(patch.size(), 2u);
  EXPECT_EQ(patch[0].first, "a.viv");
  EXPECT_EQ(patch[0].second.size() % 4, 0u);
  EXPECT_EQ(patch[1], (std::pair<std::string, Bytes>{"#README.TXT", text("Updated pictures.")}));

  // The backslash path opens the difference archive nested inside the patch file.
  const Files diff = read_pack("out.big\\a.viv");
  ASSERT_EQ(diff.size(), 3u);
  EXPECT_EQ(diff[0], (std::pair<std::string, Bytes>{"added.bin", padded(text("brand new"))}));
  EXPECT_EQ(diff[1], (std::pair<std::string, Bytes>{"changed.txt", padded(text("new text!"))}));
  // The image pack holds only the changed image.
  EXPECT_EQ(diff[2].first, "pics.fsh");
  ShpiDirectory images;
  ShpiError error;
  ASSERT_EQ(shpi_scan(diff[2].second.data(), diff[2].second.size(), &images, &error), ShpiStatus::kOk)
      << error.message;
  ASSERT_EQ(images.entries.size(), 1u);
  EXPECT_STREQ(images.entries[0].name, "img2");
  EXPECT_STREQ(images.identifier, "GIMX");
  const Bytes block(diff[2].second.begin() + images.entries[0].offset,
                    diff[2].second.begin() + images.entries[0].offset + images.entries[0].size);
  EXPECT_EQ(block, kImg2New);
  // Only the inputs and the patch are left.
  EXPECT_EQ(files(),
            (std::vector<std::string>{"a.viv", "b.viv", "base/a.viv", "base/b.viv", "out.big", "patch.txt"}));
}

// One archive per way of being skipped, plus same.viv, which differs in nothing. Any skip sets the
// exit status to 1, and with no differences at all no patch file is created.
TEST_F(PatchTest, ArchivesThatCannotBeComparedAreSkipped) {
  write_bytes("small.viv", bigf({{"s", text("tiny")}}));
  write_bytes("text.viv", kBigText);
  write_bytes("nobase.viv", bigf({{"x", kBigText}}));
  write_bytes("same.viv", bigf({{"x", kBigText}}));
  write_bytes("base/same.viv", bigf({{"x", kBigText}}));
  info("missing.viv\nsmall.viv\ntext.viv\nnobase.viv\nsame.viv\n");
  const RunResult r = run({"-makepatch", "patch.txt", "out.big", "base/"});
  EXPECT_EQ(r.status, 1) << r.out;
  for (const char* said :
       {"Couldn't open './missing.viv'\n", "too small, ignored\n",
        "not BIGF or C0FB pack file or compressed file, ignored\n", "Couldn't load 'base/nobase.viv'\n"})
    EXPECT_NE(r.out.find(said), std::string::npos) << said << r.out;
  EXPECT_EQ(r.out.find("creating patch file"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "out.big"));
}

// Blocks compare by their contents wherever they lie: the same two blocks in the other order
// (one of them now padded, the other now last and unpadded) are no change at all. A change in the
// area before the first block cannot go into a partial pack, and the run says so.
TEST_F(PatchTest, PartialPacksCompareBlockContents) {
  // Six-byte blocks need padding when they are not last, so reordering them changes the bytes
  // around them, not their contents.
  const Bytes odd1 = image_block(0x7B, 3, 2, Bytes{1, 2, 3, 4, 5, 6});
  const Bytes odd2 = image_block(0x7B, 3, 2, Bytes{6, 5, 4, 3, 2, 1});
  Bytes moved_area = shpi_pack("GIMX", {{"odd1", odd1}, {"odd2", odd2}}, 8);
  moved_area[16 + 2 * 8] ^= 0xFF;  // the first byte of the area
  struct Case {
    const char* what;
    Bytes base, modified;
    std::vector<std::string> blocks;  // the names in the partial pack
    bool area_warning;
  };
  // In the second case the modified pack calls odd1's contents "odd2", so only odd2 counts as
  // changed. The first case still yields a partial pack entry, just one with no blocks.
  const Case cases[] = {
      {"other order",
       shpi_pack("GIMX", {{"odd1", odd1}, {"odd2", odd2}}),
       shpi_pack("GIMX", {{"odd2", odd2}, {"odd1", odd1}}),
       {},
       false},
      {"other order, one changed",
       shpi_pack("GIMX", {{"odd1", odd1}, {"odd2", odd2}}),
       shpi_pack("GIMX", {{"odd2", odd1}, {"odd1", odd1}}),
       {"odd2"},
       false},
      {"area changed", shpi_pack("GIMX", {{"odd1", odd1}, {"odd2", odd2}}, 8), moved_area, {}, true},
  };
  for (const Case& c : cases) {
    write_bytes("base/a.viv", bigf({{"pics.fsh", c.base}, {"pad", kBigText}}));
    write_bytes("a.viv", bigf({{"pics.fsh", c.modified}, {"pad", kBigText}}));
    info("a.viv\n");
    // Removes the previous case's patch so read_pack cannot read a stale one.
    fs::remove(dir_ / "out.big");
    const RunResult r = run({"-makepatch", "patch.txt", "out.big", "base/"});
    // A changed area only warns; the run still succeeds.
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_EQ(
        r.out.find("WARNING: the '----' area of 'a.viv\\pics.fsh' changed; the patch does not carry it\n") !=
            std::string::npos,
        c.area_warning)
        << c.what << "\n"
        << r.out;
    const Files diff = read_pack("out.big\\a.viv");
    ASSERT_EQ(diff.size(), 1u) << c.what;
    ShpiDirectory images;
    ShpiError error;
    ASSERT_EQ(shpi_scan(diff[0].second.data(), diff[0].second.size(), &images, &error), ShpiStatus::kOk)
        << c.what << ": " << error.message;
    std::vector<std::string> names;
    for (const ShpiEntry& e : images.entries) names.push_back(e.name);
    EXPECT_EQ(names, c.blocks) << c.what;
  }
}

// A patch run that fails leaves none of its temporary files, and an earlier patch file as it was.
TEST_F(PatchTest, FailuresLeaveNoTemporaries) {
  // Two 3000-byte changed entries, so a 4000-byte file-size limit lets each one be written but not
  // the difference archive holding both.
  write_bytes("base/a.viv", bigf({{"one", Bytes(3000, 1)}, {"two", Bytes(3000, 2)}}));
  write_bytes("a.viv", bigf({{"one", Bytes(3000, 3)}, {"two", Bytes(3000, 4)}}));
  info("a.viv\n");
  // A folder named as the output cannot be opened for writing.
  fs::create_directories(dir_ / "adir");
  // An earlier out.big must survive every failure unchanged.
  write_bytes("out.big", text("an earlier patch"));
  struct Case {
    std::string output;
    rlim_t limit;  // file-size limit, 0 for none
    std::string message;
  };
  const Case cases[] = {
      {"nowhere/out.big", 0, fatal_text("couldn't open 'nowhere/out.big' for writing")},
      {"adir", 0, fatal_text("couldn't open 'adir' for writing")},
      // Room for each changed entry, not for the archives they go into.
      {"out.big", 4000, fatal_text("write error while writing 'a.viv#1000.tmp' (disk full?)")},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args = {"-makepatch", "patch.txt", c.output, "base/"};
    const RunResult r = c.limit == 0 ? run(args) : run_limited(args, c.limit);
    EXPECT_EQ(r.status, 1) << c.output;
    EXPECT_TRUE(r.out.ends_with(c.message)) << r.out;
    // In each case the temporary difference archive is removed, whether the failure came while
    // writing it or while opening the output.
    EXPECT_EQ(files(), (std::vector<std::string>{"a.viv", "base/a.viv", "out.big", "patch.txt"})) << c.output;
    EXPECT_EQ(read_bytes("out.big"), text("an earlier patch"));
  }
}

TEST_F(PatchTest, FatalProblems) {
  write_bytes("base/a.viv", bigf({{"p", kBigText}}));
  // The base "p" is plain text while the modified "p" is an image pack, which is fatal rather than
  // a skip.
  write_bytes("a.viv", bigf({{"p", shpi_pack("GIMX", {{"img1", kImg1}, {"img2", kImg2}, {"img3", kImg1}})}}));
  struct Case {
    std::string info;
    std::string message;
  };
  const Case cases[] = {
      {"!message\nonly one marker\na.viv\n", "patch-infofile syntax error"},
      {"", "patch-infofile syntax error"},
      {"!message\nm\n!message\na.viv\n", "SHPI-file mismatch p and p"},
  };
  for (const Case& c : cases) {
    write_bytes("patch.txt", text(c.info));
    const RunResult r = run({"-makepatch", "patch.txt", "out.big", "base/"});
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_TRUE(r.out.ends_with(fatal_text(c.message))) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "out.big"));
  }
  // A missing information file fails before anything is compared.
  const RunResult r = run({"-makepatch", "none.txt", "out.big", "base/"});
  EXPECT_EQ(r.out, fatal_text("couldn't open patch-infofile 'none.txt'"));
}

// The builder as a window uses it: temporaries in a work folder of its own (the current folder is
// left alone), a comparison stopped half-way collects nothing and leaves nothing behind, and the
// difference archives can be written into more than one patch file.
TEST_F(PatchTest, BuilderInAWorkFolderCancelsAndWritesAgain) {
  write_bytes("base/faces.viv", bigf({{"a.dat", Bytes(200, 1)}, {"b.dat", Bytes(200, 2)}}));
  write_bytes("mod/faces.viv", bigf({{"a.dat", Bytes(200, 9)}, {"b.dat", Bytes(200, 8)}}));
  fs::create_directories(dir_ / "work");
  const std::string work = (dir_ / "work").string();
  const std::string mod = (dir_ / "mod/faces.viv").string(), base = (dir_ / "base/faces.viv").string();
  const auto before = files();

  PatchBuilder builder(work);
  std::vector<int> asked;
  // Records entry * 10 + entries, so {2, 12} below means calls (0, 2) and (1, 2); returning false
  // at entry 1 cancels that comparison.
  builder.on_entry = [&](int entry, int entries) {
    asked.push_back(entry * 10 + entries);
    return entry < 1;  // stop before the second entry
  };
  testing::internal::CaptureStdout();
  const PatchComparison stopped = builder.compare("faces.viv", mod, base);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_TRUE(stopped.differences.empty());
  EXPECT_TRUE(stopped.temp.empty());
  EXPECT_EQ(asked, (std::vector<int>{2, 12}));
  // The cancelled comparison left no partial temporary in the work folder.
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));

  // With no callback, every entry is compared.
  builder.on_entry = nullptr;
  std::vector<PatchComparison> found = {builder.compare("faces.viv", mod, base)};
  ASSERT_EQ(found[0].differences.size(), 2u);
  EXPECT_EQ(found[0].differences[0].entry, "a.dat");
  EXPECT_EQ(found[0].differences[0].kind, kPatchChangedEntry);
  // The temporary lies in the given work folder, not the current one.
  EXPECT_EQ(found[0].temp.rfind(work + "/", 0), 0u) << found[0].temp;
  const std::string first = (dir_ / "first.viv").string(), second = (dir_ / "second.viv").string();
  // keep_temps lets the same difference archive feed a second patch file; both come out byte for
  // byte the same.
  builder.write(first, found, "msg", true);
  builder.write(second, found, "msg", true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_bytes("first.viv"), read_bytes("second.viv"));
  EXPECT_EQ(read_pack("first.viv\\faces.viv").size(), 2u);
  // discard removes the kept temporaries, emptying the work folder again.
  builder.discard(&found);
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));
  // The current folder gains only the two patch files.
  std::vector<std::string> expected = before;
  expected.push_back("first.viv");
  expected.push_back("second.viv");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
}

}  // namespace
