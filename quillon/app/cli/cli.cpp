// Dispatch of quillon's subcommands and the commands that only describe the program.
#include "quillon/app/cli/cli.h"

#include <cstring>
#include <string_view>

#include "quillon/soundcore/aurex.h"

namespace {

// run receives argv shifted by one, so its argv[0] is the command word and argc counts that word.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

// quillon_main searches this table in order; "help" and the waveform summary command are matched
// outside it, both here and in cli_iscommand.
constexpr Command kCommands[] = {
    {"import", cmd_import},   {"preview", cmd_preview}, {"play", cmd_play}, {"info", cmd_info},
    {"convert", cmd_convert}, {"formats", cmd_formats}, {"bank", cmd_bank},
};

// The window's own command, kept out of the usage text.
constexpr const char* kWaveformSummary = "waveform-summary";

// A format counts as readable only when all four reader hooks are set; if any one is missing, the
// formats list shows "no".
bool canread(const AUREX_FORMAT& f) {
  return f.open && f.info && f.read && f.close;
}
// Writing needs create, write and wclose together, so a format with only some of the writer hooks
// is listed as not writable.
bool canwrite(const AUREX_FORMAT& f) {
  return f.create && f.write && f.wclose;
}

}  // namespace

// This accepts "help" but not "--help" or "-h", although quillon_main also treats those two as
// asking for help.
bool cli_iscommand(const char* word) {
  if (std::strcmp(word, "help") == 0) return true;
  if (std::strcmp(word, kWaveformSummary) == 0) return true;
  for (const Command& c : kCommands)
    if (std::strcmp(word, c.name) == 0) return true;
  return false;
}

// The usage text is fixed and does not list the waveform summary command.
void cli_usage(FILE* out) {
  std::fputs(
      "usage: quillon [COMMAND [OPTIONS] ARGUMENTS]\n"
      "\n"
      "Without a command, quillon opens its window (with FILE... given, the first file as its input).\n"
      "Commands:\n"
      "  import [--reverb N] [--crop] INPUT... OUTDIR\n"
      "                                              convert each INPUT into OUTDIR/<base name>.asf\n"
      "  preview [--reverb N] [--crop] INPUT         convert INPUT and play it (Ctrl-C stops)\n"
      "  play [--reverb N] FILE.asf                  play a stream file with the arena reverb; N\n"
      "                                              replaces the file's own amount (Ctrl-C stops)\n"
      "  info FILE                                   format, elements and the fields of each timbre\n"
      "  info --loudness FILE                        loudness, range, peaks and duration of the sound\n"
      "  convert [--format NAME] [--rep NAME] [--element N] INPUT OUTPUT\n"
      "                                              read element N (default 0) of INPUT, write it as\n"
      "                                              OUTPUT\n"
      "  bank [--format NAME] [--rep NAME] OUTPUT INPUT...\n"
      "                                              write the inputs as elements 0, 1, ... of a new\n"
      "                                              bank (default pcbank)\n"
      "  formats                                     list the file formats\n"
      "  --help                                      show this text\n"
      "  --version                                   show the version\n"
      "\n"
      "N is the reverb amount, 0..127 (default 0). --crop shortens long input (to 70 seconds for\n"
      "44.1 kHz stereo). Exit status: 0 success, 1 failure, 2 wrong usage.\n"
      "\n"
      "Shaping options of import and preview:\n"
      "  --start TIME, --end TIME, --length TIME   keep only this part (TIME: SS[.mmm], MM:SS[.mmm]\n"
      "                                            or HH:MM:SS[.mmm])\n"
      "  --fade-in MS, --fade-out MS               fade lengths (default 500 and 1500; 0: none)\n"
      "  --trim                                    drop leading and trailing silence\n"
      "  --loudness LUFS [--peak DBFS]             level to LUFS (-70..0), peaks at most DBFS (-1)\n"
      "import also takes -j N (imports at a time) and --force (replace existing outputs).\n",
      out);
}

// argc includes the command word, so "formats extra" gives argc 2 and is wrong usage.
int cmd_formats(int argc, char**) {
  if (argc != 1) {
    cli_usage(stderr);
    return CLI_USAGE;
  }
  // The heading uses the same column widths as the rows, with the index right-aligned in 5
  // characters.
  std::printf("%-5s %-14s %-28s %-4s %s\n", "index", "name", "description", "read", "write");
  for (int i = 0; i < AUREX_NUMFORMATS; ++i) {
    const AUREX_FORMAT& f = AUREX_formats[i];
    // A format with an empty short or long name shows "-", so that every row still has five
    // columns.
    std::printf("%5d %-14s %-28s %-4s %s\n", i, *f.shortname ? f.shortname : "-",
                *f.longname ? f.longname : "-", canread(f) ? "yes" : "no", canwrite(f) ? "yes" : "no");
  }
  return CLI_OK;
}

int quillon_main(int argc, char** argv) {
  // Running with no command at all is handled by main, which opens the window; reaching this point
  // without a command is wrong usage.
  if (argc < 2) {  // the window is main's; here a command is required
    cli_usage(stderr);
    return CLI_USAGE;
  }
  const std::string_view word = argv[1];
  // The help words print the usage to standard output with status 0; in every error case it goes
  // to standard error with status 2.
  if (word == "--help" || word == "-h" || word == "help") {
    cli_usage(stdout);
    return CLI_OK;
  }
  // The waveform summary command is checked before the table, and its argv is shifted in the same
  // way as for the table's commands.
  if (word == kWaveformSummary) return cmd_waveformsummary(argc - 1, argv + 1);
  for (const Command& c : kCommands) {
    if (word != c.name) continue;
    return c.run(argc - 1, argv + 1);
  }
  // An unknown word is echoed back before the usage text is printed, and the program exits with
  // status 2.
  std::fprintf(stderr, "quillon: unknown command '%s'\n", argv[1]);
  cli_usage(stderr);
  return CLI_USAGE;
}
