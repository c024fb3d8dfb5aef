// "-makepatch": the patch-information file, the comparison of each listed archive with its base
// file, partial image packs for changed images, and the BIGF archives the patch is made of.
#include "braxel/cli/patch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "braxel/archive/compress.h"
#include "braxel/archive/pack.h"
#include "braxel/cli/console/console.h"
#include "braxel/image/shpi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A modified archive smaller than this is not compared.
constexpr std::int64_t kMinArchive = 100;
constexpr unsigned kFirstArchiveCounter = 0x1000;
constexpr const char* kMessageEntry = "#README.TXT";
constexpr int kBigfHeader = 16;
constexpr int kBigfEntryFixed = 9;  // offset, size, terminating zero
constexpr std::int64_t kCopyBlock = std::int64_t{1} << 20;

std::int64_t round4(std::int64_t n) {
  return (n + 3) & ~std::int64_t{3};
}

void put_be32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One item of an archive being built: the name it is stored under and the temporary file that
// holds its data.
struct Item {
  std::string name;
  std::string temp;
};

void write_or_fail(ConsoleFile* out, const std::string& temp, const void* data, std::int64_t n,
                   const std::string& shown) {
  if (n > 0 && console.write(out, data, n) != n) {
    console.close(out);
    console.remove(temp.c_str());
    console.fatal("write error while writing '%s' (disk full?)", shown.c_str());
  }
}

// Writes data to a new temporary file. Until it is copied into its archive (and deleted), a fatal
// error removes it with every other temporary of the run.
void write_temp(const std::string& temp, const Bytes& data) {
  ConsoleFile* f = console.open(temp.c_str(), 1);
  if (f == nullptr) console.fatal("couldn't open '%s' for writing", temp.c_str());
  console_discard_on_fatal(temp);
  write_or_fail(f, temp, data.data(), static_cast<std::int64_t>(data.size()), temp);
  console.close(f);
}

void remove_temp(const std::string& temp) {
  console.remove(temp.c_str());
  console_keep(temp);
}

// A BIGF archive of the items' temporary files (each deleted once copied) and, last, the message.
// Directory sizes are the files' sizes rounded up to 4, as the data is padded; the message is
// stored with its exact length. Written under a temporary name and renamed into place.
void build_patch_archive(const std::string& output, const std::vector<Item>& items,
                         const std::string* message, bool keep_items = false) {
  std::vector<std::int64_t> sizes;
  for (const Item& item : items) {
    ConsoleFile* f = console.open(item.temp.c_str(), 0);
    if (f == nullptr) console.fatal("couldn't open temporary file '%s'", item.temp.c_str());
    sizes.push_back(round4(console.size(f)));
    console.close(f);
  }
  std::vector<std::string> names;
  for (const Item& item : items) names.push_back(item.name);
  if (message != nullptr) {
    names.push_back(kMessageEntry);
    sizes.push_back(static_cast<std::int64_t>(message->size()));
  }
  std::int64_t header = kBigfHeader;
  for (const std::string& n : names) header += kBigfEntryFixed + static_cast<std::int64_t>(n.size());
  header = round4(header);
  std::int64_t total = header;
  for (const std::int64_t s : sizes) total += s;
  if (total > INT32_MAX) console.fatal("'%s' would be too large for a BIGF archive", output.c_str());

  console.print("creating patch file '%s' (%ld entries)\n", output.c_str(), static_cast<long>(names.size()));
  const std::string temp = output + ".~braxel";
  ConsoleFile* out = console_is_folder(output.c_str()) ? nullptr : console.open(temp.c_str(), 1);
  if (out == nullptr) console.fatal("couldn't open '%s' for writing", output.c_str());
  console_discard_on_fatal(temp);
  Bytes head = {'B', 'I', 'G', 'F'};
  put_be32(head, static_cast<std::uint32_t>(total));
  put_be32(head, static_cast<std::uint32_t>(names.size()));
  put_be32(head, static_cast<std::uint32_t>(header));
  std::int64_t at = header;
  for (std::size_t i = 0; i < names.size(); ++i) {
    put_be32(head, static_cast<std::uint32_t>(at));
    put_be32(head, static_cast<std::uint32_t>(sizes[i]));
    head.insert(head.end(), names[i].begin(), names[i].end());
    head.push_back(0);
    at += sizes[i];
  }
  head.resize(static_cast<std::size_t>(header), 0);
  write_or_fail(out, temp, head.data(), static_cast<std::int64_t>(head.size()), output);

  Bytes block(static_cast<std::size_t>(kCopyBlock));
  for (std::size_t i = 0; i < items.size(); ++i) {
    ConsoleFile* in = console.open(items[i].temp.c_str(), 0);
    if (in == nullptr) console.fatal("couldn't open temporary file '%s'", items[i].temp.c_str());
    std::int64_t copied = 0;
    for (;;) {
      const std::int64_t got = console.read(in, block.data(), kCopyBlock);
      if (got <= 0) break;
      write_or_fail(out, temp, block.data(), got, output);
      copied += got;
    }
    console.close(in);
    static const std::uint8_t kZero[4] = {};
    write_or_fail(out, temp, kZero, sizes[i] - copied, output);
  }
  if (message != nullptr)
    write_or_fail(out, temp, message->data(), static_cast<std::int64_t>(message->size()), output);
  const bool flushed = console.flush(out);
  console.close(out);
  if (!flushed || !console.replace(temp.c_str(), output.c_str()))
    console.fatal("couldn't write '%s'", output.c_str());
  console_keep(temp);
  // The items are deleted only once the archive holding them is in place: until then a failure
  // must be able to leave everything as it was.
  if (!keep_items)
    for (const Item& item : items) remove_temp(item.temp);
  console.print("patch file created successfully\n");
}

bool begins_with(const Bytes& data, const char* magic) {
  const std::size_t n = std::strlen(magic);
  return data.size() >= n && std::memcmp(data.data(), magic, n) == 0;
}

// Whether two blocks hold the same contents. A block's stored size runs to the next block, so the
// same block is followed by up to 3 zero bytes of padding in one pack and by none where it is the
// last: those bytes are not part of it.
bool same_block(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) {
  const std::size_t common = std::min(a_size, b_size);
  if (std::memcmp(a, b, common) != 0) return false;
  const std::uint8_t* rest = a_size > common ? a + common : b + common;
  const std::size_t extra = std::max(a_size, b_size) - common;
  if (extra > 3) return false;
  return std::all_of(rest, rest + extra, [](std::uint8_t c) { return c == 0; });
}

// The blocks of the modified image pack that the base pack lacks or holds otherwise, behind the
// modified pack's header with its size and count updated. False when either does not scan.
bool partial_image_pack(const Bytes& modified, const Bytes& base, const std::string& shown, Bytes* out) {
  ShpiDirectory mod_dir, base_dir;
  ShpiError error;
  if (shpi_scan(modified.data(), modified.size(), &mod_dir, &error) != ShpiStatus::kOk ||
      shpi_scan(base.data(), base.size(), &base_dir, &error) != ShpiStatus::kOk)
    return false;
  const auto area_of = [](const ShpiDirectory& d) {
    const auto it =
        std::find_if(d.entries.begin(), d.entries.end(), [](const ShpiEntry& e) { return e.pseudo; });
    return it == d.entries.end() ? nullptr : &*it;
  };
  // The area before the first block has no directory slot, so a partial pack has no place for it.
  const ShpiEntry* mod_area = area_of(mod_dir);
  const ShpiEntry* base_area = area_of(base_dir);
  if ((mod_area != nullptr || base_area != nullptr) &&
      (mod_area == nullptr || base_area == nullptr || mod_area->size != base_area->size ||
       std::memcmp(modified.data() + mod_area->offset, base.data() + base_area->offset,
                   static_cast<std::size_t>(mod_area->size)) != 0))
    console.print("WARNING: the '----' area of '%s' changed; the patch does not carry it\n", shown.c_str());
  std::vector<const ShpiEntry*> changed;
  for (const ShpiEntry& e : mod_dir.entries) {
    if (e.pseudo) continue;
    const auto same = std::find_if(base_dir.entries.begin(), base_dir.entries.end(), [&](const ShpiEntry& b) {
      return !b.pseudo && pack_name_compare(b.name, e.name) == 0;
    });
    const bool equal = same != base_dir.entries.end() &&
                       same_block(base.data() + same->offset, static_cast<std::size_t>(same->size),
                                  modified.data() + e.offset, static_cast<std::size_t>(e.size));
    if (!equal) changed.push_back(&e);
  }
  out->assign(modified.begin(), modified.begin() + kShpiHeaderSize);
  std::int64_t at = kShpiHeaderSize + kShpiDirEntrySize * static_cast<std::int64_t>(changed.size());
  for (const ShpiEntry* e : changed) {
    std::uint8_t slot[kShpiDirEntrySize] = {};
    std::memcpy(slot, e->name, std::min<std::size_t>(std::strlen(e->name), 4));
    put_le32(slot + 4, static_cast<std::uint32_t>(at));
    out->insert(out->end(), slot, slot + kShpiDirEntrySize);
    at += e->size;
  }
  for (const ShpiEntry* e : changed)
    out->insert(out->end(), modified.begin() + e->offset, modified.begin() + e->offset + e->size);
  put_le32(out->data() + 4, static_cast<std::uint32_t>(out->size()));
  put_le32(out->data() + 8, static_cast<std::uint32_t>(changed.size()));
  return true;
}

Bytes read_entry(PackEntry* e, bool* ok) {
  std::int64_t size = 0;
  std::uint8_t* data = pack_read_whole(e, &size);
  *ok = data != nullptr;
  Bytes out;
  if (data != nullptr) out.assign(data, data + size);
  console.release(data);
  pack_close(e, 0);
  return out;
}

// The temporary file of an entry is named after the entry; a name that is no plain file name of
// this folder (a path, control characters) gives its temporary file a neutral name instead, since
// only the name stored in the archive needs to be the entry's.
std::string inner_temp_name(const char* entry, unsigned counter) {
  const bool plain = unpack_refusal(entry) == nullptr && std::strpbrk(entry, "/\\") == nullptr;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "#%.4x.tmp", counter & 0xFFFF);
  return std::string(plain ? entry : "entry") + suffix;
}

}  // namespace

PatchBuilder::PatchBuilder(std::string work_folder) : folder_(std::move(work_folder)) {}

std::string PatchBuilder::temp_path(const std::string& name) const {
  return folder_.empty() ? name : folder_ + "/" + name;
}

PatchComparison PatchBuilder::compare(const std::string& name, const std::string& modified,
                                      const std::string& base) {
  PatchComparison result;
  result.name = name;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "#%.4X.tmp", archive_counter_++ & 0xFFFF);
  // In a work folder of its own, the temporary's name needs no part of the archive's (which may
  // lead into folders).
  const std::string temp = temp_path((folder_.empty() ? name : std::string("archive")) + suffix);
  console.print("scanning original file '%s'\n", modified.c_str());
  ConsoleFile* f = console.open(modified.c_str(), 0);
  if (f == nullptr) return skip(result, "Couldn't open '%s'\n", modified);
  std::uint8_t head[4] = {};
  const std::int64_t size = console.size(f);
  const std::int64_t got = console.read(f, head, 4);
  console.close(f);
  if (size < kMinArchive) return skip(result, "too small, ignored\n", modified);
  const bool known = (got >= 4 && std::memcmp(head, "BIGF", 4) == 0) ||
                     (got >= 2 && head[1] == 0xFB && (head[0] == 0xC0 || head[0] == kStreamLz77));
  if (!known) return skip(result, "not BIGF or C0FB pack file or compressed file, ignored\n", modified);

  PackEntry* mod_root = pack_root(modified.c_str());
  PackEntry* base_root = pack_root(base.c_str());
  if (mod_root == nullptr || base_root == nullptr)
    skip(result, "Couldn't load '%s'\n", mod_root == nullptr ? modified : base);
  else
    compare_roots(mod_root, base_root, temp, &result);
  pack_release(mod_root);
  pack_release(base_root);
  return result;
}

PatchComparison& PatchBuilder::skip(PatchComparison& result, const char* format, const std::string& path) {
  console.print(format, path.c_str());
  char note[4096];
  std::snprintf(note, sizeof note, format, path.c_str());
  result.note = note;
  while (!result.note.empty() && result.note.back() == '\n') result.note.pop_back();
  failed_ = true;
  return result;
}

void PatchBuilder::compare_roots(PackEntry* mod_root, PackEntry* base_root, const std::string& temp,
                                 PatchComparison* result) {
  const std::string& name = result->name;
  PackEntry* mod_dir = pack_scan(mod_root, 0);
  if (mod_dir == nullptr) {
    skip(*result, "Couldn't load directory '%s'\n", mod_root->name);
    return;
  }
  PackEntry* base_dir = pack_scan(base_root, 0);
  if (base_dir == nullptr) {
    skip(*result, "Couldn't load directory '%s'\n", base_root->name);
    return;
  }
  std::vector<Item> items;
  const auto temps = [&items] {
    std::vector<std::string> out;
    for (const Item& item : items) out.push_back(item.temp);
    return out;
  };
  const int entries = pack_count(mod_dir);
  int index = 0;
  for (PackEntry* e = mod_dir + 1; e->name[0] != '\0'; ++e, ++index) {
    if (on_entry && !on_entry(index, entries)) {
      abandon(temps(), result);
      result->cancelled = true;
      return;
    }
    bool ok = false;
    const Bytes data = read_entry(e, &ok);
    if (!ok) return abandon(temps(), result);
    Bytes kept = data;
    int kind = kPatchNewEntry;
    if (PackEntry* b = pack_find(base_dir, e->name)) {
      const Bytes old = read_entry(b, &ok);
      if (!ok) return abandon(temps(), result);
      if (old == data) continue;
      kind = kPatchChangedEntry;
      if (begins_with(data, "SHP") && begins_with(old, "SHP")) {
        if (partial_image_pack(data, old, name + "\\" + e->name, &kept))
          kind = kPatchChangedImages;
        else
          kept = data;
      } else if (begins_with(data, "SHP")) {
        console.fatal("SHPI-file mismatch %s and %s", e->name, b->name);
      }
    }
    Item item{e->name, temp_path(inner_temp_name(e->name, inner_counter_++))};
    write_temp(item.temp, kept);
    console.print("'%s' size %ld added\n", (name + "\\" + e->name).c_str(), static_cast<long>(kept.size()));
    items.push_back(item);
    result->differences.push_back(PatchDifference{e->name, static_cast<long>(kept.size()), kind});
  }
  if (!items.empty()) {
    build_patch_archive(temp, items, nullptr);
    console_discard_on_fatal(temp);
    result->temp = temp;
  }
}

// A damaged entry (its reason already printed) skips the whole archive.
void PatchBuilder::abandon(const std::vector<std::string>& temps, PatchComparison* result) {
  for (const std::string& temp : temps) remove_temp(temp);
  result->differences.clear();
  failed_ = true;
}

void PatchBuilder::write(const std::string& output, const std::vector<PatchComparison>& archives,
                         const std::string& message, bool keep_temps) {
  std::vector<Item> items;
  for (const PatchComparison& a : archives)
    if (!a.temp.empty()) items.push_back(Item{a.name, a.temp});
  if (!items.empty()) build_patch_archive(output, items, &message, keep_temps);
}

void PatchBuilder::discard(std::vector<PatchComparison>* archives) {
  for (PatchComparison& a : *archives)
    if (!a.temp.empty()) {
      remove_temp(a.temp);
      a.temp.clear();
    }
}

bool parse_patch_info(const std::string& text, PatchInfo* info) {
  int markers = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string::npos) pos = text.size();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (markers < 2 && pack_name_compare(line.c_str(), "!message") == 0) {
      ++markers;
      continue;
    }
    if (markers == 1) info->message += line;
    if (markers == 2) info->archives.push_back(line);
  }
  return markers == 2;
}

int make_patch(char* const* ops) {
  ConsoleFile* f = console.open(ops[0], 0);
  if (f == nullptr) console.fatal("couldn't open patch-infofile '%s'", ops[0]);
  std::string text(static_cast<std::size_t>(console.size(f)), '\0');
  text.resize(static_cast<std::size_t>(console.read(f, text.data(), static_cast<std::int64_t>(text.size()))));
  console.close(f);
  PatchInfo info;
  if (!parse_patch_info(text, &info)) console.fatal("patch-infofile syntax error");

  PatchBuilder builder;
  std::vector<PatchComparison> archives;
  for (const std::string& name : info.archives) {
    PatchComparison found = builder.compare(name, "./" + name, std::string(ops[2]) + name);
    if (found.differences.empty()) {
      console.print("no differences found\n");
    } else {
      console.print("%ld different files/images\n", static_cast<long>(found.differences.size()));
      archives.push_back(std::move(found));
    }
  }
  builder.write(ops[1], archives, info.message, false);
  return builder.failed() ? kExitFailure : kExitOk;
}
