// Writers whose files hold 32-bit sizes refuse a sound that does not fit, before they write a
// byte, instead of wrapping the sizes into a file that reads back as something else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quillon/runtime/gfile.h"
#include "quillon/soundcore/aurex.h"

namespace {

namespace fs = std::filesystem;

int formatnamed(const char* name) {
  for (int i = 0; i < AUREX_NUMFORMATS; ++i)
    if (std::string(AUREX_formats[i].shortname) == name) return i;
  return -1;
}

TEST(SizeLimits, SoundsTooLargeForTheFormatAreRefused) {
  struct Case {
    int format;
    int channels;
    int32_t frames;  // the sound's data alone passes the format's limit
  };
  const int aiff = formatnamed("aiff");
  ASSERT_GE(aiff, 0);
  const Case cases[] = {
      {AUREX_FORMAT_WAVE, 4, 600000000},   // 4.8 GB of data for a 32-bit RIFF size
      {AUREX_FORMAT_WAVE, 2, 1073741823},  // 4 GiB less 4 bytes: the header tips it over
      {aiff, 2, 600000000},                // 2.4 GB for a signed 32-bit FORM size
  };
  const std::string p = (fs::temp_directory_path() / ("sizelimit_" + std::to_string(getpid()))).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.channels << "x" << c.frames);
    SINFO* info = AUREX_newsinfo();
    ASSERT_NE(info, nullptr);
    STIMBRE& t = info->timbres[0];
    t.numchannels = static_cast<int8_t>(c.channels);
    t.samplerate = 44100;
    t.numsamples = c.frames;
    t.samplerep = SREP_S16L_INT;
    info->numtimbres = 1;
    if (c.format == aiff) {
      ASSERT_TRUE(AUREX_closestsamplerepsound(&t, c.format));
    }
    gfile* f = gwopen(p.c_str());
    SINSTANCE* inst = nullptr;
    ASSERT_GT(AUREX_create(f, &inst, c.format), 0);
    // No samples are attached: the writer must stop before it reads any.
    EXPECT_EQ(AUREX_write(inst, info, 0), 0);
    EXPECT_STREQ(AUREX_lasterror(), "Sound is too large for this format.");
    AUREX_wclose(inst);
    gclose(f);
    EXPECT_EQ(fs::file_size(p), 0u);
    AUREX_freesinfo(info);
  }
  std::remove(p.c_str());
}

}  // namespace
