// End-to-end tests of the bank commands: building a bank, listing its elements, converting one.
#include <filesystem>
#include <string>

#include "quillon/app/apptest.h"

namespace {

using namespace apptest;
namespace fs = std::filesystem;

class BankCli : public ScratchTest {
 protected:
  // Both inputs differ in channel count, rate and length (a.wav: 1 channel, 22050 Hz, 3000 frames;
  // b.wav: 2 channels, 11025 Hz, 1200 frames), so each info line below can be matched to exactly
  // one element.
  void SetUp() override {
    ScratchTest::SetUp();
    writemusic(path("a.wav"), 3000, 1, 22050);
    writemusic(path("b.wav"), 1200, 2, 11025);
  }
};

TEST_F(BankCli, BuildListAndConvertElements) {
  // No --format is given, so the bank is written as the default pcbank, and the inputs become
  // elements 0 and 1 in the order they are named.
  Result r = quillon("bank " + path("out.bnk") + " " + path("a.wav") + " " + path("b.wav"));
  ASSERT_EQ(r.status, 0) << r.out;
  r = quillon("info " + path("out.bnk"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("format 7: pcbank (SND PC bank)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("elements: 2"), std::string::npos) << r.out;
  // Without --rep the elements are stored as s16l_blk, which is why the converted samples below
  // can match the source exactly.
  EXPECT_NE(r.out.find("1 channel, 22050 Hz, 3000 frames, s16l_blk"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 channels, 11025 Hz, 1200 frames, s16l_blk"), std::string::npos) << r.out;

  // Element 1 is b.wav; comparing the decoded samples with the source shows the bank kept them
  // unchanged.
  ASSERT_EQ(quillon("convert --element 1 " + path("out.bnk") + " " + path("b2.wav")).status, 0);
  EXPECT_EQ(samplesof(path("b2.wav")), samplesof(path("b.wav")));
  // Element 2 lies past the two inputs: the read fails (status 1) with a message, whereas element
  // 512 is refused before reading as wrong usage (status 2).
  r = quillon("convert --element 2 " + path("out.bnk") + " " + path("c.wav"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Can't read empty bank element."), std::string::npos) << r.out;
  EXPECT_EQ(quillon("convert --element 512 " + path("out.bnk") + " " + path("c.wav")).status, 2);
  for (const auto& e : fs::directory_iterator(dir_))  // no temporary files left behind
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(BankCli, FormatAndRepresentationAndRefusals) {
  // A psxbank stores its sound as vag_blk, although no --rep asked for it.
  Result r = quillon("bank --format psxbank " + path("p.bnk") + " " + path("a.wav"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(quillon("info " + path("p.bnk")).out.find("vag_blk"), std::string::npos);
  // The same input may be given twice; both copies become elements of the bank.
  r = quillon("bank --rep qvxa_blk " + path("q.bnk") + " " + path("a.wav") + " " + path("a.wav"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(quillon("info " + path("q.bnk")).out.find("qvxa_blk"), std::string::npos);

  // vag is refused with status 2, as are a bank with no inputs and an unknown representation.
  EXPECT_EQ(quillon("bank --format vag " + path("x.bnk") + " " + path("a.wav")).status, 2);
  EXPECT_EQ(quillon("bank " + path("x.bnk")).status, 2);
  EXPECT_EQ(quillon("bank --rep nonsense " + path("x.bnk") + " " + path("a.wav")).status, 2);
  // A failing input leaves no bank (and no temporary file) behind.
  r = quillon("bank " + path("x.bnk") + " " + path("a.wav") + " " + path("missing.wav"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(path("x.bnk")));
  // cdxa is a known representation that the bank writer cannot store, so this is a failure (status
  // 1) rather than wrong usage.
  r = quillon("bank --rep cdxa " + path("x.bnk") + " " + path("a.wav"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("This exporter does not support the sample representation specified."),
            std::string::npos)
      << r.out;
  // Temporary files start with '.', so a refused or failed bank must leave no such name behind in
  // the scratch folder.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Each line names the representation the bank stores: a PS2 bank's sounds that play from sound
// memory are VAG whatever was asked for.
TEST_F(BankCli, ReportsTheRepresentationStored) {
  // Each case pairs the options given with the element line the command must print.
  struct Case {
    const char* args;
    const char* line;
  };
  const Case cases[] = {
      {"--format ps2bank --rep qvxa_blk", "element 0 (vag_blk)"},
      {"--format ps2bank", "element 0 (vag_blk)"},
      {"--rep qvxa_blk", "element 0 (qvxa_blk)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The whole output must be one line: input, arrow, bank path and the stored representation of
    // element 0.
    const Result r = quillon("bank " + std::string(c.args) + " " + path("s.bnk") + " " + path("a.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, path("a.wav") + " -> " + path("s.bnk") + " " + c.line + "\n");
  }
}

}  // namespace
