// End-to-end tests of what the writing commands (import, convert, bank) do with their output:
// a write that fails on a full file system or past a file-size limit fails the command and
// leaves the earlier file as it was; a read-only file is never replaced; names keep their '\'.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"

namespace {

using namespace apptest;
namespace fs = std::filesystem;

// Runs quillon with the output of both streams, in a child whose files may not grow past
// `limit` bytes (0: no limit). The size signal is ignored, so a write past it fails instead.
Result limitedquillon(const std::string& args, rlim_t limit) {
  const std::string log = "/tmp/quillon_limited_" + std::to_string(getpid()) + ".log";
  const pid_t pid = fork();
  if (pid == 0) {
    if (limit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit r{limit, limit};
      setrlimit(RLIMIT_FSIZE, &r);
    }
    // The limit counts per file, and the log stays far below any limit used here.
    const std::string command = std::string(QUILLON_EXE) + " " + args + " >" + log + " 2>&1";
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(log);
  std::remove(log.c_str());
  return r;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Command {
  const char* name;
  // The arguments that write `output` from `input`; `output` names a file in the folder.
  std::string (*args)(const std::string& input, const std::string& folder);
  const char* output;  // the file's name in the folder
};

const Command kCommands[] = {
    {"import",
     [](const std::string& in, const std::string& dir) {
       return "import --force " + quoted(in) + " " + quoted(dir);
     },
     "ten.asf"},
    {"convert to a stream",
     [](const std::string& in, const std::string& dir) {
       return "convert " + quoted(in) + " " + quoted(dir + "/ten.asf");
     },
     "ten.asf"},
    {"convert to a WAV",
     [](const std::string& in, const std::string& dir) {
       return "convert " + quoted(in) + " " + quoted(dir + "/ten.wav");
     },
     "ten.wav"},
    {"bank",
     [](const std::string& in, const std::string& dir) {
       return "bank " + quoted(dir + "/ten.bnk") + " " + quoted(in) + " " + quoted(in);
     },
     "ten.bnk"},
};

class OutputCli : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    writemusic(path("ten.wav"), 441000, 2, 44100);  // 1.7 MB; every output is far above 300 KB
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override {
    if (mounted_) umount2(path("out").c_str(), MNT_DETACH);
    ScratchTest::TearDown();
  }

  // The names in the output folder, the earlier file's among them.
  std::vector<std::string> outfolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename().string());
    return names;
  }

  bool mounted_ = false;
};

constexpr char kEarlier[] = "an earlier good file";

// A full disk fails every writing command, with the system's reason; the temporary file goes
// and the earlier output stays as it was.
TEST_F(OutputCli, FullDiskFailsTheCommandAndKeepsTheEarlierFile) {
  mounted_ = mount("tmpfs", path("out").c_str(), "tmpfs", 0, "size=300k") == 0;
  if (!mounted_) GTEST_SKIP() << "cannot mount a small tmpfs here";
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : outfolder()) fs::remove(dir_ / "out" / name);
    const std::string output = path("out/") + c.output;
    std::ofstream(output) << kEarlier;
    const Result r = limitedquillon(c.args(path("ten.wav"), path("out")), 0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Write failed for " + output), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": No space left on device.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Wrote "), std::string::npos) << r.out;
    EXPECT_EQ(outfolder(), std::vector<std::string>{c.output});
    EXPECT_EQ(slurp(output), kEarlier);
  }
}

// A file-size limit (here without a tmpfs) fails every writing command the same way; without
// the limit the same command succeeds and replaces the file.
TEST_F(OutputCli, FileSizeLimitFailsEveryWritingCommand) {
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : outfolder()) fs::remove(dir_ / "out" / name);
    const std::string output = path("out/") + c.output;
    std::ofstream(output) << kEarlier;
    const Result r = limitedquillon(c.args(path("ten.wav"), path("out")), 200000);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Write failed for " + output), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": File too large.\n"), std::string::npos) << r.out;
    EXPECT_EQ(outfolder(), std::vector<std::string>{c.output});
    EXPECT_EQ(slurp(output), kEarlier);
    const Result ok = limitedquillon(c.args(path("ten.wav"), path("out")), 0);
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(slurp(output), kEarlier);
  }
}

// A read-only output is refused by every writing command and stays as it was.
TEST_F(OutputCli, ReadOnlyOutputIsNeverReplaced) {
  writemusic(path("short.wav"), 2000, 1, 22050);
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : outfolder()) {
      fs::permissions(dir_ / "out" / name, fs::perms::owner_all);
      fs::remove(dir_ / "out" / name);
    }
    const std::string output = path("out/") + c.output;
    std::ofstream(output) << kEarlier;
    ASSERT_EQ(chmod(output.c_str(), 0444), 0);
    // Renamed so that its base name matches the output.
    fs::copy_file(path("short.wav"), path("ten.wav"), fs::copy_options::overwrite_existing);
    const Result r = limitedquillon(c.args(path("ten.wav"), path("out")), 0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Could not open " + output + " for writing"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(output), kEarlier);
    EXPECT_EQ(outfolder(), std::vector<std::string>{c.output});
  }
}

// On this system only '/' separates folders: a '\' belongs to the name it is in.
TEST_F(OutputCli, BackslashIsPartOfAName) {
  const std::string name = "AC\\DC - Thunder";
  writemusic(path(name + ".wav"), 2000, 1, 22050);
  Result r = quillon("import " + quoted(path(name + ".wav")) + " " + quoted(path("out")));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(outfolder(), std::vector<std::string>{name + ".asf"});
  r = quillon("convert " + quoted(path("out/" + name + ".asf")) + " " + quoted(path("out/x\\y.wav")));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(path("out/x\\y.wav")));
}

}  // namespace
