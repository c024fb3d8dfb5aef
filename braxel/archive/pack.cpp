// Pack archives: scanning a container into a directory block, nested pack paths and the read
// cursors that hand out an entry's readable (decompressed) bytes. The per-layout directory
// readers are in pack_formats.cpp.
#include "braxel/archive/pack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "braxel/archive/compress.h"
#include "braxel/archive/pack_formats.h"
#include "braxel/cli/console/console.h"

namespace {

ImagePackReader g_shpi_reader = nullptr;
ImagePackReader g_orip_reader = nullptr;

// Full paths of the files behind root records: the record's own field holds only 127 characters
// and the cursor chain reopens the file by name.
std::unordered_map<const PackEntry*, std::string>& root_paths() {
  // Allocated once and never freed, so the map outlives every static destructor; keys are root
  // records from pack_root, replaced in pack_move_root and erased in release_tree.
  static auto* paths = new std::unordered_map<const PackEntry*, std::string>();
  return *paths;
}

// Direct cursors of one chain share the outermost file; it closes with the last of them.
std::unordered_map<ConsoleFile*, int>& file_users() {
  // Counts users per shared file: open_root_cursor sets 1 for a direct root cursor, and each
  // direct child cursor adds 1.
  static auto* users = new std::unordered_map<ConsoleFile*, int>();
  return *users;
}

// Gives back one user of file and closes the file when the count reaches zero; a file missing from
// the map is closed at once. Example: a root and one direct child give a count of 2; closing the
// child leaves 1, and closing the root then closes the file.
void release_file(ConsoleFile* file) {
  auto& users = file_users();
  auto it = users.find(file);
  if (it == users.end() || --it->second == 0) {
    if (it != users.end()) users.erase(it);
    console.close(file);
  }
}

// Copies from into a fixed field, cutting it to capacity - 1 characters and always ending it with
// a NUL; a root path longer than a field is kept whole only in root_paths.
void copy_text(char* to, std::size_t capacity, const char* from) {
  std::snprintf(to, capacity, "%s", from);
}

PackEntry* new_block(std::size_t records) {
  if (records > std::numeric_limits<std::size_t>::max() / sizeof(PackEntry))
    console.fatal("directory of %zu entries does not fit in memory", records);
  return static_cast<PackEntry*>(console.allocate(records * sizeof(PackEntry)));
}

// Where a message names a record: the file path of a root, else its entry name.
const char* shown_name(const PackEntry* entry) {
  // Only a root record can have a full path in root_paths; record 0 of a scanned block has a
  // parent and shows its possibly cut name.
  if (entry->parent == nullptr) {
    auto it = root_paths().find(entry);
    if (it != root_paths().end()) return it->second.c_str();
  }
  return entry->name;
}

int depth_of(const PackEntry* entry) {
  int depth = 0;
  for (const PackEntry* p = entry; p != nullptr; p = p->parent) ++depth;
  return depth;
}

// Decompresses the console block data (stored bytes) into cursor memory; releases data.
bool decompress_into(EntryCursor* cursor, PackEntry* entry, std::uint8_t* data, std::int32_t size) {
  DecodeStatus status = DecodeStatus::kOk;
  std::int32_t length = size;
  // length goes in as the stored size and comes out as the decompressed size, which becomes the
  // cursor's readable size; on success the cursor reads from memory, never from a file.
  std::uint8_t* plain = stream_decompress(data, &length, 1, &status);
  if (plain == nullptr) {
    console.release(data);
    console.print("'%s': compressed data is corrupt (%s)\n", console_printable(shown_name(entry)).c_str(),
                  decode_status_text(status));
    return false;
  }
  cursor->memory = plain;
  cursor->size = length;
  entry->compressed = 1;
  return true;
}

// A compressed stream of at most kMaxStreamSize bytes never needs more input than this; a larger
// file that starts like one is read only up to here and then fails as corrupt.
constexpr std::int64_t kMaxStreamInput = 2 * kMaxStreamSize + 4096;

// A root's data either stays in its file (direct cursor) or, when the file starts with a
// compressed stream header, is decompressed whole into memory and the file is closed at once.
bool open_root_cursor(PackEntry* entry, EntryCursor* cursor) {
  const char* path = shown_name(entry);
  ConsoleFile* file = console.open(path, 0);
  if (file == nullptr) {
    console.print("couldn't open '%s' for reading\n", path);
    return false;
  }
  const std::int64_t size = console.size(file);
  std::uint8_t head[kStreamHeaderSize] = {};
  // A file shorter than kStreamHeaderSize gives got below it, and stream_is_compressed is told how
  // many bytes are real.
  const std::int64_t got = console.read(file, head, kStreamHeaderSize);
  if (stream_is_compressed(head, got, nullptr)) {
    const std::int64_t take = std::min(size, kMaxStreamInput);
    auto* data = static_cast<std::uint8_t*>(console.allocate(static_cast<std::size_t>(take)));
    // The header read moved the file position, so the whole stream is read again from byte 0.
    console.seek(file, 0, kSeekFromStart);
    const std::int64_t read = console.read(file, data, take);
    console.close(file);
    if (read != take) {
      console.release(data);
      console.print("couldn't read '%s'\n", path);
      return false;
    }
    return decompress_into(cursor, entry, data, static_cast<std::int32_t>(take));
  }
  // The header read leaves the position past byte 0; this does no harm because pack_read seeks
  // before every read.
  cursor->direct = 1;
  cursor->file = file;
  file_users()[file] = 1;
  cursor->base = 0;
  cursor->size = size;
  return true;
}

// Opens the parent's cursor first, recursively up to the root, then takes the entry's stored bytes
// from the parent's readable data.
bool open_child_cursor(PackEntry* entry, EntryCursor* cursor) {
  PackEntry* parent = entry->parent;
  if (!pack_open_cursor(parent)) return false;
  const EntryCursor* outer = parent->cursor;
  // Scanning checked this already; a record changed by hand must not read outside its parent.
  if (entry->offset < 0 || entry->size < 0 ||
      static_cast<std::int64_t>(entry->offset) + entry->size > outer->size) {
    console.print("'%s' lies outside its pack\n", entry->name);
    return false;
  }
  const auto stored = static_cast<std::size_t>(entry->size);
  if (outer->direct) {
    // A direct parent's base is already an offset into the outermost file, so offsets add up:
    // parent base 100 and entry offset 40 give base 140.
    const std::int64_t base = outer->base + entry->offset;
    std::uint8_t head[kStreamHeaderSize] = {};
    console.seek(outer->file, base, kSeekFromStart);
    const std::int64_t got =
        console.read(outer->file, head, std::min<std::int64_t>(entry->size, kStreamHeaderSize));
    if (stream_is_compressed(head, got, nullptr)) {
      auto* data = static_cast<std::uint8_t*>(console.allocate(stored));
      console.seek(outer->file, base, kSeekFromStart);
      if (console.read(outer->file, data, entry->size) != entry->size) {
        console.release(data);
        console.print("couldn't read '%s'\n", entry->name);
        return false;
      }
      // A compressed entry gets its own memory; the file is not shared with it and its user count
      // stays as it was.
      return decompress_into(cursor, entry, data, entry->size);
    }
    cursor->direct = 1;
    cursor->file = outer->file;
    // An uncompressed entry of a direct parent is read from the same file, so the file gains one
    // user and stays open when the parent's cursor closes.
    ++file_users()[outer->file];
    cursor->base = base;
    cursor->size = entry->size;
    return true;
  }
  auto* data = static_cast<std::uint8_t*>(console.allocate(stored));
  // Even an uncompressed entry of a memory parent gets its own copy, so the child's cursor stays
  // valid after the parent's cursor and memory are released, as pack_open does after each scan.
  std::memcpy(data, outer->memory + entry->offset, stored);
  if (stream_is_compressed(data, entry->size, nullptr))
    return decompress_into(cursor, entry, data, entry->size);
  cursor->memory = data;
  cursor->size = entry->size;
  return true;
}

// Frees a block and every block scanned below it: each record, record 0 included, loses its child
// block and its cursor before the block memory itself is released.
void release_tree(PackEntry* block) {
  for (PackEntry* r = block;; ++r) {
    if (r != block && r->name[0] == '\0') break;
    if (r->first_child != nullptr) release_tree(r->first_child);
    r->first_child = nullptr;
    pack_close(r, 0);
  }
  // Only a root block's record 0 has no parent, so only roots drop their root_paths entry, and
  // they do so before the key's memory is released.
  if (block->parent == nullptr) root_paths().erase(block);
  console.release(block);
}

// Tells a QPP pack by name: the last four characters must be .qpp or .ppv in any case, as in
// DATA.QPP; a name of four characters or fewer, such as .qpp itself, never matches.
bool name_is_qpp(const char* name) {
  const std::size_t n = std::strlen(name);
  if (n <= 4) return false;
  return pack_name_compare(name + n - 4, ".qpp") == 0 || pack_name_compare(name + n - 4, ".ppv") == 0;
}

}  // namespace

void pack_set_image_readers(ImagePackReader shpi, ImagePackReader orip) {
  g_shpi_reader = shpi;
  g_orip_reader = orip;
}

// Folds only ASCII A-Z to lower case and compares bytes as unsigned; the result is the difference
// of the first differing folded bytes, so "Abc" against "abd" gives 'c' - 'd' = -1, and 0 means
// equal names.
int pack_name_compare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int x = static_cast<unsigned char>(*a);
    int y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y || x == 0) return x - y;
  }
}

// The file is opened only to learn its size; cursors reopen it later by the path kept in
// root_paths.
PackEntry* pack_root(const char* path) {
  ConsoleFile* file = console.open(path, 0);
  if (file == nullptr) return nullptr;
  const std::int64_t size = console.size(file);
  console.close(file);
  if (size > std::numeric_limits<std::int32_t>::max()) {
    console.print("'%s' is too large for a pack (%lld bytes)\n", path, static_cast<long long>(size));
    return nullptr;
  }
  // Two records: the root itself as record 0, followed by the record that ends the block.
  PackEntry* block = new_block(2);
  copy_text(block->container, sizeof block->container, path);
  copy_text(block->name, sizeof block->name, path);
  copy_text(block->type, sizeof block->type, "----");
  block->alloc_kind = 1;
  block->home = block;
  block->size = static_cast<std::int32_t>(size);
  block->width = block->height = -1;
  // The full path is kept here because the name and container fields may cut it.
  root_paths()[block] = path;
  return block;
}

namespace {

// Names the pack of every record below container again, as pack_scan names them.
void rename_block(PackEntry* container) {
  // Record 0 of the child block copies the container's names, as pack_scan wrote them; each
  // entry's container field gets the pack path, and nested blocks are renamed in turn, giving for
  // example new.big\inner.big to the entries of inner.big.
  PackEntry* block = container->first_child;
  if (block == nullptr) return;
  copy_text(block->container, sizeof block->container, container->container);
  copy_text(block->name, sizeof block->name, container->name);
  const std::string where = container->parent == nullptr
                                ? std::string(shown_name(container))
                                : std::string(container->container) + "\\" + container->name;
  for (PackEntry* e = block + 1; e->name[0] != '\0'; ++e) {
    copy_text(e->container, sizeof e->container, where.c_str());
    if (e->first_child != nullptr) rename_block(e);
  }
}

}  // namespace

// root_paths is updated before rename_block runs, because rename_block reads the new path through
// shown_name.
void pack_move_root(PackEntry* root, const char* path) {
  copy_text(root->container, sizeof root->container, path);
  copy_text(root->name, sizeof root->name, path);
  root_paths()[root] = path;
  rename_block(root);
}

// Opening is idempotent: an existing cursor is kept along with its position. A failed open leaves
// entry->cursor null, so a later call tries again.
int pack_open_cursor(PackEntry* entry) {
  if (entry == nullptr) console.fatal("openlist() zero list");
  if (entry->cursor != nullptr) return 1;
  auto* cursor = static_cast<EntryCursor*>(console.allocate(sizeof(EntryCursor)));
  const bool ok =
      entry->parent == nullptr ? open_root_cursor(entry, cursor) : open_child_cursor(entry, cursor);
  if (!ok) {
    console.release(cursor);
    return 0;
  }
  entry->cursor = cursor;
  return 1;
}

std::int64_t pack_read(PackEntry* entry, void* buffer, std::int64_t count) {
  if (count < 0) console.fatal("lenght<0");
  if (!pack_open_cursor(entry)) return 0;
  EntryCursor* c = entry->cursor;
  // pack_seek can set pos beyond the size; only a read from there stops the program.
  if (c->pos > c->size) console.fatal("seek out of file size");
  // Clamps to what remains: size 100, pos 90 and count 50 read 10 bytes; at the end 0 is returned
  // without touching the file.
  count = std::min(count, c->size - c->pos);
  if (count == 0) return 0;
  std::int64_t got;
  if (c->direct) {
    // Several direct cursors share one file handle and move its position, so every read first
    // seeks to this cursor's own place.
    console.seek(c->file, c->base + c->pos, kSeekFromStart);
    got = console.read(c->file, buffer, count);
  } else {
    std::memcpy(buffer, c->memory + c->pos, static_cast<std::size_t>(count));
    got = count;
  }
  // pos advances by what was actually read, which for a direct read may be less than count.
  c->pos += got;
  return got;
}

void pack_seek(PackEntry* entry, std::int64_t position, int mode) {
  if (mode == 0 && position < 0) console.fatal("seeklist SEEK_SET<0");
  if (mode != 0 && mode != 1) console.fatal("illegal seek mode");
  if (!pack_open_cursor(entry)) return;
  EntryCursor* c = entry->cursor;
  // Relative moves clamp at 0: pos 10 moved by -25 gives 0. There is no upper clamp.
  c->pos = mode == 0 ? position : std::max<std::int64_t>(0, c->pos + position);
}

std::int64_t pack_readable_size(PackEntry* entry) {
  if (!pack_open_cursor(entry)) return -1;
  return entry->cursor->size;
}

// Reads from 0 whatever the cursor's position was, and leaves it at the end; an empty entry gives
// a zero-size block with *size 0.
std::uint8_t* pack_read_whole(PackEntry* entry, std::int64_t* size) {
  const std::int64_t length = pack_readable_size(entry);
  if (length < 0) return nullptr;
  auto* data = static_cast<std::uint8_t*>(console.allocate(static_cast<std::size_t>(length)));
  pack_seek(entry, 0, 0);
  if (pack_read(entry, data, length) != length) {
    console.release(data);
    console.print("couldn't read '%s'\n", shown_name(entry));
    return nullptr;
  }
  *size = length;
  return data;
}

// With whole_chain 0 only entry's cursor closes; with 1 the cursors of all its ancestors up to the
// root close too. A shared file closes only when its last direct user is gone.
void pack_close(PackEntry* entry, int whole_chain) {
  for (PackEntry* e = entry; e != nullptr; e = whole_chain ? e->parent : nullptr) {
    if (EntryCursor* c = e->cursor) {
      if (c->file != nullptr) release_file(c->file);
      console.release(c->memory);
      console.release(c);
      e->cursor = nullptr;
    }
  }
}

PackEntry* pack_scan(PackEntry* container, int flags) {
  // A root counts as depth 1, so the 33rd nesting level is refused before any data is read.
  if (depth_of(container) > kMaxPackDepth) {
    console.print("'%s': packs nested deeper than %d levels\n", container->name, kMaxPackDepth);
    return nullptr;
  }
  if (!pack_open_cursor(container)) return nullptr;
  // Scanning again replaces the earlier block.
  if (container->first_child != nullptr) {
    release_tree(container->first_child);
    container->first_child = nullptr;
  }
  const std::int64_t readable = container->cursor->size;
  std::uint8_t head[kPackProbeBytes] = {};
  pack_seek(container, 0, 0);
  // A container shorter than kPackProbeBytes fills only n bytes; the rest of head stays zero, and
  // each magic test checks n first.
  const std::int64_t n = pack_read(container, head, kPackProbeBytes);
  const PackSource source{container, readable, shown_name(container), (flags & kScanSalvage) != 0};

  std::vector<PackEntry> entries;
  bool ok = false;
  bool keep_order = (flags & kScanFileOrder) != 0;
  auto starts = [&](const char* magic) {
    const std::size_t len = std::strlen(magic);
    return n >= static_cast<std::int64_t>(len) && std::memcmp(head, magic, len) == 0;
  };
  // The order of tests matters: fixed magics are tried first, the MAS and FST size rules only
  // after them, and the file name last, so data matching several rules goes to the earliest one.
  if (starts("BIGF")) {
    ok = read_bigf(source, entries);
  } else if (starts("SHP")) {
    if (g_shpi_reader != nullptr)
      ok = g_shpi_reader(container, entries) != 0;
    else
      console.print("'%s' is an image pack; image packs cannot be read in this version\n", source.shown);
  } else if (starts("ORIP")) {
    keep_order = true;
    if (g_orip_reader != nullptr)
      ok = g_orip_reader(container, entries) != 0;
    else
      console.print("'%s' is an ORIP record; ORIP records cannot be read in this version\n", source.shown);
  } else if (n >= 2 && head[0] == 0xC0 && head[1] == 0xFB) {
    ok = read_c0fb(source, entries);
  } else if (starts("SCH") || starts("BNK")) {
    // SCH and BNK data give no block, and no message is printed here.
    ok = false;
  } else if (starts("APUK")) {
    ok = read_apuk(source, entries);
  } else if (n >= 8 && mas_rule(head, readable)) {
    ok = read_mas(source, entries);
  } else if (fst_rule(head, n, readable)) {
    ok = read_fst(source, entries);
  } else if (name_is_qpp(source.shown)) {
    ok = read_qpp(source, entries);
  }
  // Probing and the readers moved the container's position; it is put back at 0 before the result
  // is checked, so later reads start at the beginning either way.
  pack_seek(container, 0, 0);
  if (!ok) return nullptr;

  // stable_sort keeps entries whose names are equal apart from case in file order, so pack_find
  // returns the one stored first.
  if (!keep_order)
    std::stable_sort(entries.begin(), entries.end(), [](const PackEntry& a, const PackEntry& b) {
      return pack_name_compare(a.name, b.name) < 0;
    });

  // Record 0, one record per entry, and a final record that is not written and ends the block.
  PackEntry* block = new_block(entries.size() + 2);
  PackEntry& self = block[0];
  copy_text(self.container, sizeof self.container, container->container);
  copy_text(self.name, sizeof self.name, container->name);
  copy_text(self.type, sizeof self.type, container->type);
  self.alloc_kind = 1;
  self.parent = container;
  self.home = block;
  // readable is the decompressed size and may exceed INT32_MAX, so it is clamped: 3000000000
  // becomes 2147483647.
  self.size =
      static_cast<std::int32_t>(std::min<std::int64_t>(readable, std::numeric_limits<std::int32_t>::max()));
  self.width = self.height = -1;

  // Entries name the path of the pack they sit in.
  std::string where = container->parent == nullptr
                          ? std::string(source.shown)
                          : std::string(container->container) + "\\" + container->name;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PackEntry& e = block[i + 1];
    // The reader's record is copied whole, then the fields the block owns are overwritten, so no
    // pointer a reader left behind survives.
    e = entries[i];
    copy_text(e.container, sizeof e.container, where.c_str());
    if (e.type[0] == '\0') copy_text(e.type, sizeof e.type, "----");
    e.alloc_kind = 0;
    e.parent = container;
    e.first_child = nullptr;
    e.cursor = nullptr;
    e.home = block;
  }
  container->first_child = block;
  return block;
}

// Counts records from 1 up to the first empty name: entries at records 1 to 3 with an empty record
// 4 give 3.
int pack_count(const PackEntry* dir) {
  int n = 0;
  while (dir[n + 1].name[0] != '\0') ++n;
  return n;
}

PackEntry* pack_find(PackEntry* dir, const char* name) {
  for (PackEntry* e = dir + 1; e->name[0] != '\0'; ++e)
    if (pack_name_compare(e->name, name) == 0) return e;
  return nullptr;
}

// Climbs from dir to the root: a block's record 0 points to its container record, whose home is
// the block holding it, and the root record has no parent. Releasing the root's tree frees every
// block of the path, dir included.
void pack_release(PackEntry* dir) {
  if (dir == nullptr) return;
  PackEntry* top = dir;
  while (top->parent != nullptr) top = top->parent->home;
  release_tree(top);
}

PackEntry* pack_open(const char* path, int flags) {
  std::string file = path;
  std::vector<std::string> components;  // innermost last
  PackEntry* root;
  // Drops path components from the end until the rest opens as a file: for a.big/b.big/c.big it
  // tries the whole path, then a.big/b.big, then a.big, leaving components b.big and c.big.
  while ((root = pack_root(file.c_str())) == nullptr) {
    const std::size_t cut = file.find_last_of("\\/");
    if (cut == std::string::npos) console.fatal("couldn't open pack file '%s'\n", path);
    // Empty components from doubled or trailing separators are dropped.
    if (cut + 1 < file.size()) components.insert(components.begin(), file.substr(cut + 1));
    file.resize(cut);
  }
  console.print("pack file '%s' opened\n", file.c_str());
  PackEntry* dir = pack_scan(root, flags);
  if (dir == nullptr) {
    console.print("couldn't scan packfile '%s'\n", file.c_str());
    pack_release(root);
    return nullptr;
  }
  std::string where = file;
  for (const std::string& name : components) {
    PackEntry* entry = pack_find(dir, name.c_str());
    if (entry == nullptr) {
      console.print("couldn't find '%s' inside '%s'\n", name.c_str(), where.c_str());
      pack_release(dir);
      return nullptr;
    }
    PackEntry* inner = pack_scan(entry, flags);
    // The entry's cursor stays open: its readable data (decompressed once) serves every read of
    // the next level. The levels above are no longer needed.
    pack_close(entry->parent, 1);
    if (inner == nullptr) {
      console.print("couldn't scan directory '%s'\n", name.c_str());
      // pack_release climbs to the root, so a failure at any level frees the whole tree from the
      // file down.
      pack_release(dir);
      return nullptr;
    }
    dir = inner;
    where += "\\" + name;
  }
  return dir;
}
