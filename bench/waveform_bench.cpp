// The selection panel with the standard 180 s MP3 (song.mp3 from ../shared/bench/make-inputs.sh
// under $PERF_DIR/in, default /tmp/perf/in): the time from setinput to the waveform drawn, and
// the longest gap of the event loop meanwhile, seen by a 1 ms timer that is due all the time.
// On a loaded machine the wall gaps include the time other processes had the processor; the
// window thread's own processor time between two firings is the work the panel did in one go.
// The panel runs on whatever Qt platform the environment gives (offscreen when none).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "quillon/app/window/waveformview.h"

namespace {

int64_t threadcpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Processor time of the children reaped so far (the summary's process, once it ended).
double childcpu_ms() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_WaveformDrawnAfterChoosing(benchmark::State& state) {
  const char* dir = std::getenv("PERF_DIR");
  const QString song = QString::fromLocal8Bit(dir ? dir : "/tmp/perf") + "/in/song.mp3";
  if (!QFileInfo::exists(song)) return state.SkipWithError("song.mp3 missing: run make-inputs.sh");
  SelectionPanel::setprogram(QUILLON_EXE);
  double worstgap = 0, worstcpu = 0, totaldrawn = 0;
  const double childstart = childcpu_ms();
  for (auto _ : state) {
    SelectionPanel panel;
    panel.resize(900, 220);
    panel.show();
    QCoreApplication::processEvents();
    QWidget* canvas = panel.findChild<QWidget*>("waveform");

    QElapsedTimer clock, since;
    double gap = 0, cpugap = 0, drawn = -1;
    int64_t cpusince = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      gap = std::max(gap, since.nsecsElapsed() / 1e6);
      cpugap = std::max(cpugap, (threadcpu_ns() - cpusince) / 1e6);
      since.restart();
      cpusince = threadcpu_ns();
    });
    QObject::connect(&panel, &SelectionPanel::decoded, [&](bool ok, const QString& error) {
      if (!ok) {
        state.SkipWithError(error.toStdString().c_str());
      } else {
        canvas->repaint();  // the paint the event loop would do next, done at once to time it
        drawn = clock.nsecsElapsed() / 1e6;
      }
      loop.quit();
    });
    tick.start();
    since.start();
    cpusince = threadcpu_ns();
    // setinput runs inside the event loop, so that its own time counts as a gap.
    QTimer::singleShot(5, [&] {
      clock.start();
      panel.setinput(song);
    });
    loop.exec();
    gap = std::max(gap, since.nsecsElapsed() / 1e6);
    cpugap = std::max(cpugap, (threadcpu_ns() - cpusince) / 1e6);
    tick.stop();
    if (drawn < 0) break;
    state.SetIterationTime(drawn / 1e3);
    worstgap = std::max(worstgap, gap);
    worstcpu = std::max(worstcpu, cpugap);
    totaldrawn += drawn;
  }
  state.counters["max_gap_ms"] = worstgap;
  state.counters["max_cpu_gap_ms"] = worstcpu;
  // The child is reaped before `decoded` is emitted.
  state.counters["child_cpu_ms"] = (childcpu_ms() - childstart) / std::max<int64_t>(1, state.iterations());
  state.counters["drawn_ms"] = totaldrawn / std::max<int64_t>(1, state.iterations());
}
BENCHMARK(BM_WaveformDrawnAfterChoosing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The summary alone, made in this process (what the child spends its time on).
void BM_WaveformSummaryInProcess(benchmark::State& state) {
  const char* dir = std::getenv("PERF_DIR");
  const std::string song = std::string(dir ? dir : "/tmp/perf") + "/in/song.mp3";
  for (auto _ : state) {
    WAVEFORM w;
    std::string error;
    if (!waveform_make(song, &w, &error, nullptr)) return state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(w.peaks.data());
  }
}
BENCHMARK(BM_WaveformSummaryInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
