#include "quillon/runtime/gfile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;

class BufferedFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gfile_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "ro", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  static std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(7);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }
  void writeplain(const std::string& p, const std::vector<uint8_t>& data) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  static std::vector<uint8_t> readplain(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir_;
};

TEST_F(BufferedFile, ReadsAcrossWindowsMatchPlainReads) {
  const auto data = pattern(3 * 8192 + 1000);
  writeplain(path("in"), data);
  // Pieces that start and end inside windows, span several windows, or land on boundaries.
  const std::vector<std::pair<int32_t, int32_t>> reads = {
      {0, 10}, {10, 8182}, {8192, 1}, {8000, 400}, {100, 20000}, {8191, 8194}, {0, 40000}, {25500, 1000}};
  gfile* f = gopen(path("in").c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(gsize(f), static_cast<int32_t>(data.size()));
  for (auto [pos, count] : reads) {
    SCOPED_TRACE(testing::Message() << "at " << pos << " count " << count);
    std::vector<uint8_t> got(count);
    gseek(f, pos);
    const int32_t expect = std::min<int32_t>(count, static_cast<int32_t>(data.size()) - pos);
    ASSERT_EQ(gread(f, got.data(), count), expect);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + expect, data.begin() + pos));
    EXPECT_EQ(gtell(f), pos + expect);
  }
  // Sequential small reads through the whole file.
  gseek(f, 0);
  std::vector<uint8_t> all;
  uint8_t chunk[777];
  int32_t n;
  while ((n = gread(f, chunk, sizeof chunk)) > 0) all.insert(all.end(), chunk, chunk + n);
  EXPECT_EQ(all, data);
  EXPECT_EQ(gclose(f), 1);
}

TEST_F(BufferedFile, EndOfFileAndSeekClamping) {
  writeplain(path("in"), pattern(100));
  gfile* f = gopen(path("in").c_str());
  ASSERT_NE(f, nullptr);
  uint8_t b[16];
  EXPECT_EQ(gseek(f, 100), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(gread(f, b, 16), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(gseek(f, 150), 0);
  EXPECT_EQ(gtell(f), 100);
  EXPECT_EQ(gseek(f, -5), 0);
  EXPECT_EQ(gtell(f), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(gwrite(f, b, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "gwrite - ATTEMPT TO WRITE TO A READ ONLY FILE\n");
  gclose(f);
}

TEST_F(BufferedFile, FileThatShrankNeverYieldsStaleBytes) {
  const auto data = pattern(20000);
  writeplain(path("in"), data);
  gfile* f = gopen(path("in").c_str());
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> got(20000, 0xEE);
  ASSERT_EQ(gread(f, got.data(), 100), 100);  // fills the first window
  ASSERT_EQ(truncate(path("in").c_str(), 9000), 0);
  // The length measured at open is 20000, but only 9000 bytes exist now.
  const int32_t n = gread(f, got.data() + 100, 19900);
  EXPECT_EQ(n, 8900);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 9000, data.begin()));
  gclose(f);
}

TEST_F(BufferedFile, WritesAcrossWindowsMatchPlainData) {
  const auto data = pattern(5 * 8192 + 123);
  gfile* f = gwopen(path("out").c_str());
  ASSERT_NE(f, nullptr);
  // Mixed sizes: small writes inside a window, writes spanning several windows.
  size_t at = 0;
  for (size_t size : {1u, 8190u, 3u, 20000u, 500u, 8192u}) {
    ASSERT_EQ(gwrite(f, data.data() + at, static_cast<int32_t>(size)), static_cast<int32_t>(size));
    at += size;
  }
  ASSERT_EQ(gwrite(f, data.data() + at, static_cast<int32_t>(data.size() - at)),
            static_cast<int32_t>(data.size() - at));
  EXPECT_EQ(gsize(f), static_cast<int32_t>(data.size()));
  // Overwrite a range that spans a window boundary, then read it back through the handle.
  const std::vector<uint8_t> patch(300, 0x5A);
  ASSERT_EQ(gseek(f, 8100), 1);
  ASSERT_EQ(gwrite(f, patch.data(), 300), 300);
  std::vector<uint8_t> back(300);
  ASSERT_EQ(gseek(f, 8100), 1);
  ASSERT_EQ(gread(f, back.data(), 300), 300);
  EXPECT_EQ(back, patch);
  EXPECT_EQ(gclose(f), 1);

  auto expect = data;
  std::copy(patch.begin(), patch.end(), expect.begin() + 8100);
  EXPECT_EQ(readplain(path("out")), expect);
}

TEST_F(BufferedFile, SeekPastEndOfWriteHandleLeavesZeros) {
  for (int32_t existing : {0, 100, 8190}) {
    SCOPED_TRACE(existing);
    gfile* f = gwopen(path("out").c_str());
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> head(existing, 0x11);
    gwrite(f, head.data(), existing);
    gwriteflush(f);
    ASSERT_EQ(gseek(f, existing + 10), 1);
    const uint8_t one = 0x77;
    ASSERT_EQ(gwrite(f, &one, 1), 1);
    gclose(f);
    auto expect = head;
    expect.insert(expect.end(), 10, 0);
    expect.push_back(0x77);
    EXPECT_EQ(readplain(path("out")), expect);
  }
}

TEST_F(BufferedFile, WriteAfterFlushLandsAtThePosition) {
  gfile* f = gwopen(path("out").c_str());
  ASSERT_NE(f, nullptr);
  const auto data = pattern(9000);
  gwrite(f, data.data(), 5000);
  gwriteflush(f);
  gwrite(f, data.data() + 5000, 4000);
  gclose(f);
  EXPECT_EQ(readplain(path("out")), data);
}

TEST_F(BufferedFile, RefusesReadOnlyFilesAndDirectories) {
  writeplain(path("ro"), pattern(4));
  chmod(path("ro").c_str(), 0444);
  if (access(path("ro").c_str(), W_OK) == 0 && getuid() != 0) GTEST_SKIP();
  testing::internal::CaptureStdout();
  EXPECT_EQ(gwopen(path("ro").c_str()), nullptr);
  EXPECT_EQ(gwopen(dir_.string().c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "gwopen - ATTEMPT TO OPEN READONLY FILE FOR WRITING (" + path("ro") +
                ")\ngwopen - ATTEMPT TO OPEN DIRECTORY FOR WRITING (" + dir_.string() + ")\n");
  EXPECT_EQ(gopen(path("missing").c_str()), nullptr);
  EXPECT_EQ(gopen(dir_.string().c_str()), nullptr);
}

TEST(BufferedFileNull, NullHandles) {
  uint8_t b[1];
  EXPECT_EQ(gread(nullptr, b, 1), 0);
  EXPECT_EQ(gwrite(nullptr, b, 1), 0);
  EXPECT_EQ(gseek(nullptr, 0), 0);
  EXPECT_EQ(gtell(nullptr), 0);
  EXPECT_EQ(gsize(nullptr), 0);
  EXPECT_EQ(gwriteflush(nullptr), 0);
  EXPECT_EQ(gclose(nullptr), 0);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

class BigFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gfile_big_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

constexpr int64_t kGiB = int64_t{1} << 30;

// Sparse files keep these fast and small on disk: only the touched blocks are stored.
TEST_F(BigFile, ReadsAndWritesPastTwoAndFourGiB) {
  const std::string p = (dir_ / "big").string();
  std::vector<uint8_t> data(3 * 8192 + 300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // Each range crosses a boundary where 32-bit arithmetic breaks.
  const int64_t starts[] = {2 * kGiB - 5000, 4 * kGiB - 100, 5 * kGiB + 1};
  gfile* f = gwopen(p.c_str());
  ASSERT_NE(f, nullptr);
  for (int64_t at : starts) {
    SCOPED_TRACE(at);
    ASSERT_EQ(gseek(f, at), 1);
    ASSERT_EQ(gwrite(f, data.data(), 100), 100);  // through the window
    ASSERT_EQ(gwrite(f, data.data() + 100, static_cast<int32_t>(data.size() - 100)),
              static_cast<int32_t>(data.size() - 100));  // straight to the file
    EXPECT_EQ(gtell(f), at + static_cast<int64_t>(data.size()));
  }
  EXPECT_EQ(gsize(f), starts[2] + static_cast<int64_t>(data.size()));
  ASSERT_EQ(gclose(f), 1);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(p)), starts[2] + static_cast<int64_t>(data.size()));

  f = gopen(p.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(gsize(f), starts[2] + static_cast<int64_t>(data.size()));
  for (int64_t at : starts) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> back(data.size() + 10, 0xEE);
    ASSERT_EQ(gseek(f, at - 10), 1);
    ASSERT_EQ(gread(f, back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(back.size()));
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 10, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 10));
  }
  EXPECT_EQ(gclose(f), 1);
}

// Runs `body` in a child whose files may not grow past `limit` bytes (the signal that would end
// it is ignored, so writes fail with an error instead); returns the child's exit status.
template <typename Fn>
int withsizelimit(rlim_t limit, Fn body) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    std::_Exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Every way a written byte can be lost shows: in the write that flushed the window, in the
// flush that gclose does, in gseek, and in gerror. Exit codes of the child name the first check
// that failed.
TEST_F(BigFile, LostWritesReachTheCaller) {
  struct Case {
    const char* what;
    int32_t chunk;  // bytes per gwrite
    bool seekback;  // end with a seek that must flush the window
  };
  const Case cases[] = {{"small writes", 1000, false}, {"large writes", 20000, false}, {"seek", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = (dir_ / c.what).string();
    const int status = withsizelimit(30000, [&] {
      gfile* f = gwopen(p.c_str());
      if (!f) return 1;
      std::vector<uint8_t> chunk(static_cast<size_t>(c.chunk), 0x42);
      bool shortwrite = false;
      for (int i = 0; i < 60000 / c.chunk && !shortwrite; ++i)
        shortwrite = gwrite(f, chunk.data(), c.chunk) != c.chunk;
      if (c.seekback) {
        // Only the window holds the last bytes: the seek that writes it back must fail.
        gfile* g = gwopen((p + ".2").c_str());
        const std::vector<uint8_t> last(2000, 0x42);
        if (!g || gseek(g, 29000) != 1 || gwrite(g, last.data(), 2000) != 2000) return 2;
        if (gseek(g, 0) != 0 || gerror(g) != EFBIG) return 3;
        gclose(g);
      }
      if (!shortwrite) return 4;
      if (gerror(f) != EFBIG) return 5;
      if (gclose(f) != 0) return 6;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
  // A window that only gclose writes back: gclose says so.
  const std::string p = (dir_ / "close").string();
  EXPECT_EQ(withsizelimit(30000,
                          [&] {
                            gfile* f = gwopen(p.c_str());
                            const std::vector<uint8_t> bytes(2000, 1);
                            if (!f || gseek(f, 29500) != 1 || gwrite(f, bytes.data(), 2000) != 2000) return 1;
                            return gclose(f) == 0 ? 0 : 2;
                          }),
            0);
}

}  // namespace
