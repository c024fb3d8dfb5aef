// End-to-end tests of the command line: they run the built braxel program in a scratch
// directory and check its standard output, its exit status and the files it writes. A few
// in-process tests cover the helpers of the front end.
#include "braxel/cli/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "braxel/archive/compress.h"
#include "braxel/cli/braxel_run.h"
#include "braxel/cli/console/console.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The exact text the program prints for usage. Several tests compare the whole output against it
// byte for byte, so the program's usage text and this string must change together.
const char* const kUsage =
    "\n"
    " BRAXEL 0.58 (01.09.2002) BMP/GIF/JPG/PCX/PNG<->QV-SHPI converter by\n"
    " the braxel team; portable C++ edition for the game's user content\n"
    "\n"
    "*replace images:\n"
    "  -r(p) (-real) (-pal <palfile>) <path> <img1> <SHPI1> <img2> <SHPI2> ...\n"
    "*create new SHPI-file and replace images:\n"
    "  -c(p) (-real) (-pal <palfile>) <path> <SHPI-file> <img1> <SHPI1> ...\n"
    "*update pack file:\n"
    "  -p (-real) <pack file> <file1> <file2> ...\n"
    "*delete file(s) inside pack file:\n"
    "  -d <path> name1 name2...\n"
    "*list pack file contents:\n"
    "  -l <pack-file path>\n"
    "*extract and decompress images from pack file:\n"
    "  -e(gif/bmp/jpeg/pcx/png) <pack file path> (<name1> <name2> ...)\n"
    "*extract and decompress data from pack file:\n"
    "  -u <pack-file path> (<name1> <name2> ...)\n"
    "*compress/decompress file:\n"
    "  -de/compress (-real) <source file> <destination file>\n"
    "*add new KRV'98/'99 face(s):\n"
    "  -face <game basedir> <face number> <another face number> ...\n";

// The whole output for an unknown command word, or for a known word with too few operands,
// including the leading line end.
const char* const kUnknown = "\nunknown command or not enough parameters\n";

// Gets run, write_bytes, read_bytes, files, fatal_text and dir_ from BraxelRunTest. run gives a
// RunResult whose out and status are checked here.
class CliTest : public BraxelRunTest {};

// The five header bytes of a compressed stream: two fixed bytes, then the size as three bytes with
// the most significant first, so only the low 24 bits are kept. Example: header(4) is 10 FB 00 00
// 04.
Bytes header(std::uint32_t size) {
  return {0x10, 0xFB, static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 8),
          static_cast<std::uint8_t>(size)};
}

// a is taken by value, so the copy is extended and returned and both arguments stay unchanged.
// Example: cat(header(4), {0xE0, 1, 2, 3, 4, 0xFC}) is 11 bytes.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- usage and dispatch ----------------------------------------------------------------------

TEST_F(CliTest, NoArgumentsPrintsUsage) {
  RunResult r = run({});
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.status, kExitUsage);
}

TEST_F(CliTest, CommandWordAlonePrintsUsage) {
  // A known command word, an unknown word and a lone switch all print the usage text here. A word
  // with no operands never reaches the unknown-command line.
  for (const char* word : {"-compress", "-l", "-zzz", "-real"}) {
    RunResult r = run({word});
    EXPECT_EQ(r.out, kUsage) << word;
    EXPECT_EQ(r.status, kExitUsage) << word;
  }
  // The switches are removed before counting: a command word and a switch is still alone.
  RunResult r = run({"-compress", "-REAL", "-notrans"});
  // "-REAL" and "-notrans" are taken out regardless of letter case, which leaves "-compress" with
  // no operands.
  EXPECT_EQ(r.out, kUsage);
}

TEST_F(CliTest, UnknownCommandPrintsOnlyTheLine) {
  // An unknown word that has an operand prints only kUnknown and not the usage text, yet still
  // exits with kExitUsage.
  RunResult r = run({"-frobnicate", "x"});
  EXPECT_EQ(r.out, kUnknown);
  EXPECT_EQ(r.status, kExitUsage);
}

// --help shows the usage text unchanged, then what it does not say, and counts as success; the
// usage text alone keeps its own status.
TEST_F(CliTest, HelpIsTheUsageTextAndMore) {
  RunResult r = run({"--help"});
  EXPECT_EQ(r.status, kExitOk);
  ASSERT_GT(r.out.size(), std::string(kUsage).size());
  EXPECT_EQ(r.out.substr(0, std::string(kUsage).size()), kUsage);
  // The text after the usage prefix must mention the switches, both long options, the exit
  // statuses and the manual page.
  const std::string more = r.out.substr(std::string(kUsage).size());
  for (const char* word : {"-real", "-notrans", "--help", "--version", "Exit status", "braxel(1)"})
    EXPECT_NE(more.find(word), std::string::npos) << word;
  // Anything after it is an ordinary command line: an unknown word with an operand.
  r = run({"--help", "x"});
  EXPECT_EQ(r.out, kUnknown);
  EXPECT_EQ(r.status, kExitUsage);
}

TEST_F(CliTest, CompressWithoutDestinationWritesNothing) {
  write_bytes("src.bin", Bytes(8, 1));
  RunResult r = run({"-compress", "src.bin"});
  // The destination is missing, so the run stops before anything is opened for writing; files()
  // shows that no output or temporary was created.
  EXPECT_EQ(r.out, kUnknown);
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_EQ(files(), (std::vector<std::string>{"src.bin"}));
}

TEST_F(CliTest, PatchIsNotImplemented) {
  write_bytes("base.bin", Bytes{1, 2, 3});
  RunResult r = run({"-patch", "base.bin", "other"});
  // The word is recognised and prints its notice with kExitOk, and base.bin stays byte for byte as
  // it was.
  EXPECT_EQ(r.out, "not implemented yet\n");
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(files(), (std::vector<std::string>{"base.bin"}));
  EXPECT_EQ(read_bytes("base.bin"), (Bytes{1, 2, 3}));
}

TEST_F(CliTest, CreateCommandWordsInAnyCase) {
  // Four operands select the create command, whatever the letter case of its word.
  for (const char* word : {"-Cp", "-c1P"}) {
    RunResult r = run({word, "tpl", "new.shpi", "a.bmp", "ABCD"});
    EXPECT_EQ(r.status, kExitFailure) << word;
    // rfind with position 0 checks for a prefix. "tpl" does not exist, so the run fails after the
    // first progress line, which shows that the create command was chosen.
    EXPECT_EQ(r.out.rfind("scanning original pack file\n", 0), 0u) << word << r.out;
  }
  RunResult r;
  // Three operands are too few for it.
  r = run({"-cp", "tpl", "new.shpi", "a.bmp"});
  EXPECT_EQ(r.out, kUnknown);
  // "-compress" in capitals is the compress command, not the create command.
  write_bytes("in.bin", Bytes{1, 2, 3, 4});
  // The command word is compared without regard to letter case. The result is header(4), a control
  // byte, the four bytes and the stop byte 0xFC.
  r = run({"-COMPRESS", "in.bin", "out.bin"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(read_bytes("out.bin"), cat(header(4), {0xE0, 1, 2, 3, 4, 0xFC}));
}

TEST_F(CliTest, PaletteFileMissing) {
  RunResult r = run({"-r", "-pal", "nopal.pal", "pack.viv", "a.bmp", "ABCD"});
  EXPECT_EQ(r.out, "couldn't open palette file 'nopal.pal'\n");
  EXPECT_EQ(r.status, kExitFailure);
  // Percent signs in the name are printed as written; they are never taken as format directives.
  r = run({"-cp", "-PAL", "missing%s.pal", "tpl", "new", "a.bmp", "ABCD"});
  EXPECT_EQ(r.out, "couldn't open palette file 'missing%s.pal'\n");
  // A palette that exists is read, then the operands are counted after it.
  write_bytes("p.pal", Bytes(3000, 7));
  r = run({"-rp", "-pal", "p.pal", "pack.viv", "a.bmp"});
  EXPECT_EQ(r.out, kUnknown);
  // A "-pal" that has no file name after it leaves the command with no operands.
  r = run({"-r", "-pal"});
  EXPECT_EQ(r.out, kUnknown);
}

TEST_F(CliTest, OneOperandShortOfTheMinimum) {
  for (const auto& line : std::vector<std::vector<std::string>>{
           {"-makepatch", "a", "b"}, {"-r", "a", "b"}, {"-p", "a"}, {"-face", "a"}, {"-decompress", "a"}}) {
    EXPECT_EQ(run(line).out, kUnknown) << line[0];
  }
}

// ---- compression commands --------------------------------------------------------------------

TEST_F(CliTest, LiteralOnlyCompression) {
  write_bytes("eight.bin", Bytes{'1', '2', '3', '4', '5', '6', '7', '8'});
  RunResult r = run({"-compress", "eight.bin", "eight.cmp"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, "");
  // Without -real, eight bytes become header(8), one control byte, the eight bytes and 0xFC, and
  // nothing is printed.
  EXPECT_EQ(read_bytes("eight.cmp"), cat(header(8), {0xE1, '1', '2', '3', '4', '5', '6', '7', '8', 0xFC}));

  write_bytes("six.bin", Bytes(6, 'x'));
  r = run({"-compress", "six.bin", "six.cmp"});
  // Six is not a multiple of 4, so the run ends with a fatal error and leaves no six.cmp behind.
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_EQ(r.out, fatal_text("tried to compress data not divisible by 4"));
  EXPECT_FALSE(fs::exists(dir_ / "six.cmp"));
}

TEST_F(CliTest, RealCompressionOfTinyInputs) {
  write_bytes("three.bin", Bytes{'a', 'b', 'c'});
  // The switch after the operands, in capitals.
  RunResult r = run({"-compress", "three.bin", "three.cmp", "-REAL"});
  EXPECT_EQ(r.status, kExitOk);
  // The nine bytes are five header bytes, 0xFF and the three input bytes. The progress line is
  // rubbed out with a carriage return and 79 spaces before the size line.
  EXPECT_EQ(read_bytes("three.cmp"), cat(header(3), {0xFF, 'a', 'b', 'c'}));
  EXPECT_EQ(r.out,
            "compressing 1/3 (33%) (OUT 5 500%)\r" + std::string(79, ' ') + "\rold size 3, new size 9\n");

  write_bytes("empty.bin", Bytes{});
  // With an empty input no progress line appears, only the clearing spaces. The stream is
  // header(0) followed by 0xFC, six bytes in all.
  r = run({"-Real", "-compress", "empty.bin", "empty.cmp"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(read_bytes("empty.cmp"), cat(header(0), {0xFC}));
  EXPECT_EQ(r.out, std::string(79, ' ') + "\rold size 0, new size 6\n");
}

TEST_F(CliTest, DecompressUncompressedFile) {
  write_bytes("plain%d%s.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  RunResult r = run({"-decompress", "plain%d%s.txt", "out.bin"});
  EXPECT_EQ(r.status, kExitFailure);
  // The fatal text shows the name with its percent signs as written, and the output file is not
  // left behind.
  EXPECT_EQ(r.out, fatal_text("file 'plain%d%s.txt' is not compressed"));
  EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
}

TEST_F(CliTest, DecompressCorruptFiles) {
  // Copy offset before the start, a size no 6-byte file can expand to, a missing stop byte.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {cat(header(20), {0xE0, 1, 2, 3, 4, 0x1C, 0x05, 0xFC}), "copy reaches before the start of the output"},
      {cat(header(0xFFFFFF), {0xFC}), "declared size larger than the data can expand to"},
      {cat(header(4), {0xE0, 1, 2, 3, 4}), "stream ends too early"},
  };
  // Each corrupt stream must give the fatal block naming its reason, and it must leave no partial
  // bad.out behind.
  for (const auto& [stream, why] : cases) {
    write_bytes("bad.cmp", stream);
    RunResult r = run({"-decompress", "bad.cmp", "bad.out"});
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.out, fatal_text("file 'bad.cmp' is corrupt (" + why + ")"));
    EXPECT_FALSE(fs::exists(dir_ / "bad.out"));
  }
}

TEST_F(CliTest, MissingFilesAreReported) {
  RunResult r = run({"-compress", "nothere%s%n.bin", "out.bin"});
  // A missing or unwritable file gives a single plain line, not the four-line fatal block.
  EXPECT_EQ(r.out, "couldn't open 'nothere%s%n.bin' for reading\n");
  EXPECT_EQ(r.status, kExitFailure);
  write_bytes("in.bin", Bytes(4, 0));
  r = run({"-compress", "in.bin", "no/such/dir/out%%.bin"});
  EXPECT_EQ(r.out, "couldn't open 'no/such/dir/out%%.bin' for writing\n");
  EXPECT_EQ(r.status, kExitFailure);
  r = run({"-decompress", "gone.bin", "out.bin"});
  EXPECT_EQ(r.out, "couldn't open 'gone.bin' for reading\n");
  EXPECT_EQ(r.status, kExitFailure);
  // A folder in the destination's place cannot be opened for writing either; nothing is left.
  std::filesystem::create_directories(dir_ / "adir");
  // A folder in the destination's place cannot be opened for writing; the folder survives and no
  // temporary is left.
  r = run({"-compress", "in.bin", "adir"});
  EXPECT_EQ(r.out, "couldn't open 'adir' for writing\n");
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "adir"));
  EXPECT_EQ(files(), (std::vector<std::string>{"in.bin"}));
}

TEST_F(CliTest, PercentSignsInFileNames) {
  const std::string src = "50%done%s%n.bin";
  const std::string dst = "out%d%%.cmp";
  Bytes data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 / 5);
  write_bytes(src, data);
  RunResult r = run({"-compress", "-real", src, dst});
  EXPECT_EQ(r.status, kExitOk);
  // The first progress step is 1 of 4096, which is 0% with whole-number division.
  EXPECT_NE(r.out.find("compressing 1/4096 (0%) (OUT 5 500%)\r"), std::string::npos);
  r = run({"-decompress", dst, "back%s.bin"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(read_bytes("back%s.bin"), data);
}

TEST_F(CliTest, ReadOnlyDestinationIsReplaced) {
  write_bytes("in.bin", Bytes{9, 8, 7, 6});
  write_bytes("out.cmp", Bytes{1});
  ASSERT_EQ(::chmod((dir_ / "out.cmp").c_str(), 0444), 0);
  RunResult r = run({"-compress", "in.bin", "out.cmp"});
  EXPECT_EQ(r.status, kExitOk);
  // The read-only flag is cleared with one message, the contents are replaced, and files() proves
  // that no temporary stayed behind.
  EXPECT_EQ(r.out, "'out.cmp': removed read-only flag\n");
  EXPECT_EQ(read_bytes("out.cmp"), cat(header(4), {0xE0, 9, 8, 7, 6, 0xFC}));
  EXPECT_EQ(files(), (std::vector<std::string>{"in.bin", "out.cmp"}));  // no temporary file left
}

// Inputs for the round trips: sizes from empty to 10 MB, random data, long runs, repeated
// text and copies at every distance form.
std::vector<std::pair<std::string, Bytes>> round_trip_inputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  // A fixed seed makes every input the same on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
  };
  inputs.emplace_back("empty", Bytes{});
  inputs.emplace_back("one", Bytes{42});
  inputs.emplace_back("five", Bytes{1, 1, 1, 1, 1});
  inputs.emplace_back("random", random(100000));
  Bytes runs;
  while (runs.size() < 300000)
    runs.insert(runs.end(), 1 + rng() % 80000, static_cast<std::uint8_t>(rng() % 4));
  inputs.emplace_back("runs", runs);
  Bytes text;
  static const char* words[] = {"faceoff ", "icing ", "offside ", "power play ", "hat trick ", "\n"};
  while (text.size() < 400000) {
    const char* w = words[rng() % 6];
    text.insert(text.end(), w, w + std::strlen(w));
  }
  inputs.emplace_back("text", text);
  Bytes forms = random(140000);
  // The distances and lengths come in pairs on either side of 1024, 16384 and 131072 (10/11,
  // 67/68, 1028/1029), so each copy form meets its limits.
  static const int kDistances[] = {1, 3, 1024, 1025, 16384, 16385, 131072, 131073};
  static const int kLengths[] = {3, 4, 5, 10, 11, 67, 68, 1028, 1029, 5000};
  for (int i = 0; i < 200; ++i) {
    const int d = kDistances[rng() % 8];
    const int len = kLengths[rng() % 10];
    const std::size_t at = forms.size();
    // Copying by index from d bytes back also covers overlapping copies. With d = 1 and len = 5,
    // the last byte is repeated five times. The 140000 random bytes at the start keep at - d
    // within range for the largest distance.
    for (int k = 0; k < len; ++k) forms.push_back(forms[at + k - d]);
    // A random byte after each copy keeps neighbouring copies from merging into one longer match.
    forms.push_back(static_cast<std::uint8_t>(rng()));
  }
  inputs.emplace_back("forms", forms);
  // 10 MB: text, binary-like records, runs and noise in turn.
  Bytes big;
  while (big.size() < 10 * 1000 * 1000) {
    switch (rng() % 4) {
      case 0:
        // A slice of the text from an offset in [0, 300000) to one in [300000, 400000). text holds
        // at least 400000 bytes, so the slice stays in bounds.
        big.insert(big.end(), text.begin() + static_cast<long>(rng() % 300000),
                   text.begin() + static_cast<long>(300000 + rng() % 100000));
        break;
      case 1:
        // 20000 four-byte records, each a value below 512 in little-endian order followed by two
        // zero bytes: 80000 bytes per turn.
        for (int k = 0; k < 20000; ++k) {
          const std::uint32_t v = rng() % 512;
          big.insert(big.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0, 0});
        }
        break;
      case 2:
        big.insert(big.end(), rng() % 200000, static_cast<std::uint8_t>(rng()));
        break;
      default: {
        Bytes noise = random(50000);
        big.insert(big.end(), noise.begin(), noise.end());
      }
    }
  }
  // The last turn can overshoot, so the input is cut to exactly 10,000,000 bytes.
  big.resize(10 * 1000 * 1000);
  inputs.emplace_back("big", big);
  return inputs;
}

TEST_F(CliTest, RealRoundTripsAreExactAndDeterministic) {
  for (const auto& [name, data] : round_trip_inputs()) {
    write_bytes(name, data);
    RunResult r = run({"-compress", "-real", name, name + ".cmp"});
    // On failure only the last 300 characters are shown, since the progress output for 10 MB is
    // long.
    ASSERT_EQ(r.status, kExitOk) << name << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    Bytes stream = read_bytes(name + ".cmp");
    // The size line must report the input size and the size of the file that was actually written.
    EXPECT_NE(r.out.find("old size " + std::to_string(data.size()) + ", new size " +
                         std::to_string(stream.size()) + "\n"),
              std::string::npos)
        << name;
    r = run({"-decompress", name + ".cmp", name + ".out"});
    ASSERT_EQ(r.status, kExitOk) << name << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_bytes(name + ".out") == data) << name;
    // A second run writes the same bytes.
    r = run({"-compress", name, name + ".cmp2", "-real"});
    EXPECT_TRUE(read_bytes(name + ".cmp2") == stream) << name;
    // The files of each input are removed before the next, so the 10 MB files do not pile up in
    // the scratch folder.
    fs::remove(dir_ / name);
    fs::remove(dir_ / (name + ".out"));
    fs::remove(dir_ / (name + ".cmp"));
    fs::remove(dir_ / (name + ".cmp2"));
  }
}

TEST_F(CliTest, LiteralRoundTrip) {
  Bytes data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  write_bytes("in.bin", data);
  ASSERT_EQ(run({"-compress", "in.bin", "in.cmp"}).status, kExitOk);
  // Literal-only output adds one control byte for every 64 input bytes, rounded up, plus 5 header
  // bytes and the stop byte: 100000 + 1563 + 6 = 101569.
  EXPECT_EQ(read_bytes("in.cmp").size(), data.size() + (data.size() + 63) / 64 + 6);
  ASSERT_EQ(run({"-decompress", "in.cmp", "in.out"}).status, kExitOk);
  EXPECT_EQ(read_bytes("in.out"), data);
}

// ---- helpers of the front end (in process) ---------------------------------------------------

TEST(DriverHelpers, VersionAndDate) {
  EXPECT_EQ(version_text(kVersionRecord), "0.58");
  EXPECT_EQ(build_date_text(kBuildDate), "01.09.2002");
  // The month name is accepted in capitals and the date is written as day.month.year.
  EXPECT_EQ(build_date_text("DEC 25 1999"), "25.12.1999");
}

TEST(DriverHelpers, CreateFlags) {
  // "1" adds 1 and "p" adds 2 in either letter case, so "-c1P" gives 3.
  EXPECT_EQ(create_flags("-c"), 0);
  EXPECT_EQ(create_flags("-cp"), 2);
  EXPECT_EQ(create_flags("-Cp"), 2);
  EXPECT_EQ(create_flags("-c1P"), 3);
  EXPECT_EQ(create_flags("-c1"), 1);
}

TEST(DriverHelpers, NameList) {
  // make_name_list takes its block from console.allocate, so the table must be filled first and
  // the list given back with console.release.
  console_init();
  char a[] = "first";
  char b[] = "SECOND.BIN";
  char c[] = "";
  char* names[] = {a, b, c};
  // Only the first two names are packed. "first" and its terminator take 6 bytes, "SECOND.BIN"
  // fills bytes 6 to 16, and byte 17 is the closing empty string.
  char* list = make_name_list(names, 2);
  EXPECT_STREQ(list, "first");
  EXPECT_STREQ(list + 6, "SECOND.BIN");
  EXPECT_EQ(list[17], '\0');  // the closing empty string
  console.release(list);

  // Exactly filling the block is fine; one byte more is a clear fatal error.
  std::string big(kNameListBytes - 2, 'x');  // big + its terminator + the closing empty string
  char* one[] = {big.data()};
  list = make_name_list(one, 1);
  console.release(list);
  std::string bigger(kNameListBytes - 1, 'x');
  char* too_many[] = {bigger.data()};
  // One character more than the block can hold ends the run with kExitFailure instead of writing
  // past the block.
  EXPECT_EXIT(make_name_list(too_many, 1), ::testing::ExitedWithCode(kExitFailure), "");
}

}  // namespace
