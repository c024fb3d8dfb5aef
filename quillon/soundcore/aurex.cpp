// The file API over the constant table of format modules: dispatch with the "not supported"
// messages, identification, the checks around every exporter, and the nearest representation.
#include "quillon/soundcore/aurex.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "quillon/runtime/gmem.h"

namespace {

// The progress callback installed by AUREX_setprogress, shared by the whole process; while it is
// null, progress reports are dropped.
AUREX_PROGRESSFN g_progress = nullptr;
// The warning callback installed by AUREX_setwarning; while it is null, AUREX_warn prints to
// standard error instead.
AUREX_WARNFN g_warning = nullptr;

// The module of `format` when it has the operation `op`, else null after storing `message`.
template <typename Op>
const AUREX_FORMAT* module(aurex::FormatTable table, int format, Op AUREX_FORMAT::*op, const char* message) {
  // One check covers three cases: a negative format (including the -1 that formatof gives for a
  // null instance), an index past the table, and a module that leaves this operation null. Every
  // caller therefore needs only the null test on the result.
  if (format < 0 || static_cast<size_t>(format) >= table.size() || !(table[format].*op)) {
    AUREX_seterror(message);
    return nullptr;
  }
  return &table[format];
}

// Dispatch on an existing instance goes through the format index that open or create stored in it.
// A null instance maps to -1, which module rejects with the call's own message.
int formatof(const SINSTANCE* inst) {
  return inst ? inst->format : -1;
}

// Candidates in order of preference, per current representation.
using R = int8_t;
constexpr R s16l_int = SREP_S16L_INT, s16b_int = SREP_S16B_INT, s8_int = SREP_S8_INT,
            qvxa_int = SREP_QVXA_INT, pl_blk = SREP_PL_BLK, vag_blk = SREP_VAG_BLK, n64_blk = SREP_N64_BLK,
            s16b_blk = SREP_S16B_BLK, s16l_blk = SREP_S16L_BLK, s8_blk = SREP_S8_BLK,
            qvxa_blk = SREP_QVXA_BLK, u8_int = SREP_U8_INT, cdxa = SREP_CDXA, dvi_int = SREP_DVI_INT,
            layer1 = SREP_LAYER1, layer2 = SREP_LAYER2, layer3 = SREP_LAYER3, ogg = SREP_OGG;
// The current representation's value picks the row, so the rows must stay in the order of the
// SREP_ numbering. Each row starts with the representation itself, then lists the others from
// nearest to farthest. For example, from qvxa_int with an exporter that accepts only s16l_int and
// u8_int, the walk passes every compressed entry and stops at s16l_int, which comes before u8_int.
constexpr R kPreference[SREP_COUNT][SREP_COUNT] = {
    /* s16l_int */ {s16l_int, s16b_int, s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, qvxa_int, qvxa_blk,
                    dvi_int, vag_blk, n64_blk, cdxa, layer1, layer2, layer3, ogg, pl_blk},
    /* s16b_int */
    {s16b_int, s16l_int, s16b_blk, s16l_blk, s8_int, s8_blk, u8_int, qvxa_int, qvxa_blk, dvi_int, vag_blk,
     n64_blk, cdxa, layer1, layer2, layer3, ogg, pl_blk},
    /* s8_int */
    {s8_int, s8_blk, u8_int, s16l_int, s16b_int, s16l_blk, s16b_blk, qvxa_int, qvxa_blk, dvi_int, vag_blk,
     n64_blk, cdxa, layer1, layer2, layer3, ogg, pl_blk},
    /* qvxa_int */
    {qvxa_int, qvxa_blk, cdxa, vag_blk, n64_blk, dvi_int, layer1, layer2, layer3, ogg, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* pl_blk */
    {pl_blk, ogg, layer3, layer2, layer1, dvi_int, qvxa_int, qvxa_blk, cdxa, vag_blk, n64_blk, s16l_int,
     s16b_int, s16l_blk, s16b_blk, s8_int, s8_blk, u8_int},
    /* vag_blk */
    {vag_blk, qvxa_int, qvxa_blk, cdxa, n64_blk, dvi_int, layer1, layer2, ogg, layer3, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* n64_blk */
    {n64_blk, vag_blk, qvxa_int, qvxa_blk, cdxa, dvi_int, layer1, layer2, ogg, layer3, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* s16b_blk */
    {s16b_blk, s16l_blk, s16b_int, s16l_int, s8_int, s8_blk, u8_int, qvxa_int, qvxa_blk, dvi_int, vag_blk,
     n64_blk, cdxa, layer1, layer2, ogg, layer3, pl_blk},
    /* s16l_blk */
    {s16l_blk, s16b_blk, s16l_int, s16b_int, s8_int, s8_blk, u8_int, qvxa_int, qvxa_blk, dvi_int, vag_blk,
     n64_blk, cdxa, layer1, layer2, ogg, layer3, pl_blk},
    /* s8_blk */
    {s8_blk, s8_int, u8_int, s16l_blk, s16b_blk, s16l_int, s16b_int, qvxa_blk, qvxa_int, vag_blk, n64_blk,
     cdxa, dvi_int, layer1, layer2, ogg, layer3, pl_blk},
    /* qvxa_blk */
    {qvxa_blk, qvxa_int, cdxa, vag_blk, n64_blk, dvi_int, s16l_blk, s16b_blk, s16l_int, s16b_int, s8_int,
     s8_blk, u8_int, layer1, layer2, ogg, layer3, pl_blk},
    /* u8_int */
    {u8_int, s8_int, s8_blk, s16l_int, s16b_int, s16l_blk, s16b_blk, qvxa_int, qvxa_blk, dvi_int, vag_blk,
     n64_blk, cdxa, layer1, layer2, ogg, layer3, pl_blk},
    /* cdxa */
    {cdxa, qvxa_int, qvxa_blk, vag_blk, n64_blk, dvi_int, layer1, layer2, ogg, layer3, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* dvi_int */
    {dvi_int, cdxa, qvxa_int, qvxa_blk, vag_blk, n64_blk, layer1, layer2, ogg, layer3, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* layer1 */
    {layer1, layer2, layer3, ogg, cdxa, qvxa_int, qvxa_blk, vag_blk, n64_blk, dvi_int, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* layer2 */
    {layer2, layer3, ogg, layer1, cdxa, qvxa_int, qvxa_blk, vag_blk, n64_blk, dvi_int, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* layer3 */
    {layer3, ogg, layer2, layer1, cdxa, qvxa_int, qvxa_blk, vag_blk, n64_blk, dvi_int, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
    /* ogg */
    {ogg, layer3, layer2, layer1, cdxa, qvxa_int, qvxa_blk, vag_blk, n64_blk, dvi_int, s16l_int, s16b_int,
     s16l_blk, s16b_blk, s8_int, s8_blk, u8_int, pl_blk},
};

// Scans at most `size` entries and stops at the first negative one. A list shorter than its array
// therefore ends with a negative terminator, and a negative `value` is never found.
bool inlist(const int8_t* list, int size, int value) {
  for (int i = 0; i < size && list[i] >= 0; ++i)
    if (list[i] == value) return true;
  return false;
}

}  // namespace

namespace aurex {

// The SABOUT comes from the module and the callers in this file release it with gfree. A null
// result means the format or its about is missing.
SABOUT* about(FormatTable table, int format) {
  const auto* m =
      module(table, format, &AUREX_FORMAT::about, "The file format passed to AUREX_about is not supported.");
  return m ? m->about() : nullptr;
}

// The best score wins, the earliest module on a tie, and a 100 ends the search. Modules whose
// score cannot reach 100 are asked last, and only when their ceiling could still beat the best:
// the answer is the one of asking every module in order.
int identify(FormatTable table, gfile* file) {
  // best stays 0 and index stays -1 until some module scores above 0, so a file no module
  // recognises gives -1.
  int best = 0;
  int index = -1;
  // The first pass asks only modules that can reach 100, in table order. The strict comparison
  // keeps the earlier module on a tie, and the loop condition stops as soon as one scores 100.
  for (size_t i = 0; i < table.size() && best < 100; ++i) {
    if (!table[i].identify || table[i].identifyceiling < 100) continue;
    if (const int score = table[i].identify(file); score > best) {
      best = score;
      index = static_cast<int>(i);
    }
  }
  // The second pass covers the modules with a ceiling under 100. After a 100 in the first pass
  // every one of them is skipped, since its ceiling is then below best.
  for (size_t i = 0; i < table.size(); ++i) {
    const int ceiling = table[i].identifyceiling;
    if (!table[i].identify || ceiling >= 100) continue;
    const auto at = static_cast<int>(i);
    // Skipped when even its ceiling loses: below best, or equal to best while sitting after the
    // current winner, where a tie would keep the winner. With best 75 at index 1, a ceiling-75
    // module at index 0 is still asked; one at index 2 is not.
    if (ceiling < best || (ceiling == best && at > index)) continue;
    // A tie is taken only from a module earlier than the current winner, which gives the same
    // answer as asking every module in table order. For {search75, a75}, the first pass gives a75
    // a 75 at index 1; then search75 also scores 75 at index 0 and takes the win.
    if (const int score = table[i].identify(file);
        score > best || (score == best && score > 0 && at < index)) {
      best = score;
      index = at;
    }
  }
  return index;
}

int open(FormatTable table, gfile* file, SINSTANCE** out, int format) {
  const auto* m =
      module(table, format, &AUREX_FORMAT::open, "The file format passed to AUREX_open is not supported.");
  if (!m) return 0;
  const int result = m->open(out, file);
  // Storing the table index in the new instance is what lets info, read and close find this module
  // again through formatof. A result of 0 or a null instance leaves nothing to stamp.
  if (result > 0 && *out) (*out)->format = format;
  return result;
}

int info(FormatTable table, SINSTANCE* inst, SINFO** out, int element) {
  *out = nullptr;
  const auto* m = module(table, formatof(inst), &AUREX_FORMAT::info,
                         "The file format passed to AUREX_info is not supported.");
  return m ? m->info(inst, out, element) : 0;
}

int read(FormatTable table, SINSTANCE* inst, SINFO* sinfo, int element) {
  const auto* m = module(table, formatof(inst), &AUREX_FORMAT::read,
                         "The file format passed to AUREX_read is not supported.");
  if (!m) return 0;
  // Tested after the module lookup, so an unsupported format reports its own message even when
  // sinfo is also null.
  if (!sinfo) {
    AUREX_seterror("A NULL SINFO structure was passed to AUREX_read.");
    return 0;
  }
  return m->read(inst, sinfo, element);
}

int close(FormatTable table, SINSTANCE* inst) {
  const auto* m = module(table, formatof(inst), &AUREX_FORMAT::close,
                         "The file format passed to AUREX_close is not supported.");
  return m ? m->close(inst) : 0;
}

int create(FormatTable table, gfile* file, SINSTANCE** out, int format) {
  const auto* m = module(table, format, &AUREX_FORMAT::create,
                         "The file format passed to AUREX_create is not supported.");
  if (!m) return 0;
  const int result = m->create(out, file);
  // The same stamping as open, so write and wclose dispatch back to this module.
  if (result > 0 && *out) (*out)->format = format;
  return result;
}

int write(FormatTable table, SINSTANCE* inst, SINFO* sinfo, int element) {
  const int format = formatof(inst);
  const auto* m =
      module(table, format, &AUREX_FORMAT::write, "The file format passed to AUREX_write is not supported.");
  if (!m) return 0;
  // Clamped to SINFO_MAXTIMBRES so a larger numtimbres cannot index past the timbre array. Only
  // timbres below the count are checked.
  const int timbres = sinfo->numtimbres > SINFO_MAXTIMBRES ? SINFO_MAXTIMBRES : sinfo->numtimbres;
  // Every timbre's representation is checked before any playback check, so a representation error
  // is the one reported. The exporter runs only when all timbres pass both checks.
  for (int i = 0; i < timbres; ++i) {
    if (!supportssamplerep(table, format, sinfo->timbres[i].samplerep)) {
      AUREX_seterror("This exporter does not support the sample representation specified.");
      return 0;
    }
  }
  for (int i = 0; i < timbres; ++i)
    if (!checkplayback(table, format, &sinfo->timbres[i])) return 0;
  // A heap copy of the whole SINFO, taken before the exporter runs. If it cannot be allocated, the
  // write is refused without calling the exporter.
  auto* before = static_cast<SINFO*>(galloc(sizeof(SINFO)));
  if (!before) {
    AUREX_seterror("Couldn't allocate memory for testing SINFO.\n");
    return 0;
  }
  std::memcpy(before, sinfo, sizeof(SINFO));
  int result = m->write(inst, sinfo, element);
  // A byte-wise comparison: any change the exporter made to the caller's SINFO turns its result
  // into 0, even though the exporter has already run.
  if (std::memcmp(before, sinfo, sizeof(SINFO)) != 0) {
    AUREX_seterror("INTERNAL ERROR: Source SINFO was modified by exporter.");
    result = 0;
  }
  gfree(before);
  return result;
}

int wclose(FormatTable table, SINSTANCE* inst) {
  const auto* m = module(table, formatof(inst), &AUREX_FORMAT::wclose,
                         "The file format passed to AUREX_wclose is not supported.");
  return m ? m->wclose(inst) : 0;
}

int supportssamplerep(FormatTable table, int format, int samplerep) {
  SABOUT* a = about(table, format);
  if (!a) return 0;
  // A negative representation never counts as supported. sizeof gives the entry count because
  // exportreps holds int8_t values.
  const bool found = samplerep >= 0 && inlist(a->exportreps, sizeof a->exportreps, samplerep);
  gfree(a);
  return found ? 1 : 0;
}

int checkplayback(FormatTable table, int format, const STIMBRE* t) {
  SABOUT* a = about(table, format);
  if (!a) return 0;
  // Copied out so the SABOUT can be freed at once and the early returns below need no cleanup.
  const uint32_t cap = a->caps;
  const uint32_t sp = a->spatial;
  gfree(a);
  const auto bit = [](uint32_t v, int n) { return ((v >> n) & 1u) != 0; };

  // Each group is enforced only when the exporter offers more than one choice in it; with one or
  // none, any value passes. playloc 8, 4 and 16 need caps bits 25, 26 and 27, and any other
  // playloc passes. So with bits 25 and 26 only, 16 fails while 0 passes.
  if (std::popcount(cap & SABOUT_PLAYLOC_MASK) > 1) {
    const bool bad = (t->playloc == 8 && !bit(cap, 25)) || (t->playloc == 4 && !bit(cap, 26)) ||
                     (t->playloc == 16 && !bit(cap, 27));
    if (bad) {
      AUREX_seterror("The specified playloc is not supported by this exporter.");
      return 0;
    }
  }
  // playlocflag 0, 1 and 2 need caps bits 28, 29 and 30. For example, with only bits 29 and 30
  // set, a flag of 0 fails because bit 28 is clear.
  if (std::popcount(cap & SABOUT_PLAYLOCFLAG_MASK) > 1) {
    const bool bad = (t->playlocflag == 1 && !bit(cap, 29)) || (t->playlocflag == 2 && !bit(cap, 30)) ||
                     (t->playlocflag == 0 && !bit(cap, 28));
    if (bad) {
      AUREX_seterror("The specified playlocflag is not supported by this exporter.");
      return 0;
    }
  }
  // The choices are spatial bits 0 to 2 for spatialization 32, 64 and 128, plus caps bit 31 for 0.
  // With bit 31 and spatial 1 there are two choices, so 32 and 0 pass and 64 fails. With spatial 3
  // and no bit 31, a spatialization of 0 fails.
  if (std::popcount(sp & 7u) + (bit(cap, 31) ? 1 : 0) > 1) {
    const bool bad = (t->spatialization == 32 && !bit(sp, 0)) || (t->spatialization == 64 && !bit(sp, 1)) ||
                     (t->spatialization == 128 && !bit(sp, 2)) || (t->spatialization == 0 && !bit(cap, 31));
    if (bad) {
      AUREX_seterror("The specified spatialization is not supported by this exporter.");
      return 0;
    }
  }
  return 1;
}

int closestsamplerepsound(FormatTable table, STIMBRE* t, int format) {
  // The range test guards the row lookup in kPreference. A value outside it falls through to the
  // error, as does a missing module or no accepted candidate, and the timbre is left unchanged.
  if (t->samplerep >= 0 && t->samplerep < SREP_COUNT) {
    SABOUT* a = about(table, format);
    if (a) {
      // The first candidate in preference order that the exporter accepts is written into the
      // timbre. Since each row begins with the current representation, one the exporter already
      // accepts is kept.
      for (const R candidate : kPreference[t->samplerep]) {
        if (inlist(a->exportreps, sizeof a->exportreps, candidate)) {
          t->samplerep = candidate;
          gfree(a);
          return 1;
        }
      }
      gfree(a);
    }
  }
  AUREX_seterror("Couldn't find appropriate samplerep in AUREX_closestsamplerepsound.");
  return 0;
}

}  // namespace aurex

// The AUREX_ calls below bind the same operations to the built-in AUREX_formats table, whose index
// is the format number.
SABOUT* AUREX_about(int format) {
  return aurex::about(AUREX_formats, format);
}
int AUREX_identify(gfile* file) {
  return aurex::identify(AUREX_formats, file);
}
int AUREX_open(gfile* file, SINSTANCE** out, int format) {
  return aurex::open(AUREX_formats, file, out, format);
}
int AUREX_info(SINSTANCE* inst, SINFO** out, int element) {
  return aurex::info(AUREX_formats, inst, out, element);
}
int AUREX_read(SINSTANCE* inst, SINFO* info, int element) {
  return aurex::read(AUREX_formats, inst, info, element);
}
int AUREX_close(SINSTANCE* inst) {
  return aurex::close(AUREX_formats, inst);
}
int AUREX_create(gfile* file, SINSTANCE** out, int format) {
  return aurex::create(AUREX_formats, file, out, format);
}
int AUREX_write(SINSTANCE* inst, SINFO* info, int element) {
  return aurex::write(AUREX_formats, inst, info, element);
}
int AUREX_wclose(SINSTANCE* inst) {
  return aurex::wclose(AUREX_formats, inst);
}
int AUREX_supportssamplerep(int format, int samplerep) {
  return aurex::supportssamplerep(AUREX_formats, format, samplerep);
}
int AUREX_checkplayback(int format, const STIMBRE* timbre) {
  return aurex::checkplayback(AUREX_formats, format, timbre);
}
int AUREX_closestsamplerepsound(STIMBRE* timbre, int format) {
  return aurex::closestsamplerepsound(AUREX_formats, timbre, format);
}

void AUREX_setprogress(AUREX_PROGRESSFN fn) {
  g_progress = fn;
}

void AUREX_progress(int percent) {
  if (g_progress) g_progress(percent);
}

void AUREX_setwarning(AUREX_WARNFN fn) {
  g_warning = fn;
}

void AUREX_warn(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // vsnprintf keeps at most 255 characters plus the terminator, so a longer message is cut short
  // rather than overrunning text.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (g_warning)
    g_warning(text);
  else
    std::fprintf(stderr, "Warning: %s\n", text);
}
