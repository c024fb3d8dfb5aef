// Image packs inside the archive layer and the image extract commands.
#include "braxel/image/extract.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "braxel/cli/console/console.h"
#include "braxel/image/imagefile.h"
#include "braxel/image/shpi.h"

namespace {

// Copies from into a buffer of capacity bytes, cut to capacity - 1 characters and ended with a
// terminator: capacity 4 and ABCDE give ABC.
void copy_text(char* to, std::size_t capacity, const char* from) {
  std::size_t n = std::strlen(from);
  if (n >= capacity) n = capacity - 1;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

using Scanner = ShpiStatus (*)(const std::uint8_t*, std::size_t, ShpiDirectory*, ShpiError*);

// Reads the container whole, scans it with the given scanner and appends one record per scanned
// entry to out; gives 1 on success and 0 when the data cannot be read or the scan fails, printing
// the scanner's message only when there is one.
int read_with(Scanner scan, PackEntry* container, std::vector<PackEntry>& out) {
  std::int64_t size = 0;
  std::uint8_t* data = pack_read_whole(container, &size);
  if (data == nullptr) return 0;
  ShpiDirectory directory;
  ShpiError error;
  const ShpiStatus status = scan(data, static_cast<std::size_t>(size), &directory, &error);
  // The records copy names and types and keep only offsets and sizes, so the data can be released
  // before the loop.
  console.release(data);
  if (status != ShpiStatus::kOk) {
    if (error.message[0] != '\0')
      console.print("'%s': %s\n", console_printable(container->name).c_str(), error.message);
    return 0;
  }
  for (const ShpiEntry& e : directory.entries) {
    PackEntry p{};
    copy_text(p.name, sizeof p.name, e.name);
    // The area between the directory and the first block is plain data, whatever the pack.
    copy_text(p.type, sizeof p.type, e.pseudo ? "----" : e.type);
    // Pseudo entries show kind 0 and width and height -1, so they are not taken for images.
    p.kind = e.pseudo ? 0 : e.kind;
    p.palette_kind = e.pseudo ? 0 : e.palette_kind;
    p.offset = e.offset;
    p.size = e.size;
    p.width = e.pseudo ? -1 : e.width;
    p.height = e.pseudo ? -1 : e.height;
    out.push_back(p);
  }
  return 1;
}

// The pack an image entry sits in, read whole and scanned once for all its entries.
struct LoadedPack {
  PackEntry* container = nullptr;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ShpiDirectory directory;

  ~LoadedPack() { console.release(data); }

  // Reads and scans a pack, reusing the last one when c is the same container; that reuse also
  // repeats a failed result without reading again. On success data, size and directory describe c;
  // on failure data is null.
  bool load(PackEntry* c) {
    if (c == container) return data != nullptr;
    console.release(data);
    data = nullptr;
    container = c;
    // Reset so that no entry of the previous pack survives into this one.
    directory = ShpiDirectory{};
    std::int64_t n = 0;
    data = pack_read_whole(c, &n);
    if (data == nullptr) return false;
    size = static_cast<std::size_t>(n);
    ShpiError error;
    if (shpi_scan(data, size, &directory, &error) == ShpiStatus::kOk) return true;
    // Packs of other layouts (QPP) hold image blocks as well: their own directory, already
    // checked against the data, tells where the blocks lie.
    directory = ShpiDirectory{};
    // Without child records there is nothing to build on; a pack that identifies as SHPI yet
    // failed its scan is given up rather than read through its records.
    if (c->first_child == nullptr || shpi_identify(data, size)) {
      console.release(data);
      data = nullptr;
      return false;
    }
    // Records start one past first_child and end at one with an empty name; only name, type, the
    // image kind, offset and size are carried over.
    for (const PackEntry* r = c->first_child + 1; r->name[0] != '\0'; ++r) {
      ShpiEntry e;
      copy_text(e.name, sizeof e.name, r->name);
      copy_text(e.type, sizeof e.type, r->type);
      e.kind = (r->kind & kKindImage) != 0 ? kShpiKindImage : 0;
      e.offset = r->offset;
      e.size = r->size;
      directory.entries.push_back(e);
    }
    return true;
  }

  // The scanned entry a directory record stands for (names repeat only in damaged packs, so the
  // offset decides).
  int index_of(const PackEntry* e) const {
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
      const ShpiEntry& s = directory.entries[i];
      // Pseudo entries never match; the first entry with the same offset and name wins, and -1
      // means the record has no scanned entry.
      if (!s.pseudo && s.offset == e->offset && std::strcmp(s.name, e->name) == 0) return static_cast<int>(i);
    }
    return -1;
  }
};

// The extension the image writer gives a file of this format.
const char* extension_of(int image_format) {
  // Only BMP, PCX and GIF get their own extension; PNG and any other code give .png.
  switch (image_format) {
    case kImageBmp:
      return ".bmp";
    case kImagePcx:
      return ".pcx";
    case kImageGif:
      return ".gif";
    default:
      return ".png";
  }
}

bool has_extension(const std::string& name, const char* ext) {
  const std::size_t e = std::strlen(ext);
  // Case-insensitive suffix test: LOGO.PNG has .png, and a name shorter than the extension never
  // matches.
  return name.size() >= e && strcasecmp(name.c_str() + name.size() - e, ext) == 0;
}

// Writes the picture as an image file of the format named after the entry, through a temporary
// file renamed into place; a picture that cannot be encoded or written ends the run.
void write_picture(int image_format, const std::string& target, const ShapeImage& picture) {
  bool (*encode)(const ShapeImage&, ImageBytes*, ImageError*) = nullptr;
  // JPEG and unknown codes end the run through console.fatal, so encode is set for every format
  // that goes on.
  switch (image_format) {
    case kImageBmp:
      encode = bmp_encode;
      break;
    case kImagePcx:
      encode = pcx_encode;
      break;
    case kImageGif:
      encode = gif_encode;
      break;
    case kImagePng:
      encode = png_encode;
      break;
    case kImageJpeg:
      console.fatal("No JPEG write support");
    default:
      console.fatal("unknown format %d", image_format);
  }
  const char* ext = extension_of(image_format);
  // GIF targets get .gif appended even when the name already ends in it; other formats add the
  // extension only when it is missing, so logo.BMP stays as it is and logo becomes logo.png.
  const std::string path = image_format == kImageGif || !has_extension(target, ext) ? target + ext : target;
  ImageBytes bytes;
  ImageError error;
  if (!encode(picture, &bytes, &error)) {
    image_bytes_release(&bytes);
    console.fatal("image '%s' write failed", path.c_str());
  }
  // The target path receives the file by rename, only after every byte has been written under this
  // sibling name.
  const std::string temp = path + ".~braxel";
  ConsoleFile* file = console.create_exact(temp.c_str());
  if (file == nullptr) {
    image_bytes_release(&bytes);
    console.fatal("image '%s' write failed", path.c_str());
  }
  // From here a fatal end of the run removes the temporary file; console_keep is called once the
  // rename has succeeded.
  console_discard_on_fatal(temp);
  const auto size = static_cast<std::int64_t>(bytes.size);
  const bool written = console.write(file, bytes.data, size) == size;
  console.close(file);
  image_bytes_release(&bytes);
  // A short write or a failed rename removes the temporary file before ending the run.
  if (!written || !console.rename_exact(temp.c_str(), path.c_str())) {
    console.remove(temp.c_str());
    console.fatal("image '%s' write failed", path.c_str());
  }
  console_keep(temp);
}

// names holds names each ended by a terminator, with an empty name closing the list, as in
// a.shp\0b.shp\0\0; pack_name_compare decides a match.
bool in_name_list(const char* names, const char* name) {
  for (const char* n = names; *n != '\0'; n += std::strlen(n) + 1)
    if (pack_name_compare(n, name) == 0) return true;
  return false;
}

}  // namespace

// Both readers share read_with and differ only in the scanner they pass.
int shpi_pack_reader(PackEntry* container, std::vector<PackEntry>& out) {
  return read_with(shpi_scan, container, out);
}

int orip_pack_reader(PackEntry* container, std::vector<PackEntry>& out) {
  return read_with(orip_scan, container, out);
}

// Wraps the loaded pack so hosts hold an opaque pointer; deleting it releases the pack data
// through the LoadedPack destructor.
struct ImagePackCache {
  LoadedPack pack;
};

ImagePackCache* image_pack_cache_new() {
  return new ImagePackCache();
}

void image_pack_cache_release(ImagePackCache* cache) {
  delete cache;
}

bool image_entry_decode(ImagePackCache* cache, PackEntry* entry, ShapeImage* picture, ShpiError* error) {
  // Only image entries with a parent pack and without the ORIP kind are decoded; any other entry
  // gets a message and false.
  if ((entry->kind & kKindImage) == 0 || (entry->kind & kKindOrip) != 0 || entry->parent == nullptr) {
    std::snprintf(error->message, sizeof error->message, "not an image entry");
    return false;
  }
  // A failed load and an entry missing from the directory both give -1 and the same message; the
  // cache keeps the pack for the next entry either way.
  const int index = cache->pack.load(entry->parent) ? cache->pack.index_of(entry) : -1;
  if (index < 0) {
    std::snprintf(error->message, sizeof error->message, "the pack holding the entry cannot be read");
    return false;
  }
  return shpi_decode_entry(cache->pack.data, cache->pack.size, cache->pack.directory,
                           static_cast<std::size_t>(index), picture, error) == ShpiStatus::kOk;
}

void image_pack_install() {
  pack_set_image_readers(shpi_pack_reader, orip_pack_reader);
}

int image_extract(const char* path, const char* names, int image_format) {
  // A null directory ends the command with a failure status before anything is listed.
  PackEntry* dir = pack_open(path, kScanSalvage);
  if (dir == nullptr) {
    console.print("Couldn't load directory '%s'\n", path);
    return kExitFailure;
  }
  // A null or empty list selects every entry.
  const bool every = names == nullptr || names[0] == '\0';
  int status = kExitOk;
  LoadedPack pack;
  std::unordered_set<std::string> written;
  for (PackEntry* e = dir + 1; e->name[0] != '\0'; ++e) {
    if (!every && !in_name_list(names, e->name)) continue;
    // An entry whose size cannot be read marks the run failed, but the loop goes on with the next
    // entry.
    const std::int64_t size = pack_readable_size(e);
    if (size < 0) {
      status = kExitFailure;
      continue;
    }
    pack_close(e, 0);
    // Entries that are not images are listed and skipped without changing the status.
    if ((e->kind & kKindImage) == 0) {
      console.print("%8lld %s\n", static_cast<long long>(size), console_printable(e->name).c_str());
      console.print("Not an image file!\n");
      continue;
    }
    console.print("%8lld %s %d*%d (%s)\n", static_cast<long long>(size), console_printable(e->name).c_str(),
                  e->width, e->height, console_printable(e->type).c_str());
    // The file is named after the entry: the same rules as unpacking keep it below this folder.
    const char* why = nullptr;
    // The same written set goes to every unpack_target call of this run; an empty result carries
    // its reason in why.
    const std::string target = unpack_target(e->name, extension_of(image_format), written, &why);
    if (target.empty()) {
      console.print("'%s' not extracted: %s\n", console_printable(e->name).c_str(), why);
      status = kExitFailure;
      continue;
    }
    // ORIP entries get index -1 and so end the run below; consecutive entries of the same parent
    // reuse the pack loaded once.
    const int index = (e->kind & kKindOrip) == 0 && pack.load(e->parent) ? pack.index_of(e) : -1;
    ShapeImage picture;
    ShpiError error;
    if (index < 0 || shpi_decode_entry(pack.data, pack.size, pack.directory, static_cast<std::size_t>(index),
                                       &picture, &error) != ShpiStatus::kOk) {
      const std::string shown = console_printable(e->name);
      // The decoder's own message is printed first when it has one; a decoding failure then ends
      // the run, unlike a refused target, which only sets the status.
      if (index >= 0 && error.message[0] != '\0') console.print("'%s': %s\n", shown.c_str(), error.message);
      console.fatal("'%s' is corrupt or not an image or has unknown format", shown.c_str());
    }
    write_picture(image_format, target, picture);
    shape_image_release(&picture);
  }
  pack_release(dir);
  return status;
}
