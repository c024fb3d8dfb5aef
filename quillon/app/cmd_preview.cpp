// quillon preview [--reverb N] [--crop] INPUT: the import job into the preview file, then the
// preview playback of it. quillon play [--reverb N] FILE.asf: an existing stream file through
// the same playback. Ctrl-C is the window's Cancel button.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/app/cli.h"
#include "quillon/app/cliutil.h"
#include "quillon/app/import.h"
#include "quillon/app/playheader.h"
#include "quillon/app/preview.h"
#include "quillon/engine/audiostream.h"
#include "quillon/runtime/filesys.h"
#include "quillon/runtime/gfile.h"
#include "quillon/runtime/timer.h"
#include "quillon/soundcore/sinfo.h"

namespace {

// Written only by the signal handler and read by pump; volatile sig_atomic_t is the one kind of
// flag a handler may set and the main flow may then read.
volatile std::sig_atomic_t g_interrupted = 0;

// The handler only records the Ctrl-C; pump turns it into a cancel from the player's own loop,
// outside signal context.
void oninterrupt(int) {
  g_interrupted = 1;
}

void printstatus(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void pump() {
  if (g_interrupted) preview_cancel();
}

// Stdout is flushed first so that status lines already printed come before the error when both
// streams share a terminal.
void fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
}

struct Options {
  std::optional<int> reverb;
  bool crop = false;
  CLI_SHAPING shaping;
  std::string operand;
};

// Parses [--reverb N] [--crop] [shaping options] OPERAND (crop and shaping for a preview only);
// false after printing what was wrong.
bool parse(int argc, char** argv, bool cancrop, Options* o) {
  int operands = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Shaping options are tried first and only for a preview; cli_shapingoption may move i onto
    // the option's value, and -1 means it already printed what was wrong.
    if (const int taken = cancrop ? cli_shapingoption(argc, argv, &i, &o->shaping) : 0; taken != 0) {
      if (taken < 0) return false;
    } else if (arg == "--crop" && cancrop) {
      o->crop = true;
    } else if (arg == "--reverb" && i + 1 < argc) {
      int reverb;
      if (!cli_parsereverb(argv[++i], &reverb)) return false;
      o->reverb = reverb;
    } else if (arg.starts_with("--")) {
      cli_usage(stderr);
      return false;
    } else {
      // Any word not starting with "--" is taken as the operand, a lone "-x" included.
      o->operand = cli_resolvepath(std::string(arg));
      ++operands;
    }
  }
  // Zero operands or two or more both print usage.
  if (operands != 1) {
    cli_usage(stderr);
    return false;
  }
  // Also runs for play, where no shaping option was taken, so it settles the defaults.
  return cli_shapingsettle(&o->shaping);
}

// The runtime the playback stands on (as the window starts it), and Ctrl-C as Cancel, for the
// life of one playback.
class Playback {
 public:
  Playback() {
    FILESYS_init(2, 0, 16);
    TIMER_init(100);
    // Clears a flag left by an earlier Ctrl-C, which would otherwise cancel this playback at its
    // first pump.
    g_interrupted = 0;
    struct sigaction sa = {};
    sa.sa_handler = oninterrupt;
    sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    // The old disposition is kept in previous_ so that the destructor can put it back.
    sigaction(SIGINT, &sa, &previous_);
  }
  // Restores the saved SIGINT handling, so that a later Ctrl-C is not only recorded in a flag
  // nobody reads.
  ~Playback() {
    sigaction(SIGINT, &previous_, nullptr);
    FILESYS_shutdown();
    TIMER_stop();
  }
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Plays `path`; `shown` names the file in messages. Returns the exit status.
  int play(const std::string& path, const std::string& shown) {
    std::ifstream in(path, std::ios::binary);
    if (stream_playsnothing(in)) {  // played to its end at once
      printstatus("Done");
      return CLI_OK;
    }
    // Closed before preview_ditty, which opens the file by its path itself.
    in.close();
    ProgressBar bar;
    preview_setstatus(printstatus);
    // With no terminal the drawer is null, so no progress is drawn.
    preview_setprogress(bar.drawer());
    preview_setpump(pump);
    const int result = preview_ditty(path.c_str(), REVERB_FILE, sizeof REVERB_FILE);
    // The callbacks are cleared because the drawer belongs to bar, which ends with this function.
    preview_setstatus(nullptr);
    preview_setprogress(nullptr);
    preview_setpump(nullptr);
    if (result == PREVIEW_OK) return CLI_OK;
    // Reasons are checked in order: unsupported sample data, then any other stream fault (taken as
    // corrupt data), then the player's own message for result.
    if (preview_streamfault() == AUDIOSTREAM_EUNSUPPORTED) {
      fail(shown + " holds sample data which the player cannot play");
    } else if (preview_streamfault() != 0) {
      fail(shown + ": the stream is corrupt; playback stopped at the bad data");
    } else {
      fail(preview_message(result));
    }
    return CLI_FAILED;
  }

 private:
  struct sigaction previous_ = {};
};

// The stream with its header chunk replaced, into the preview file.
bool writecopy(std::ifstream& in, const STREAMHEADERCHUNK& h, const std::string& target) {
  // Any early return leaves the target as it was and removes the temporary file.
  AtomicOutput out(target);
  if (!out.file()) return false;
  std::vector<char> buf(1 << 16);
  // Everything before the header, the new header, then everything after the old one.
  auto copy = [&](std::streamoff from, std::streamoff to) {
    // A read that reached end of file leaves the stream failed; without clear() the seekg and
    // later reads would do nothing.
    in.clear();
    in.seekg(from);
    while (to < 0 || from < to) {
      const std::streamsize want =
          to < 0 ? std::streamsize(buf.size()) : std::min<std::streamsize>(buf.size(), to - from);
      in.read(buf.data(), want);
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      if (gwrite(out.file(), buf.data(), static_cast<int>(got)) != got) return false;
      from += got;
    }
    return true;
  };
  // The && chain stops at the first failure, so commit runs only after all three writes succeed.
  return copy(0, h.offset) &&
         gwrite(out.file(), h.bytes.data(), static_cast<int>(h.bytes.size())) ==
             static_cast<int>(h.bytes.size()) &&
         copy(h.offset + h.size, -1) && out.commit();
}

}  // namespace

int cmd_preview(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, true, &o)) return CLI_USAGE;
  // An empty word given as the operand passes parse, so it is caught here.
  if (o.operand.empty()) {
    fail("Please select an input file");
    return CLI_FAILED;
  }
  const std::string temp = preview_tempfile();
  if (temp.empty()) {
    fail("Failed to create temporary file");
    return CLI_FAILED;
  }
  import_setstatus(printstatus);
  int result;
  {
    // Scoped so that the import's bar is gone before an error is printed or playback installs its
    // own bar.
    ProgressBar bar;
    // Reverb is 0 when none is given.
    result = import_shapeditty(o.operand.c_str(), temp.c_str(), o.reverb.value_or(0), o.crop ? 1 : 0,
                               o.shaping.shape);
  }
  import_setstatus(nullptr);
  if (result != IMPORT_OK) {
    fail(import_message(result, o.operand, temp));
    // IMPORT_BADSEGMENT exits with the usage status; other failures exit with CLI_FAILED.
    return result == IMPORT_BADSEGMENT ? CLI_USAGE : CLI_FAILED;
  }
  Playback playback;
  // The temporary preview file is what plays, but messages name the user's input.
  return playback.play(temp, o.operand);
}

int cmd_play(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, false, &o)) return CLI_USAGE;
  const std::string& file = o.operand;
  if (file.empty()) {
    fail("Please select an input file");
    return CLI_FAILED;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fail("Could not open " + file + " for reading");
    return CLI_FAILED;
  }
  STREAMHEADERCHUNK h;
  if (!stream_findheader(in, &h)) {
    fail(file + " is not an SND stream (no header chunk)");
    return CLI_FAILED;
  }
  AUDIOSTREAMHEADER header;
  // A header chunk whose claimed size differs from the bytes read counts as corrupt before any
  // parse.
  if (h.size != h.bytes.size() ||
      AUDIOSTREAM_parseheader(h.bytes.data(), h.bytes.size(), &header) != AUDIOSTREAM_OK) {
    std::string why = "its header chunk is cut short or malformed";
    if (h.size != h.bytes.size())
      why = "its header chunk claims " + std::to_string(h.size) + " bytes";
    else if (header.channels < 1 || header.channels > AUDIOSTREAM_MAXCHANNELS)
      why = "its header gives " + std::to_string(header.channels) + " channels (1 to 4 play)";
    else if (header.rate <= 0)
      why = "its header gives a sample rate of " + std::to_string(header.rate) + " Hz";
    fail(file + ": the stream is corrupt; " + why);
    return CLI_FAILED;
  }
  // The sample representation is named when it lies in 0..SREP_COUNT-1, and otherwise given as a
  // bare number.
  if (!AUDIOSTREAM_hassource(header.rep)) {
    const bool known = header.rep >= 0 && header.rep < SREP_COUNT;
    fail(file + " holds " +
         (known ? std::string(AUREX_samplerepshortname(header.rep)) + " (" + AUREX_samplerepname(header.rep) +
                      ")"
                : "representation " + std::to_string(header.rep)) +
         " sample data, which the player cannot play");
    return CLI_FAILED;
  }
  std::string path = file;
  // Only a reverb that is given and differs from the header's causes a copy; otherwise the user's
  // file plays as it is and is never written.
  if (o.reverb && *o.reverb != header.reverb) {
    path = preview_tempfile();
    // stream_setreverb edits h.bytes in place, and writecopy then splices them over the old
    // header; any of the three failures is reported the same way.
    if (path.empty() || !stream_setreverb(h.bytes, *o.reverb) || !writecopy(in, h, path)) {
      fail("Failed to create temporary file");
      return CLI_FAILED;
    }
  }
  in.close();
  Playback playback;
  return playback.play(path, file);
}
