// quillon import [OPTIONS] INPUT... OUTDIR: the import job for each input. Several inputs are
// imported side by side, each in a child process of its own: the sound core keeps process-wide
// state (the last error, the progress callback, the runtime's file and memory tables) that no
// two jobs may share. Each job's lines are held back and printed in the inputs' order, so the
// report reads as a serial run would.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/app/cli/cli.h"
#include "quillon/app/cliutil.h"
#include "quillon/app/import.h"

namespace {

void printstatus(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

struct Item {
  std::string input, output;
  std::string refusal;  // why it is not imported at all ("" when it is)
  int status = CLI_OK;
  std::string reason;  // the failure's message, for the summary
};

int exitstatus(int result) {
  if (result == IMPORT_OK) return CLI_OK;
  return result == IMPORT_BADSEGMENT ? CLI_USAGE : CLI_FAILED;
}

// One job in this process, reporting on standard output and standard error.
int runone(Item& item, int reverb, bool crop, const IMPORT_SHAPING& shape) {
  int result;
  {
    ProgressBar progress;
    result = import_shapeditty(item.input.c_str(), item.output.c_str(), reverb, crop ? 1 : 0, shape);
  }
  if (result == IMPORT_OK) {
    std::printf("Wrote %s\n", item.output.c_str());
  } else {
    std::fflush(stdout);
    item.reason = import_message(result, item.input, item.output);
    std::fprintf(stderr, "%s\n", item.reason.c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return exitstatus(result);
}

std::string slurpfile(FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

// A job in a child process whose output goes to two unnamed temporary files.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  FILE* err = nullptr;
  bool done = false;
  int status = CLI_FAILED;
};

void startchild(Child& c, Item& item, int reverb, bool crop, const IMPORT_SHAPING& shape) {
  c.out = std::tmpfile();
  c.err = std::tmpfile();
  std::fflush(stdout);
  std::fflush(stderr);
  if (c.out && c.err) c.pid = fork();
  if (c.pid == 0) {
    dup2(fileno(c.out), STDOUT_FILENO);
    dup2(fileno(c.err), STDERR_FILENO);
    _exit(runone(item, reverb, crop, shape));
  }
  if (c.pid < 0) {
    // No child to be had: the job runs here, its lines going straight out in their turn.
    c.done = true;
    c.status = -1;
  }
}

}  // namespace

int cmd_import(int argc, char** argv) {
  int reverb = 0;
  bool crop = false;
  bool force = false;
  int jobs = 0;
  bool jobsgiven = false;
  CLI_SHAPING shaping;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--crop") {
      crop = true;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--reverb" && i + 1 < argc) {
      if (!cli_parsereverb(argv[++i], &reverb)) return CLI_USAGE;
    } else if (arg == "-j") {
      char* end = nullptr;
      const long n = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
      if (i + 1 >= argc || *argv[i + 1] == 0 || *end != 0 || n < 1 || n > 64) {
        std::fprintf(stderr, "quillon: -j takes a number of imports at a time from 1 to 64\n");
        return CLI_USAGE;
      }
      jobs = static_cast<int>(n);
      jobsgiven = true;
      ++i;
    } else if (const int taken = cli_shapingoption(argc, argv, &i, &shaping); taken != 0) {
      if (taken < 0) return CLI_USAGE;
    } else if (arg.starts_with("--") || arg == "-j") {
      cli_usage(stderr);
      return CLI_USAGE;
    } else {
      operands.emplace_back(arg);
    }
  }
  if (operands.size() < 2) {
    cli_usage(stderr);
    return CLI_USAGE;
  }
  if (!cli_shapingsettle(&shaping)) return CLI_USAGE;
  const std::string folder = cli_resolvepath(operands.back());
  operands.pop_back();

  // Every output is settled before any job runs: an output that was there before the run, or
  // that an earlier input of this run already claims, is never replaced behind the user's back.
  std::vector<Item> items(operands.size());
  std::map<std::string, std::string> claimed;
  for (size_t i = 0; i < operands.size(); ++i) {
    Item& item = items[i];
    item.input = cli_resolvepath(operands[i]);
    item.output = import_outputpath(folder, item.input);
    std::error_code ec;
    const std::string key = std::filesystem::weakly_canonical(item.output, ec).string();
    const auto [at, fresh] = claimed.emplace(ec ? item.output : key, item.input);
    if (!fresh)
      item.refusal =
          item.output + " is also the output of " + at->second + "; " + item.input + " is not imported";
    else if (!force &&
             std::filesystem::symlink_status(item.output, ec).type() != std::filesystem::file_type::not_found)
      item.refusal = item.output + " already exists (--force replaces it)";
  }

  const IMPORT_SHAPING& shape = shaping.shape;
  if (jobs == 0) jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  jobs = std::min<int>(jobs, static_cast<int>(items.size()));
  const size_t n = items.size();
  auto header = [&](size_t i) {
    // A single input keeps the plain report; several get a line naming each.
    if (n > 1) std::printf("[%zu/%zu] %s\n", i + 1, n, items[i].input.c_str());
  };
  auto refuse = [&](Item& item) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", item.refusal.c_str());
    item.reason = item.refusal;
    item.status = CLI_FAILED;
  };

  import_setstatus(printstatus);
  if (jobs <= 1) {
    for (size_t i = 0; i < n; ++i) {
      header(i);
      if (!items[i].refusal.empty())
        refuse(items[i]);
      else
        items[i].status = runone(items[i], reverb, crop, shape);
      std::fflush(stdout);
    }
  } else {
    std::vector<Child> children(n);
    size_t next = 0, shown = 0;
    int running = 0;
    while (shown < n) {
      for (; running < jobs && next < n; ++next) {
        if (!items[next].refusal.empty()) {
          children[next].done = true;
          continue;
        }
        startchild(children[next], items[next], reverb, crop, shape);
        if (children[next].pid > 0) ++running;
      }
      // Everything finished in the inputs' order is reported now.
      for (; shown < n && children[shown].done; ++shown) {
        Child& c = children[shown];
        Item& item = items[shown];
        header(shown);
        if (!item.refusal.empty()) {
          refuse(item);
        } else if (c.status < 0) {
          item.status = runone(item, reverb, crop, shape);
        } else {
          const std::string out = slurpfile(c.out), err = slurpfile(c.err);
          std::fwrite(out.data(), 1, out.size(), stdout);
          std::fflush(stdout);
          std::fwrite(err.data(), 1, err.size(), stderr);
          std::fflush(stderr);
          item.status = c.status;
          if (item.status != CLI_OK) {
            item.reason = err;
            while (!item.reason.empty() && item.reason.back() == '\n') item.reason.pop_back();
            if (item.reason.empty()) item.reason = "the import ended abnormally";
          }
        }
        if (c.out) std::fclose(c.out);
        if (c.err) std::fclose(c.err);
        c.out = c.err = nullptr;
      }
      if (running == 0) continue;
      int raw = 0;
      const pid_t pid = waitpid(-1, &raw, 0);
      if (pid < 0) break;
      for (Child& c : children) {
        if (c.pid != pid || c.done) continue;
        c.done = true;
        c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : CLI_FAILED;
        --running;
      }
    }
  }
  import_setstatus(nullptr);

  int status = CLI_OK;
  size_t failed = 0;
  for (const Item& item : items) {
    if (item.status == CLI_OK) continue;
    ++failed;
    status = std::max(status, item.status);
  }
  // The summary comes with -j: without it the report stays the plain list of the jobs.
  if (jobsgiven && n > 1) {
    std::printf("Imported %zu of %zu files", n - failed, n);
    std::printf(failed ? "; %zu failed:\n" : "\n", failed);
    for (const Item& item : items)
      if (item.status != CLI_OK) std::printf("  %s: %s\n", item.input.c_str(), item.reason.c_str());
    std::fflush(stdout);
  }
  return status;
}
