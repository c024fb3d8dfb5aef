// Writes that fail half-way, on a real file system that fills up and under a file-size limit: the
// commands that write ("-p", "-c", "-compress") end as failures, remove their temporaries and
// leave the file that was there before as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "braxel/archive/compress.h"
#include "braxel/archive/pack_fixtures.h"
#include "braxel/cli/braxel_run.h"
#include "braxel/cli/shpi_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace pack_fixtures;
using namespace shpi_fixtures;

// Bytes that neither compress nor repeat, so that sizes on disk are predictable.
Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return b;
}

Bytes literal(const Bytes& plain) {
  std::vector<std::uint8_t> out;
  literal_wrap(plain.data(), static_cast<std::int64_t>(plain.size()), out);
  return out;
}

// An 8-bit template pack with its own palette, and a BMP picture to replace its image with.
Bytes template_pack(int side) {
  std::vector<Colour> greys(256);
  for (int i = 0; i < 256; ++i) greys[i] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)};
  return shpi_pack("GIMX",
                   {{"pic", image_block(0x7B, side, side, Bytes(side * side, 9), palette_block(greys))}});
}

Bytes grey_bmp(int side) {
  Bytes b = text("BM");
  const std::uint32_t row = (side + 3) & ~3, pixels = row * side, offset = 14 + 40 + 1024;
  put_le(b, offset + pixels, 4);
  put_le(b, 0, 4);
  put_le(b, offset, 4);
  put_le(b, 40, 4);
  put_le(b, side, 4);
  put_le(b, side, 4);
  put_le(b, 1, 2);
  put_le(b, 8, 2);
  b.resize(14 + 40, 0);
  for (int i = 0; i < 256; ++i) b.insert(b.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0});
  for (std::uint32_t i = 0; i < pixels; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
  return b;
}

// One write that cannot complete: the files the command finds in the target folder (`before`),
// the inputs it reads from elsewhere, its operands, and how many bytes it needs at least.
struct Case {
  const char* what;
  std::map<std::string, Bytes> before;
  std::map<std::string, Bytes> inputs;
  std::vector<std::string> args;  // "T/" stands for the target folder
};

std::vector<Case> cases() {
  Files entries;
  for (int i = 0; i < 4; ++i) entries.push_back({"e" + std::to_string(i), noise(10000, i)});
  const Bytes archive = bigf(entries);
  return {
      {"plain archive", {{"p.viv", archive}}, {{"add.bin", noise(60000, 9)}}, {"-p", "T/p.viv", "add.bin"}},
      // The rewrite first writes the archive plain, then compressed again: the second write fails.
      {"whole-compressed archive",
       {{"z.viv", literal(archive)}},
       {{"add.bin", noise(2000, 9)}},
       {"-p", "T/z.viv", "add.bin"}},
      {"new image pack",
       {{"o.fsh", text("an earlier pack")}},
       {{"tpl.fsh", template_pack(160)}, {"pic.bmp", grey_bmp(160)}},
       {"-c", "tpl.fsh", "T/o.fsh", "pic.bmp", "pic"}},
      {"compressed file",
       {{"out.z", text("an earlier stream")}},
       {{"src.bin", noise(60000, 3)}},
       {"-compress", "src.bin", "T/out.z"}},
  };
}

class FullDiskTest : public BraxelRunTest {
 protected:
  // Runs braxel with the target folder's "T/" filled in; with a limit, under that file size.
  RunResult run_in(const std::string& target, std::vector<std::string> args, rlim_t limit = RLIM_INFINITY) {
    for (std::string& a : args)
      if (a.starts_with("T/")) a = target + "/" + a.substr(2);
    return limit == RLIM_INFINITY ? run(args) : run_limited(args, limit);
  }

  void write_case(const std::string& target, const Case& c) {
    for (const auto& [name, bytes] : c.before) write_bytes(target + "/" + name, bytes);
    for (const auto& [name, bytes] : c.inputs) write_bytes(name, bytes);
  }

  // The target folder holds exactly what it held before (and the filler), byte for byte.
  void expect_untouched(const std::string& target, const Case& c, const RunResult& r) {
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("Fatal Error"), std::string::npos) << c.what << "\n" << r.out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / target))
      if (e.path().filename() != "filler") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const auto& [name, bytes] : c.before) expected.push_back(name);
    EXPECT_EQ(names, expected) << c.what;
    for (const auto& [name, bytes] : c.before) EXPECT_EQ(read_bytes(target + "/" + name), bytes) << c.what;
  }
};

// A small file system that fills up while the output is written.
TEST_F(FullDiskTest, FullFileSystemLeavesTheEarlierFile) {
  const fs::path mount_point = dir_ / "full";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=200k") != 0)
    GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
  for (const Case& c : cases()) {
    for (const auto& e : fs::directory_iterator(mount_point)) fs::remove_all(e.path());
    write_case("full", c);
    // Room for little more than the files already there: the plain temporary of the compressed
    // archive still fits, its compressed copy does not.
    struct statvfs st;
    ASSERT_EQ(::statvfs(mount_point.c_str(), &st), 0);
    const std::uint64_t free_bytes = std::uint64_t{st.f_bavail} * st.f_frsize;
    const std::uint64_t leave = c.before.begin()->second.size() * 3 / 2;
    if (free_bytes > leave) write_bytes("full/filler", Bytes(free_bytes - leave, 0x55));
    expect_untouched("full", c, run_in("full", c.args));
  }
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

// A file-size limit stops the writes of each command the same way.
TEST_F(FullDiskTest, FileSizeLimitLeavesTheEarlierFile) {
  for (const Case& c : cases()) {
    fs::remove_all(dir_ / "limited");
    write_case("limited", c);
    // Below every output, above the program's own few lines of output.
    expect_untouched("limited", c, run_in("limited", c.args, 20000));
  }
}

}  // namespace
