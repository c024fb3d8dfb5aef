// quillon preview [--reverb N] [--crop] INPUT: the import job into the preview file, then the
// preview playback of it. quillon play [--reverb N] FILE.asf: an existing stream file through
// the same playback. Ctrl-C is the window's Cancel button.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/app/cli/cli.h"
#include "quillon/app/cliutil.h"
#include "quillon/app/import.h"
#include "quillon/app/playheader.h"
#include "quillon/app/preview.h"
#include "quillon/engine/audiostream.h"
#include "quillon/runtime/filesys.h"
#include "quillon/runtime/timer.h"
#include "quillon/soundcore/sinfo.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

// The first Ctrl-C cancels; a second one ends the program at once, as Ctrl-C would, without
// leaving the preview file behind.
void oninterrupt(int sig) {
  if (g_interrupted) {
    preview_removetempfile();
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  g_interrupted = 1;
}

void printstatus(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

void pump() {
  if (g_interrupted) preview_cancel();
}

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
      o->operand = cli_resolvepath(std::string(arg));
      ++operands;
    }
  }
  if (operands != 1) {
    cli_usage(stderr);
    return false;
  }
  return cli_shapingsettle(&o->shaping);
}

// The runtime the playback stands on (as the window starts it), and Ctrl-C as Cancel, for the
// life of one playback.
class Playback {
 public:
  Playback() {
    FILESYS_init(2, 0, 16);
    TIMER_init(100);
    g_interrupted = 0;
    struct sigaction sa = {};
    sa.sa_handler = oninterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previous_);
  }
  ~Playback() {
    sigaction(SIGINT, &previous_, nullptr);
    FILESYS_shutdown();
    TIMER_stop();
  }
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Plays `path`, its bytes before `offset` replaced by `head` when that is not empty; `shown`
  // names the file in messages. Returns the exit status.
  int play(const std::string& path, const std::string& shown, const std::vector<unsigned char>& head = {},
           int32_t offset = 0) {
    std::ifstream in(path, std::ios::binary);
    if (stream_playsnothing(in)) {  // played to its end at once
      printstatus("Done");
      return CLI_OK;
    }
    in.close();
    ProgressBar bar;
    preview_setstatus(printstatus);
    preview_setprogress(bar.drawer());
    preview_setpump(pump);
    const int result = head.empty()
                           ? preview_ditty(path.c_str(), REVERB_FILE, sizeof REVERB_FILE)
                           : preview_dittyhead(path.c_str(), head.data(), static_cast<int32_t>(head.size()),
                                               offset, REVERB_FILE, sizeof REVERB_FILE);
    preview_setstatus(nullptr);
    preview_setprogress(nullptr);
    preview_setpump(nullptr);
    if (result == PREVIEW_OK) return CLI_OK;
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

// What plays in place of the file's start: the chunks before its header chunk, then the changed
// header chunk. The rest comes from the file itself, so another reverb costs no copy of it.
bool replacedstart(std::ifstream& in, const STREAMHEADERCHUNK& h, std::vector<unsigned char>* head) {
  if (h.offset < 0 || h.offset + h.size > INT32_MAX) return false;
  head->resize(static_cast<size_t>(h.offset));
  in.clear();
  if (!in.seekg(0) || !in.read(reinterpret_cast<char*>(head->data()), h.offset)) return false;
  head->insert(head->end(), h.bytes.begin(), h.bytes.end());
  return true;
}

}  // namespace

int cmd_preview(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, true, &o)) return CLI_USAGE;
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
    ProgressBar bar;
    result = import_shapeditty(o.operand.c_str(), temp.c_str(), o.reverb.value_or(0), o.crop ? 1 : 0,
                               o.shaping.shape);
  }
  import_setstatus(nullptr);
  if (result != IMPORT_OK) {
    fail(import_message(result, o.operand, temp));
    return result == IMPORT_BADSEGMENT ? CLI_USAGE : CLI_FAILED;
  }
  Playback playback;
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
  if (!AUDIOSTREAM_hassource(header.rep)) {
    const bool known = header.rep >= 0 && header.rep < SREP_COUNT;
    fail(file + " holds " +
         (known ? std::string(AUREX_samplerepshortname(header.rep)) + " (" + AUREX_samplerepname(header.rep) +
                      ")"
                : "representation " + std::to_string(header.rep)) +
         " sample data, which the player cannot play");
    return CLI_FAILED;
  }
  std::vector<unsigned char> head;
  if (o.reverb && *o.reverb != header.reverb) {
    if (!stream_setreverb(h.bytes, *o.reverb) || !replacedstart(in, h, &head)) {
      fail(file + ": the stream is corrupt; its header chunk is cut short or malformed");
      return CLI_FAILED;
    }
  }
  in.close();
  Playback playback;
  return playback.play(file, file, head, static_cast<int32_t>(h.offset + h.size));
}
