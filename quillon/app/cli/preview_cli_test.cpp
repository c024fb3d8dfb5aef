// End-to-end tests of quillon preview and quillon play on SDL2's dummy driver: the status lines,
// the exit statuses and messages, Ctrl-C as Cancel, and streams that cannot be played.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon/app/apptest.h"

extern char** environ;

namespace {

using namespace apptest;

// Every run has a limit, so a hang fails the test instead of stopping it.
Result run(const std::string& args, const std::string& env = "") {
  return shell(env + " timeout 60 " QUILLON_EXE " " + args, true);
}

class PlayFiles : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
  }
  // A stream made by the import job of `seconds` of stereo 22050 Hz music.
  std::string stream(const std::string& name, double seconds) {
    writemusic(path(name + ".wav"), static_cast<int>(22050 * seconds), 2, 22050);
    EXPECT_EQ(run("import " + path(name + ".wav") + " " + path("")).status, 0);
    return path(name + ".asf");
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
};

// The stream `asf` with its header chunk replaced by one of the given tags.
std::string withheader(const std::string& asf, const std::string& tags) {
  std::string body = std::string("PT\0\0", 4) + tags + '\xFF';
  while ((body.size() + 8) % 4) body.push_back(0);
  std::string chunk = "SCHl";
  const uint32_t size = static_cast<uint32_t>(body.size() + 8);
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>(size >> (8 * i)));
  const uint32_t old = static_cast<uint8_t>(asf[4]) | static_cast<uint8_t>(asf[5]) << 8;
  return chunk + body + asf.substr(old);
}

TEST_F(PlayFiles, UsageAndUserErrors) {
  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"preview", 2, "usage: quillon"},
      {"play", 2, "usage: quillon"},
      {"play --crop x.asf", 2, "usage: quillon"},
      {"play a.asf b.asf", 2, "usage: quillon"},
      {"preview --reverb 128 x.wav", 2, "--reverb takes a number from 0 to 127"},
      {"preview --frobnicate x.wav", 2, "usage: quillon"},
      {"preview ''", 1, "Please select an input file"},
      {"play ''", 1, "Please select an input file"},
      {"preview /no/such/song.mp3", 1, "Could not open /no/such/song.mp3 for reading"},
      {"play /no/such/ditty.asf", 1, "Could not open /no/such/ditty.asf for reading"},
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("Initialising audio..."), std::string::npos) << c.args;  // the engine never started
  }
}

// The preview file's folder, in the user's private folder or the fallback under TMPDIR, is gone
// when the program ends, whether it played or failed.
TEST_F(PlayFiles, PreviewImportsThenPlaysToTheEndAndLeavesNothing) {
  writemusic(path("song.wav"), 22050, 2, 22050);
  std::filesystem::create_directory(path("tmp"));
  struct Case {
    const char* what;
    std::string env;
    std::string folder;
  };
  const Case cases[] = {
      {"runtime folder", "XDG_RUNTIME_DIR=" + path(""), path("quillon")},
      {"fallback", "XDG_RUNTIME_DIR= TMPDIR=" + path("tmp"), path("tmp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = run("preview --reverb 64 " + path("song.wav"), c.env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(
        r.out,
        "Opening...\nReading...\nFading...\nWriting...\nDone\nInitialising audio...\nPlaying...\nDone\n");
    ASSERT_TRUE(std::filesystem::is_directory(c.folder));
    EXPECT_TRUE(std::filesystem::is_empty(c.folder));
    r = run("preview " + path("song.wav"), c.env + " SDL_AUDIODRIVER=no-such-driver");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(c.folder));
  }
}

TEST_F(PlayFiles, PlayWithTheFilesOwnReverbAndAnother) {
  const std::string asf = stream("ditty", 1.0);
  const std::string before = slurp(asf);
  for (const char* reverb : {"", "--reverb 0 ", "--reverb 100 "}) {
    const Result r = run(std::string("play ") + reverb + asf, "XDG_RUNTIME_DIR=" + path(""));
    EXPECT_EQ(r.status, 0) << reverb << r.out;
    EXPECT_EQ(r.out, "Initialising audio...\nPlaying...\nDone\n") << reverb;
  }
  // Another amount plays the changed header from memory: no copy, and the file is left as it was.
  EXPECT_FALSE(std::filesystem::exists(path("quillon")) && !std::filesystem::is_empty(path("quillon")));
  EXPECT_EQ(slurp(asf), before);
}

// What the game plays of a four-channel stream whose channel 0 alone sounds: that channel sits
// front left, so the left speaker carries most of it.
TEST_F(PlayFiles, FourChannelStreamHearsChannelZeroOnTheLeft) {
  writewav(path("ch4.wav"), 22050 * 2, 4, 22050,
           [](int i, int c) { return c == 0 ? (i % 100) * 160 - 8000 : 0; });
  ASSERT_EQ(run("convert --format pcstream --rep qvxa_blk " + path("ch4.wav") + " " + path("ch4.asf")).status,
            0);
  const Result r =
      run("play " + path("ch4.asf"), "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + path("out.raw"));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string raw = slurp(path("out.raw"));
  double energy[2] = {};
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const double v =
        static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8);
    energy[(i / 2) % 2] += v * v;
  }
  ASSERT_GT(energy[1], 0.0);
  // Gains 119 and 55 of the pan law, the reverb's share on top of both.
  const double ratio = std::sqrt(energy[0] / energy[1]);
  EXPECT_GT(ratio, 1.6);
  EXPECT_LT(ratio, 2.6);
}

// The samples the disk driver wrote, from the first one that is not silent.
std::vector<int16_t> heard(const std::string& raw) {
  std::vector<int16_t> v;
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    v.push_back(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8));
  const auto first = std::find_if(v.begin(), v.end(), [](int16_t x) { return x != 0; });
  return {first - (first - v.begin()) % 2, v.end()};
}

// Another reverb amount plays exactly as a file imported with that amount does.
TEST_F(PlayFiles, PlayWithAnotherReverbSoundsAsTheAskedAmount) {
  writemusic(path("song.wav"), 22050 * 3 / 2, 2, 22050);
  for (const char* amount : {"0", "100"}) {
    std::filesystem::create_directory(path(amount));
    ASSERT_EQ(
        run("import --reverb " + std::string(amount) + " " + path("song.wav") + " " + path(amount)).status,
        0);
  }
  auto play = [&](const std::string& args) {
    const Result r = run("play " + args, "XDG_RUNTIME_DIR=" + path("") +
                                             " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + path("out.raw"));
    EXPECT_EQ(r.status, 0) << args << r.out;
    return heard(slurp(path("out.raw")));
  };
  const std::vector<int16_t> wet = play(path("100/song.asf"));
  const std::vector<int16_t> asked = play("--reverb 100 " + path("0/song.asf"));
  const std::vector<int16_t> dry = play(path("0/song.asf"));
  const size_t n = 22050 * 2;
  ASSERT_GT(wet.size(), n);
  EXPECT_GT(snr(wet, asked, 0, n), 40.0);
  EXPECT_LT(snr(wet, dry, 0, n), 25.0);
  EXPECT_FALSE(std::filesystem::exists(path("quillon")) && !std::filesystem::is_empty(path("quillon")));
}

// Every representation the player has a source for plays; the others are named and refused.
TEST_F(PlayFiles, RepresentationsPlayOrAreNamed) {
  writemusic(path("in.wav"), 22050, 2, 22050);
  struct Case {
    const char* rep;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"pl_blk", 0, "Initialising audio...\nPlaying...\nDone\n"},
      {"s16l_blk", 0, "Initialising audio...\nPlaying...\nDone\n"},
      {"s8_blk", 0, "Initialising audio...\nPlaying...\nDone\n"},
      {"layer2", 1, "holds layer2 ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rep);
    const std::string asf = path(std::string(c.rep) + ".asf");
    ASSERT_EQ(run("convert --format pcstream --rep " + std::string(c.rep) + " " + path("in.wav") + " " + asf)
                  .status,
              0);
    const Result r = run("play " + asf);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
}

TEST_F(PlayFiles, NoAudioDeviceFailsAtOnce) {
  const std::string asf = stream("ditty", 1.0);
  const Result r = run("play " + asf, "SDL_AUDIODRIVER=no-such-driver");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Failed to initialise audio"), std::string::npos) << r.out;
}

TEST_F(PlayFiles, BadStreamsAreRefusedWithAReason) {
  const std::string good = slurp(stream("ditty", 2.0));
  ASSERT_GT(good.size(), 4000u);
  std::string lyingdata = good, lyingheader = good;
  // The first data chunk after the header and count chunks claims 3 bytes, the header 1 GB.
  const uint32_t header = static_cast<uint8_t>(good[4]) | static_cast<uint8_t>(good[5]) << 8;
  const size_t data = lyingdata.find("SCDl", header);
  ASSERT_NE(data, std::string::npos);
  lyingdata.replace(data + 4, 4, std::string("\x03\0\0\0", 4));
  lyingheader.replace(4, 4, std::string("\0\0\0\x40", 4));
  // Sizes that lead just past the end of the file: the header's of a file of only a header, and
  // the count chunk's, which spans the whole rest of the file.
  auto le = [](size_t v) {
    std::string b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return b;
  };
  std::string headerpast = good.substr(0, header), countpast = good;
  headerpast.replace(4, 4, le(header + 8));
  const size_t count = countpast.find("SCCl", header);
  ASSERT_NE(count, std::string::npos);
  countpast.replace(count + 4, 4, le(good.size() - count + 8));
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"a WAV file", slurp(path("ditty.wav")), "is not an SND stream"},
      {"empty", "", "is not an SND stream"},
      {"cut in the header", good.substr(0, 20), "the stream is corrupt"},
      {"cut in the data", good.substr(0, good.size() * 3 / 5), "the stream is corrupt"},
      {"header size lies", lyingheader, "its header chunk claims 1073741824 bytes"},
      {"only a header", good.substr(0, header), "the stream is corrupt"},
      {"header past the end", headerpast, "the stream is corrupt"},
      {"count chunk past the end", countpast, "the stream is corrupt"},
      {"data chunk size lies", lyingdata, "the stream is corrupt"},
      {"0 channels", withheader(good, std::string("\x82\x01\x00", 3)), "gives 0 channels"},
      {"5 channels", withheader(good, "\x82\x01\x05"), "gives 5 channels"},
      {"rate 0", withheader(good, std::string("\x84\x01\x00", 3)), "a sample rate of 0 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("bad.asf", c.bytes);
    const Result r = run("play " + path("bad.asf"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

// The raw wait status and the standard output of `quillon play asf` sent `sig` once it plays.
std::pair<int, std::string> signalled(const std::string& asf, int sig) {
  int out[2];
  if (pipe(out) != 0) return {-1, "no pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string exe = QUILLON_EXE, play = "play";
  char* argv[] = {exe.data(), play.data(), const_cast<char*>(asf.c_str()), nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return {-1, "not started"};
  }
  std::string text;
  char buf[256];
  pollfd p{out[0], POLLIN, 0};
  bool sent = false;
  while (poll(&p, 1, 30000) > 0) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (!sent && text.find("Playing...\n") != std::string::npos) sent = kill(pid, sig) == 0;
  }
  close(out[0]);
  if (!sent) kill(pid, SIGKILL);
  int status = -1;
  waitpid(pid, &status, 0);
  return {sent ? status : -1, text};
}

// A quillon run in the background whose standard output is read as it comes.
class Running {
 public:
  explicit Running(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), QUILLON_EXE);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUILLON_EXE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
  }
  ~Running() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Reads until `text` has been printed; false when the output ends first.
  bool await(const std::string& text) {
    char buf[256];
    pollfd p{fd_, POLLIN, 0};
    while (text_.find(text) == std::string::npos && pid_ > 0 && poll(&p, 1, 60000) > 0) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return text_.find(text) != std::string::npos;
  }
  // Sends `sig` (Ctrl-C twice, the second while the first may still be cancelling) and returns
  // the raw wait status.
  int end(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    if (sig == SIGINT) kill(pid_, sig);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
};

// The preview files under the private folder.
std::vector<std::string> previewfiles(const std::string& folder) {
  std::vector<std::string> files;
  if (!std::filesystem::is_directory(folder)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// Two previews of one user at once each play a file of their own; however they are stopped (Ctrl-C
// pressed twice, a request to terminate, a hang-up), nothing is left behind.
TEST_F(PlayFiles, ConcurrentPreviewsHaveFilesOfTheirOwnAndLeaveNothing) {
  writemusic(path("a.wav"), 22050 * 20, 2, 22050);
  writemusic(path("b.wav"), 22050 * 20, 1, 22050);
  setenv("XDG_RUNTIME_DIR", path("").c_str(), 1);
  struct Case {
    const char* what;
    int first, second;  // signals that end the two runs
  };
  const Case cases[] = {{"interrupt", SIGINT, SIGTERM}, {"hang-up", SIGHUP, SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Running a({"preview", "--reverb", "10", path("a.wav")});
    Running b({"preview", "--reverb", "20", path("b.wav")});
    ASSERT_TRUE(a.await("Playing...\n")) << a.text();
    ASSERT_TRUE(b.await("Playing...\n")) << b.text();
    const std::vector<std::string> files = previewfiles(path("quillon"));
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& f : files) EXPECT_EQ(std::filesystem::path(f).filename(), "krv1.TMP");
    EXPECT_NE(std::filesystem::path(files[0]).parent_path(), std::filesystem::path(files[1]).parent_path());
    EXPECT_NE(slurp(files[0]), slurp(files[1]));
    const int sa = a.end(c.first), sb = b.end(c.second);
    EXPECT_TRUE(WIFEXITED(sa) || WIFSIGNALED(sa)) << sa;
    EXPECT_TRUE(WIFEXITED(sb) || WIFSIGNALED(sb)) << sb;
    const std::vector<std::string> left = previewfiles(path("quillon"));
    EXPECT_TRUE(left.empty()) << left.front() << " of " << files[0] << " " << files[1] << "; statuses " << sa
                              << " " << sb << "; " << a.text() << " | " << b.text();
    EXPECT_TRUE(std::filesystem::is_empty(path("quillon")))
        << std::filesystem::directory_iterator(path("quillon"))->path() << " of " << files[0] << " "
        << files[1] << "; statuses " << sa << " " << sb << "; " << a.text() << " | " << b.text();
  }
  unsetenv("XDG_RUNTIME_DIR");
}

// Ctrl-C during playback is Cancel: the playback ends, the status is "Done" and the exit 0. A
// request to terminate still ends the program as it would any other.
TEST_F(PlayFiles, InterruptIsCancelAndTerminateEnds) {
  const std::string asf = stream("long", 30.0);
  const auto [interrupted, text] = signalled(asf, SIGINT);
  ASSERT_TRUE(WIFEXITED(interrupted)) << text;
  EXPECT_EQ(WEXITSTATUS(interrupted), 0);
  EXPECT_EQ(text, "Initialising audio...\nPlaying...\nDone\n");
  const int terminated = signalled(asf, SIGTERM).first;
  ASSERT_TRUE(WIFSIGNALED(terminated));
  EXPECT_EQ(WTERMSIG(terminated), SIGTERM);
}

// A stream without samples (the import of an empty file) has played to its end at once.
TEST_F(PlayFiles, NothingToPlayEndsAtOnce) {
  writewav(path("empty.wav"), 0, 2, 22050, [](int, int) { return 0; });
  Result r = run("preview " + path("empty.wav"), "XDG_RUNTIME_DIR=" + path(""));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Opening...\nReading...\nFading...\nWriting...\nDone\nDone\n");
  ASSERT_EQ(run("import " + path("empty.wav") + " " + path("")).status, 0);
  r = run("play " + path("empty.asf"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Done\n");
}

}  // namespace
