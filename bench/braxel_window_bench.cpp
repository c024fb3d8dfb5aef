// Benchmarks of braxel-window on the offscreen platform (or whatever the environment gives):
//  - BM_ListLargeArchive: opening a BIGF of 10,000 entries (1 GB) until its list is filled;
//  - BM_Thumbnails500: showing a pack of 500 pictures until every thumbnail is drawn, with the
//    longest time the event loop could not answer a 1 ms timer while they fill in ("stall_ms");
//  - BM_SaveOneEntry: one entry of the 1 GB archive replaced, by the window's Save (the write and
//    the list read again; "save_released_ms" adds the release of the replaced archive, which
//    finishes after Save has returned), by the library call behind it alone, and by the console's
//    -p, in turn.
// Inputs go to $PERF_DIR/window (default /tmp/perf/window) and are made once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "braxel/cli/shpi_fixtures.h"
#include "braxel/window/mainwindow.h"

extern char** environ;

namespace {

using pack_fixtures::Bytes;

constexpr int kEntries = 10000;
constexpr int kEntryBytes = 100 * 1024 + 52;  // 10,000 of them make 1 GB
constexpr int kPictures = 500;

QString work_folder() {
  const char* perf = std::getenv("PERF_DIR");
  const QString folder =
      QString::fromLocal8Bit(perf != nullptr && *perf != '\0' ? perf : "/tmp/perf") + "/window";
  QDir().mkpath(folder);
  return folder;
}

void put_be(QByteArray& b, quint32 v) {
  for (int i = 3; i >= 0; --i) b.append(static_cast<char>((v >> (8 * i)) & 255));
}

// A BIGF as the update writes it, streamed to disk: names entry00000.dat and up.
QString big_archive() {
  const QString path = work_folder() + "/big.viv";
  if (QFileInfo(path).size() > 0) return path;
  auto r4 = [](qint64 n) { return (n + 3) & ~qint64{3}; };
  qint64 header = 16;
  for (int i = 0; i < kEntries; ++i) header += 9 + 14;
  header = r4(header);
  QByteArray head("BIGF");
  const qint64 total = header + kEntries * r4(kEntryBytes);
  put_be(head, static_cast<quint32>(total));
  put_be(head, kEntries);
  put_be(head, static_cast<quint32>(header));
  qint64 at = header;
  for (int i = 0; i < kEntries; ++i) {
    put_be(head, static_cast<quint32>(at));
    put_be(head, kEntryBytes);
    head.append(QStringLiteral("entry%1.dat").arg(i, 5, 10, QChar('0')).toLatin1());
    head.append('\0');
    at += r4(kEntryBytes);
  }
  head.append(QByteArray(static_cast<int>(header - head.size()), '\0'));
  QFile f(path + ".part");
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(head);
  QByteArray data(static_cast<int>(r4(kEntryBytes)), '\0');
  for (int i = 0; i < kEntries; ++i) {
    // Data that does not start like a compressed stream.
    for (int j = 0; j < kEntryBytes; ++j) data[j] = static_cast<char>('a' + (i + j) % 26);
    f.write(data);
  }
  f.close();
  QFile::rename(path + ".part", path);
  return path;
}

QString picture_pack() {
  const QString path = work_folder() + "/faces500.fsh";
  if (QFileInfo(path).size() > 0) return path;
  pack_fixtures::Files entries;
  for (int i = 0; i < kPictures; ++i) {
    Bytes pixels;
    for (int p = 0; p < 64 * 64; ++p)
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(p + i), static_cast<std::uint8_t>(p / 64),
                                   static_cast<std::uint8_t>(i), 255});
    entries.push_back({QStringLiteral("%1").arg(i, 4, 10, QChar('0')).toStdString(),
                       shpi_fixtures::image_block(0x7D, 64, 64, pixels)});
  }
  const Bytes pack = shpi_fixtures::shpi_pack("FACE", entries);
  QFile f(path);
  if (f.open(QIODevice::WriteOnly))
    f.write(reinterpret_cast<const char*>(pack.data()), static_cast<qint64>(pack.size()));
  return path;
}

void BM_ListLargeArchive(benchmark::State& state) {
  const QString path = big_archive();
  for (auto _ : state) {
    MainWindow w;
    QElapsedTimer t;
    t.start();
    w.openFile(path);
    QCoreApplication::processEvents();
    state.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    if (w.visibleNames().size() != kEntries) state.SkipWithError("the list is not complete");
  }
}
BENCHMARK(BM_ListLargeArchive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Thumbnails500(benchmark::State& state) {
  const QString path = picture_pack();
  double worst = 0;
  for (auto _ : state) {
    MainWindow w;
    w.resize(1100, 700);
    w.show();
    QCoreApplication::processEvents();
    qint64 stall = 0;
    qint64 last = 0;
    QElapsedTimer t;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = t.nsecsElapsed();
      stall = std::max(stall, now - last);
      last = now;
    });
    t.start();
    w.openFile(path);
    // The stall is measured while the thumbnails fill in, once the list is there.
    last = t.nsecsElapsed();
    tick.start();
    while (w.thumbnailsPending()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 now = t.nsecsElapsed();
    stall = std::max(stall, now - last);
    state.SetIterationTime(static_cast<double>(now) / 1e9);
    worst = std::max(worst, static_cast<double>(stall) / 1e6);
  }
  state.counters["stall_ms"] = worst;
}
BENCHMARK(BM_Thumbnails500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

QString replacement() {
  const QString folder = work_folder() + "/new";
  QDir().mkpath(folder);
  const QString path = folder + "/entry05000.dat";
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(4000, 'z'));
  return path;
}

// The console's -p of the replacement, as a whole process; its wall time in seconds, or -1.
double console_update(const std::string& path, const std::string& file) {
  const char* argv[] = {BRAXEL_EXE, "-p", path.c_str(), file.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  QElapsedTimer t;
  t.start();
  pid_t pid = 0;
  int status = 0;
  const bool ok = posix_spawn(&pid, BRAXEL_EXE, &actions, nullptr, const_cast<char**>(argv), environ) == 0 &&
                  waitpid(pid, &status, 0) == pid && status == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ok ? static_cast<double>(t.nsecsElapsed()) / 1e9 : -1;
}

// Each iteration times the window's Save (the write and the list read again), the library call
// behind it alone, and the console's -p, one after the other, so that the three share the disk's
// moods. The iteration time is Save's; the counters give the mean of each.
void BM_SaveOneEntry(benchmark::State& state) {
  const QString path = big_archive();
  const QString file = replacement();
  const bxw::FileChange change{
      path.toStdString(), {bxw::EntryEdit{"entry05000.dat", file.toStdString()}}, {}};
  double save = 0, released = 0, rewrite = 0, console = 0;
  for (auto _ : state) {
    auto w = std::make_unique<MainWindow>();
    w->openFile(path);
    w->stageFiles({file});
    QElapsedTimer t;
    t.start();
    if (!w->save()) state.SkipWithError("Save failed");
    const double s = static_cast<double>(t.nsecsElapsed()) / 1e9;
    state.SetIterationTime(s);
    save += s;
    state.PauseTiming();
    // Closing the window waits for the replaced archive to be released.
    w.reset();
    released += static_cast<double>(t.nsecsElapsed()) / 1e9;
    t.restart();
    if (!bxw::save_changes({change}).ok) state.SkipWithError("save_changes failed");
    rewrite += static_cast<double>(t.nsecsElapsed()) / 1e9;
    const double c = console_update(path.toStdString(), file.toStdString());
    if (c < 0) state.SkipWithError("braxel -p failed");
    console += c;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["save_ms"] = save / n * 1e3;
  state.counters["save_released_ms"] = released / n * 1e3;
  state.counters["rewrite_ms"] = rewrite / n * 1e3;
  state.counters["console_ms"] = console / n * 1e3;
  state.counters["save_to_console"] = save / console;
}
BENCHMARK(BM_SaveOneEntry)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
