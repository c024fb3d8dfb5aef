// Benchmarks of the workshop's library: how long a situation holding 200 ditties takes to list,
// by the header scanner alone and into the window's list (headers only; loudness comes later).
// The ditties are copies of one 30 s stream made by the import job at start. The list runs on
// whatever Qt platform the environment gives (offscreen when none).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillon/app/import.h"
#include "quillon/app/library.h"
#include "quillon/app/window/libraryview.h"

namespace {

constexpr int kDitties = 200;
std::string g_folder;

// A 30 s stereo tone as a 16-bit WAV.
void writewav(const std::string& path) {
  const int rate = 44100, frames = rate * 30;
  std::string b = "RIFF....WAVEfmt ";
  const auto put = [&b](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(16, 4), put(1, 2), put(2, 2), put(rate, 4), put(rate * 4, 4), put(4, 2), put(16, 2);
  b += "data";
  put(frames * 4, 4);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c)
      put(static_cast<uint32_t>(static_cast<int16_t>(8000 * std::sin(i * (0.03 + 0.01 * c)))), 2);
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>(riff >> (8 * i));
  std::ofstream(path, std::ios::binary) << b;
}

bool makefolder(const std::string& root) {
  namespace fs = std::filesystem;
  g_folder = root + "/GENERIC";
  fs::create_directories(g_folder);
  const std::string wav = root + "/tone.wav", first = g_folder + "/Ditty 000.asf";
  writewav(wav);
  if (import_ditty(wav.c_str(), first.c_str(), 64, 0) < 0) return false;
  for (int i = 1; i < kDitties; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/Ditty %03d.asf", i);
    fs::copy_file(first, g_folder + name);
  }
  return true;
}

void BM_LibraryScan(benchmark::State& state) {
  for (auto _ : state) {
    const auto entries = library_scan(g_folder);
    if (entries.size() != kDitties) state.SkipWithError("not every ditty was listed");
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(BM_LibraryScan)->Unit(benchmark::kMillisecond);

void BM_LibraryView(benchmark::State& state) {
  LibraryView view;
  const QString folder = QString::fromStdString(g_folder);
  for (auto _ : state) {
    view.setfolder(folder, "Generic");
    if (view.count() != kDitties) state.SkipWithError("not every ditty was listed");
  }
}
BENCHMARK(BM_LibraryView)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QTemporaryDir scratch;
  // The list keeps no loudness cache of the user's own here.
  setenv("XDG_CONFIG_HOME", scratch.filePath("config").toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);
  if (!scratch.isValid() || !makefolder(scratch.path().toStdString())) {
    std::fprintf(stderr, "library_bench: could not make the ditties\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
