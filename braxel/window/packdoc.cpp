// The window's layer over braxel's libraries: every call holds the library lock and runs guarded,
// so that a bad file gives a message and never ends the window.
#include "braxel/window/packdoc.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "braxel/archive/compress.h"
#include "braxel/archive/pack.h"
#include "braxel/archive/update.h"
#include "braxel/cli/console/console.h"
#include "braxel/image/extract.h"
#include "braxel/image/imagefile.h"
#include "braxel/image/replace.h"
#include "braxel/image/shpi.h"

namespace bxw {

namespace {

// A readable size beyond this is not read whole for a preview.
constexpr std::int64_t kMaxWholeRead = std::int64_t{256} << 20;

// Runs work under the lock with the console guarded. A fresh call is a new "run" of the libraries
// (decompression budget, remembered palette), as each console command is; the pictures of one
// pack are decoded as one run, as "-extract" decodes them.
Outcome run(const std::function<void()>& work, bool fresh = true) {
  // The lock is recursive, so work that calls another locked function of this layer on the same
  // thread does not deadlock. It stays held for the whole guarded call, including the reset of the
  // run state.
  std::lock_guard<std::recursive_mutex> hold(library_lock());
  // Only a fresh run clears the decompression budget and the remembered palette.
  // decode_pack_picture passes false, so its pictures continue the run that load_pack_pictures
  // began.
  if (fresh) {
    stream_reset_expanded();
    shpi_forget_palette();
  }
  Outcome outcome;
  std::string message;
  // console_catch_fatal returns false when work ends in a console fatal error and gives that
  // message. Lines printed along the way go to outcome.log in either case.
  outcome.ok = console_catch_fatal(work, &message, &outcome.log);
  // The reason is set here only on failure. Callers may still fill it from the log after a run
  // that succeeded.
  if (!outcome.ok) outcome.reason = message;
  return outcome;
}

// The last printed line, as the reason for a failure that printed its cause.
std::string last_line(const std::string& log) {
  // Trailing line ends are stripped first, so "a\nb\n\r\n" gives "b". A log without a newline is
  // returned whole, and an empty log gives an empty string.
  std::string text = log;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t cut = text.find_last_of('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// The label comes from head[0] alone, and only once stream_is_compressed accepts the header. That
// call also fills declared; when it refuses, declared keeps the caller's value. Any compressed
// kind other than the LZ77 and Huffman codes is labelled "46FB".
const char* compression_of(const std::uint8_t* head, std::int64_t n, std::int32_t* declared) {
  if (!stream_is_compressed(head, n, declared)) return "none";
  switch (head[0]) {
    case kStreamLz77:
      return "10FB";
    case kStreamHuffman:
      return "30FB";
    default:
      return "46FB";
  }
}

// Every pixel becomes four bytes. For example, a 3×2 image gives 6 pixels and 24 bytes,
// zero-filled first, so a pixel with neither rgb nor index data stays 0,0,0,0.
void to_picture(const ShapeImage& image, Picture* out) {
  out->width = image.width;
  out->height = image.height;
  out->format = image.format;
  out->description = image.description;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  out->rgba.assign(pixels * 4, 0);
  out->has_alpha = image.alpha != nullptr;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* p = &out->rgba[i * 4];
    // Direct colour takes precedence over indexed data when an image has both. Alpha defaults to
    // 255 when no alpha plane exists.
    if (image.rgb != nullptr) {
      std::memcpy(p, image.rgb + i * 3, 3);
      p[3] = image.alpha != nullptr ? image.alpha[i] : 255;
    } else if (image.index != nullptr) {
      // The index byte selects a palette row, and its first three bytes are copied as red, green
      // and blue.
      const std::uint8_t* c = image.palette[image.index[i]];
      std::memcpy(p, c, 3);
      p[3] = image.alpha != nullptr ? image.alpha[i] : 255;
    }
  }
  out->palette.clear();
  // The palette is also kept for a true-colour image whose palette_code is nonzero, not only for
  // indexed pictures.
  if (image.index != nullptr || image.palette_code != 0) {
    // Each row is packed as 0xAARRGGBB from bytes stored R, G, B, A. For example,
    // {0x12,0x34,0x56,0xFF} gives 0xFF123456.
    for (const auto& c : image.palette)
      out->palette.push_back(std::uint32_t{c[3]} << 24 | std::uint32_t{c[0]} << 16 |
                             std::uint32_t{c[1]} << 8 | c[2]);
  }
}

// Each name ends with a NUL. extract then adds one more NUL to end the list, so "a","b" becomes
// "a\0b\0\0".
void add_name(std::string& list, const std::string& name) {
  list += name;
  list.push_back('\0');
}

}  // namespace

std::recursive_mutex& library_lock() {
  // The mutex is allocated and never destroyed, so it can still be locked by code that runs during
  // static destruction, such as a PackFile destructor.
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

void library_init() {
  static std::once_flag once;
  // call_once makes concurrent first calls set up only once. The console is initialised only if
  // nothing else has set console.open already; the patch dialog makes the same check.
  std::call_once(once, [] {
    if (console.open == nullptr) console_init();
    image_pack_install();
  });
}

// The walk collects names from container upward and stops before the record without a parent, so
// the root's own name is never included. The names are then joined outermost first. For example,
// "b" inside "a" gives "file\a\b".
std::string pack_path_of(const std::string& file, const PackEntry* container) {
  std::vector<std::string> names;
  for (const PackEntry* c = container; c != nullptr && c->parent != nullptr; c = c->parent)
    names.push_back(c->name);
  std::string path = file;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "\\" + *it;
  return path;
}

PackFile::~PackFile() {
  // A PackFile that was never opened, or whose open found no root, has nothing to release.
  if (root_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(library_lock());
  pack_release(root_);
}

Outcome PackFile::open(const std::string& path, const std::string& source) {
  // path_ is set before reading, so path() and moved() refer to the target name even when source
  // is what gets read.
  path_ = path;
  Outcome outcome = run([&] {
    root_ = pack_root(source.empty() ? path.c_str() : source.c_str());
    // An early return leaves directory_ null. The null root is reported after run returns, using
    // the printed lines if any.
    if (root_ == nullptr) return;
    directory_ = pack_scan(root_, kScanSalvage);
  });
  if (!outcome.ok) return outcome;
  // The root could not be opened, yet no fatal error occurred. The reason is then the last printed
  // line, or a generic message if nothing was printed.
  if (root_ == nullptr) {
    outcome.ok = false;
    outcome.reason =
        outcome.log.empty() ? "couldn't open '" + path + "' for reading" : last_line(outcome.log);
    return outcome;
  }
  // A damaged pack opens with the entries that could be read; the printed warnings say why.
  if (directory_ == nullptr)
    outcome.reason = outcome.log.empty() ? "not a pack" : last_line(outcome.log);
  else if (!outcome.log.empty())
    outcome.reason = last_line(outcome.log);
  // Scanning leaves read cursors open. Closing them here means the file is not held open until the
  // next call.
  close_cursors();
  return outcome;
}

void PackFile::moved() {
  if (root_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(library_lock());
  pack_move_root(root_, path_.c_str());
}

PackEntry* PackFile::open_nested(PackEntry* entry, Outcome* outcome) {
  PackEntry* block = entry->first_child;
  // A first_child that is already set means the entry was scanned before. Each nested pack is
  // therefore scanned once and its block reused.
  if (block != nullptr) return block;
  *outcome = run([&] {
    block = pack_scan(entry, kScanSalvage);
    // The entry's cursor, opened by the scan, is closed straight away.
    pack_close(entry, 0);
  });
  // run may already have set a reason for a fatal error. Only a silent null result gets "not a
  // pack" or the last printed line.
  if (block == nullptr && outcome->reason.empty())
    outcome->reason = outcome->log.empty() ? "not a pack" : last_line(outcome->log);
  return block;
}

void PackFile::close_cursors() {
  if (root_ == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(library_lock());
  // Every record that holds a cursor; nested blocks keep their directories.
  std::function<void(PackEntry*)> close_block = [&](PackEntry* block) {
    // A block's records are contiguous and end at an empty name. The block's first record is
    // always visited before the end check applies. Recursion skips a child equal to the block
    // itself, which would otherwise loop forever.
    for (PackEntry* r = block;; ++r) {
      if (r != block && r->name[0] == '\0') break;
      if (r->first_child != nullptr && r->first_child != block) close_block(r->first_child);
      pack_close(r, 0);
    }
  };
  // The root's cursor is closed first, then every record of the directory tree, nested blocks
  // included.
  pack_close(root_, 0);
  if (directory_ != nullptr) close_block(directory_);
}

std::vector<Row> rows_of(PackEntry* directory) {
  std::vector<Row> rows;
  // The outcome is dropped, so a fatal error partway through returns the rows gathered up to that
  // point.
  run([&] {
    // The first record of a block is the block itself; its entries follow until a record with an
    // empty name.
    for (PackEntry* e = directory + 1; e->name[0] != '\0'; ++e) {
      Row row;
      row.entry = e;
      row.name = e->name;
      row.type = e->type;
      row.stored = e->size;
      row.position = e->offset;
      row.width = e->width;
      row.height = e->height;
      row.image = (e->kind & kKindImage) != 0 && (e->kind & kKindOrip) == 0;
      std::uint8_t head[kStreamHeaderSize] = {};
      // At most a header's worth of bytes is read. A shorter entry gives fewer bytes, and a
      // zero-size one gives none. Because head is zero-filled, unread bytes read as zero.
      const std::int64_t want = std::min<std::int64_t>(e->size, kStreamHeaderSize);
      std::int64_t got = 0;
      // An entry without a parent has no container to read through, so got stays 0 and it is
      // labelled "none".
      if (want > 0 && e->parent != nullptr) {
        pack_seek(e->parent, e->offset, 0);
        got = pack_read(e->parent, head, want);
      }
      std::int32_t declared = 0;
      row.compression = compression_of(head, got, &declared);
      // For a compressed entry, the size shown is the expanded size its header declares; otherwise
      // it is the stored size.
      row.size = row.compression == std::string("none") ? e->size : declared;
      // The pixel format is read only from uncompressed image entries, because a compressed
      // entry's first byte belongs to the stream header.
      if (row.image && got > 0 && row.compression == std::string("none")) {
        if (const ShpiPixelFormat* format = shpi_lookup_format(head[0])) {
          char text[48];
          // head[0] & 0x7F drops the top bit, so the codes 0x7B and 0xFB both print as "7B". A
          // format without a description prints as "palettised".
          std::snprintf(text, sizeof text, "%02X %s", head[0] & 0x7F,
                        format->description != nullptr ? format->description : "palettised");
          row.pixels = text;
        }
      }
      rows.push_back(row);
    }
  });
  return rows;
}

Outcome read_bytes(PackEntry* entry, std::int64_t limit, std::vector<std::uint8_t>* bytes) {
  // The buffer is emptied before anything else, so every failure path leaves it empty.
  bytes->clear();
  Outcome outcome = run([&] {
    const std::int64_t size = pack_readable_size(entry);
    // A negative size returns without a fatal error and with no bytes. The check after run turns
    // this into a failure only if something was printed.
    if (size < 0) return;
    // The limit caps the read. For example, size 10000 with limit 4096 reads 4096 bytes.
    bytes->resize(static_cast<std::size_t>(std::min(size, limit)));
    pack_seek(entry, 0, 0);
    const std::int64_t got = pack_read(entry, bytes->data(), static_cast<std::int64_t>(bytes->size()));
    // A short read shrinks the buffer to what arrived, and a negative result counts as zero bytes.
    bytes->resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    // Only records inside a container have their cursor closed here; the root's cursor is left to
    // close_cursors.
    if (entry->parent != nullptr) pack_close(entry, 0);
  });
  // A silent failure becomes a failure with the last printed line. An empty entry that printed
  // nothing stays a success with no bytes.
  if (outcome.ok && bytes->empty() && !outcome.log.empty()) {
    outcome.ok = false;
    outcome.reason = last_line(outcome.log);
  }
  return outcome;
}

struct PackPictures {
  ImagePackCache* cache = nullptr;
};

void release_pack_pictures(PackPictures* pack) {
  if (pack == nullptr) return;
  std::lock_guard<std::recursive_mutex> hold(library_lock());
  // The cache belongs to the libraries, so it is released under the lock. This is where a
  // PackPicturesPtr ends.
  image_pack_cache_release(pack->cache);
  delete pack;
}

// The container argument is not used. A new, empty cache is created, and every picture decoded
// through this PackPictures shares it.
PackPicturesPtr load_pack_pictures(PackEntry*, Outcome* outcome) {
  PackPicturesPtr pack(new PackPictures());
  *outcome = run([&] { pack->cache = image_pack_cache_new(); });
  return pack;
}

bool decode_pack_picture(PackPictures& pack, PackEntry* entry, Picture* picture, Outcome* outcome) {
  bool decoded = false;
  *outcome = run(
      [&] {
        ShapeImage image;
        ShpiError error;
        decoded = image_entry_decode(pack.cache, entry, &image, &error);
        if (decoded)
          to_picture(image, picture);
        else
          console.print("%s\n", error.message[0] != '\0' ? error.message : "the picture cannot be decoded");
        // The image is released whether or not decoding succeeded.
        shape_image_release(&image);
      },
      false);
  // A decode that fails without a fatal error still becomes a failure, with the printed message as
  // its reason.
  if (outcome->ok && !decoded) {
    outcome->ok = false;
    outcome->reason = last_line(outcome->log);
  }
  return outcome->ok;
}

Outcome decode_picture(PackEntry* entry, Picture* picture) {
  // Image entries of an image pack are decoded through a one-picture pack cache. Every other
  // record is read as whole file bytes and identified.
  if ((entry->kind & kKindImage) != 0 && (entry->kind & kKindOrip) == 0 && entry->parent != nullptr) {
    Outcome outcome;
    auto pack = load_pack_pictures(entry->parent, &outcome);
    if (!outcome.ok) return outcome;
    decode_pack_picture(*pack, entry, picture, &outcome);
    return outcome;
  }
  std::vector<std::uint8_t> bytes;
  // At most kMaxWholeRead bytes are read. A larger record arrives truncated and may then fail to
  // decode.
  Outcome outcome = read_bytes(entry, kMaxWholeRead, &bytes);
  if (!outcome.ok) return outcome;
  return run([&] {
    // A negative identification means the readers know no image kind for these bytes.
    if (image_identify(bytes.data(), bytes.size()) < 0) console.fatal("not a picture");
    ShapeImage image;
    ImageError error;
    if (image_decode(bytes.data(), bytes.size(), &image, &error) != ImageStatus::kOk)
      console.fatal("%s", error.message[0] != '\0' ? error.message : "the picture cannot be decoded");
    to_picture(image, picture);
    shape_image_release(&image);
  });
}

bool bytes_are_picture(const std::vector<std::uint8_t>& bytes) {
  return image_identify(bytes.data(), bytes.size()) >= 0;
}

Outcome archive_editable(const std::string& path) {
  Outcome outcome = run([&] {
    PackEntry* root = nullptr;
    // The table is read with no extra slots. The archive counts as editable when the table can be
    // read, and both are released at once.
    PackSlot* table = read_pack_table(path.c_str(), 0, &root);
    if (table == nullptr) console.fatal("'%s' cannot be read as an archive", path.c_str());
    release_pack_table(table);
    pack_release(root);
  });
  return outcome;
}

Outcome decode_image_file(const std::string& path, Picture* picture) {
  return run([&] {
    ShapeImage image;
    image_load_file(path.c_str(), &image);
    to_picture(image, picture);
    shape_image_release(&image);
  });
}

bool file_is_picture(const std::string& path) {
  bool picture = false;
  // The outcome is ignored, so a fatal error while checking leaves picture false.
  run([&] { picture = image_file_is_picture(path.c_str()); });
  return picture;
}

Outcome extract(const std::string& pack_path, const std::vector<std::string>& names, int format,
                const std::string& folder) {
  std::string list;
  for (const std::string& n : names) add_name(list, n);
  list.push_back('\0');
  // The lock is held across both folder changes and the command, so other locked library calls
  // never run while the current folder is the chosen one.
  std::lock_guard<std::recursive_mutex> hold(library_lock());
  // The commands write below the current folder; it is the chosen one for the call only.
  std::error_code error;
  // A failure to get the current folder leaves before empty, and then it is not restored.
  const std::filesystem::path before = std::filesystem::current_path(error);
  // This return happens before run, so the outcome carries no log.
  if (::chdir(folder.c_str()) != 0) return Outcome{false, "couldn't enter the folder '" + folder + "'", {}};
  int status = kExitOk;
  Outcome outcome = run([&] {
    // A negative format runs the unpack command; any other value extracts pictures in that
    // ImageFormat.
    status = format < 0 ? pack_extract(pack_path.c_str(), list.c_str())
                        : image_extract(pack_path.c_str(), list.c_str(), format);
  });
  if (!before.empty() && ::chdir(before.c_str()) != 0) {
    // The window uses whole paths only; a lost current folder changes nothing it does.
  }
  // A command can report failure through its exit status without a fatal error. That case becomes
  // a failure too, with the last printed line as its reason.
  if (outcome.ok && status != kExitOk) {
    outcome.ok = false;
    outcome.reason = last_line(outcome.log);
  }
  return outcome;
}

Outcome replace_picture(const std::string& pack_path, const std::string& image_file, const std::string& name,
                        bool own_palette, bool transparency, const std::string& output) {
  std::string operands[3] = {pack_path, image_file, name};
  // The command takes char* arguments. The operands array owns the strings for the whole call, and
  // data() on a non-const string gives writable characters.
  char* args[3] = {operands[0].data(), operands[1].data(), operands[2].data()};
  const int flags = (own_palette ? kCreateOwnPalette : 0) | (transparency ? kCreateTransparency : 0);
  int status = kExitOk;
  Outcome outcome = run([&] { status = create_pack(args, 3, "", flags, output.c_str(), ExternalPalette{}); });
  if (outcome.ok && status != kExitOk) {
    outcome.ok = false;
    outcome.reason = last_line(outcome.log);
  }
  return outcome;
}

std::string entry_name_refusal(const std::string& name) {
  if (name.empty()) return "the file has no name";
  // A name of exactly kMaxAddedName characters is accepted; one character more is refused.
  if (name.size() > static_cast<std::size_t>(kMaxAddedName))
    return "the name '" + name + "' is longer than " + std::to_string(kMaxAddedName) + " characters";
  return {};
}

namespace {

// A file's bytes as a console block.
std::uint8_t* load_block(const std::string& file, std::int64_t* size) {
  ConsoleFile* f = console.open(file.c_str(), 0);
  if (f == nullptr) console.fatal("couldn't open '%s' for reading\n", file.c_str());
  *size = console.size(f);
  // The cap keeps the size within 0x7FFFFFFF, so it fits the 32-bit size field of a slot.
  if (*size > 0x7FFFFFFF) console.fatal("file '%s' is too large", file.c_str());
  // One byte more than the size is requested, so even a zero-length file asks for a block.
  auto* data = static_cast<std::uint8_t*>(console.allocate(static_cast<std::size_t>(*size) + 1));
  const std::int64_t got = console.read(f, data, *size);
  console.close(f);
  if (got != *size) console.fatal("read error ('%s')\n", file.c_str());
  return data;
}

PackSlot* find_slot(PackSlot* table, const std::string& name) {
  // The search is linear and uses pack_name_compare, so the first slot that matches wins. The
  // table ends at an empty name.
  for (PackSlot* s = table; s->name[0] != '\0'; ++s)
    if (pack_name_compare(s->name, name.c_str()) == 0) return s;
  return nullptr;
}

// The archive written anew beside the old one with the edits applied, left to the system's cache
// for save_flush; gives the ready file.
std::string prepare_archive(const FileChange& change) {
  int adds = 0;
  // Every edit with data counts toward the extra slots, replacements included, so the reserve
  // covers the most new names possible.
  for (const EntryEdit& e : change.edits) adds += e.data_file.empty() ? 0 : 1;
  PackEntry* root = nullptr;
  PackSlot* table = read_pack_table(change.path.c_str(), adds, &root);
  if (table == nullptr) console.fatal("couldn't read the archive '%s'", change.path.c_str());
  for (const EntryEdit& e : change.edits) {
    PackSlot* slot = find_slot(table, e.name);
    if (e.data_file.empty()) {
      // Deleting a name the archive lacks is a fatal error that ends the whole save_write.
      if (slot == nullptr) console.fatal("can't find '%s'", e.name.c_str());
      slot->deleted = 1;
      continue;
    }
    if (slot == nullptr) {
      // A new name takes the first empty slot, one of the slots reserved by read_pack_table.
      // snprintf cuts the name to fit slot->name.
      PackSlot* end = table;
      while (end->name[0] != '\0') ++end;
      slot = end;
      std::snprintf(slot->name, sizeof slot->name, "%s", e.name.c_str());
    }
    std::int64_t size = 0;
    std::uint8_t* data = load_block(e.data_file, &size);
    // The slot's previous data block is released before the new bytes take its place.
    console.release(slot->data);
    slot->data = data;
    slot->size = static_cast<std::uint32_t>(size);
    slot->offset = -1;
    // deleted is cleared so that a name deleted earlier in the same change and then given data
    // again is kept.
    slot->deleted = 0;
  }
  // rebuild_prepare writes the edited archive and gives the new file's path. The table and root
  // are released only after it returns.
  std::string ready = rebuild_prepare(change.path.c_str(), table, root, false);
  release_pack_table(table);
  pack_release(root);
  return ready;
}

// A whole new file written beside the old one and flushed.
std::string prepare_whole(const FileChange& change) {
  char temp[4096];
  pack_temp_name(change.path.c_str(), temp, sizeof temp);
  std::int64_t size = 0;
  std::uint8_t* data = load_block(change.whole_file, &size);
  ConsoleFile* out = console.open(temp, 1);
  if (out == nullptr) console.fatal("couldn't open '%s' for writing", temp);
  // The temporary file is marked for removal if a fatal error follows, such as the write error
  // below.
  console_discard_on_fatal(temp);
  // Success needs both a full-length write and a flush that succeeds.
  const bool written = console.write(out, data, size) == size && console.flush(out);
  console.close(out);
  console.release(data);
  if (!written) console.fatal("write error while writing '%s' (disk full?)", change.path.c_str());
  return temp;
}

}  // namespace

Outcome save_changes(const std::vector<FileChange>& changes) {
  std::vector<std::string> ready;
  Outcome outcome = save_write(changes, &ready);
  // Each step runs only if the one before it succeeded.
  if (outcome.ok) outcome = save_flush(ready);
  if (outcome.ok) outcome = save_commit(changes, ready);
  return outcome;
}

Outcome save_write(const std::vector<FileChange>& changes, std::vector<std::string>* ready) {
  ready->clear();
  Outcome outcome = run([&] {
    for (const FileChange& change : changes)
      ready->push_back(change.whole_file.empty() ? prepare_archive(change) : prepare_whole(change));
    // From here until the rename only these steps remove them: a failure of another call of the
    // libraries in the meantime must not.
    for (const std::string& path : *ready) console_keep(path);
  });
  // On failure, ready is emptied so that no partial list is handed to the later steps.
  if (!outcome.ok) ready->clear();
  return outcome;
}

Outcome save_flush(const std::vector<std::string>& ready) {
  // The lock covers only opening and closing, so the flush itself runs while other threads can use
  // the libraries.
  bool flushed = true;
  for (const std::string& path : ready) {
    ConsoleFile* file = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(library_lock());
      file = console.open(path.c_str(), 0);
    }
    // Either a file that won't open or a flush that returns 0 stops the loop.
    flushed = file != nullptr && console.flush(file) != 0;
    std::lock_guard<std::recursive_mutex> hold(library_lock());
    if (file != nullptr) console.close(file);
    if (!flushed) break;
  }
  if (flushed) return {};
  std::lock_guard<std::recursive_mutex> hold(library_lock());
  // On failure, every ready file is removed, including those already flushed.
  for (const std::string& path : ready) console.remove(path.c_str());
  return Outcome{false, "write error while writing to packfile (disk full?)", {}};
}

Outcome save_commit(const std::vector<FileChange>& changes, const std::vector<std::string>& ready) {
  return run([&] {
    // Each ready file is marked again for removal, so a fatal error during the renames removes the
    // ones not yet committed.
    for (const std::string& path : ready) console_discard_on_fatal(path);
    // Each change is paired with its ready file by index. save_write fills ready in the same order
    // as changes.
    for (std::size_t i = 0; i < changes.size(); ++i) rebuild_commit(changes[i].path.c_str(), ready[i]);
  });
}

}  // namespace bxw
