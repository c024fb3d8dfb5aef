// The window's layer over braxel's archive and image libraries, without Qt: opened files and their
// nested packs, entry rows, entry bytes and decoded pictures, extraction, the picture replacement
// of "-r"/"-rp" and the staged archive edits written by the same update code as "-p" and "-d".
//
// The libraries keep program-wide state (the console's blocks, the pack layer's open files, the
// remembered palette), so every call into them holds library_lock(); each call runs guarded: a
// fatal error of the console comes back as a failure with its message and the window lives on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct PackEntry;

namespace bxw {

// Held around every call into braxel's libraries.
std::recursive_mutex& library_lock();

// Sets up the console services and the image pack readers; once per process.
void library_init();

// A picture decoded for the screen: rows of red, green, blue, alpha.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool has_alpha = false;
  std::string format;  // pixel format code ("7B", "----") or the image file kind
  std::string description;
  std::vector<std::uint32_t> palette;  // 0xAARRGGBB, empty for true-colour pictures
};

// One row of the entry list.
struct Row {
  PackEntry* entry = nullptr;
  std::string name;
  std::string type;
  std::int64_t size = -1;  // readable (after decompression), -1 when unknown
  std::int64_t stored = 0;
  std::string compression;  // "10FB", "30FB", "46FB" or "none"
  std::int64_t position = 0;
  int width = -1;
  int height = -1;
  bool image = false;  // an image entry of an image pack
  std::string pixels;  // image entries: the block's pixel format ("7B palettised", "7D 32b BGRA")
};

// The result of a call: what went wrong, and the lines the libraries printed.
struct Outcome {
  bool ok = true;
  std::string reason;
  std::string log;
};

// The path by which the libraries find a nested pack again: the file, then the names of the
// entries down to `container` (the record whose data holds the pack), each joined by a backslash.
std::string pack_path_of(const std::string& file, const PackEntry* container);

// One opened file with its scanned packs. Records stay valid until the file is closed.
class PackFile {
 public:
  PackFile() = default;
  ~PackFile();
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;

  // Opens a file and scans it as a pack; a damaged one is read as far as it can be (the entries
  // that lie inside the data), with the reason in the outcome. A file that is no pack at all
  // still opens as a single record whose bytes can be shown.
  // With `source` given, the file is read there instead: a new file that is about to be renamed
  // to path (see moved).
  Outcome open(const std::string& path, const std::string& source = {});
  // The file it was read from has been renamed to path().
  void moved();
  const std::string& path() const { return path_; }
  PackEntry* root() const { return root_; }
  // The directory block of the root, or null when the file is no pack.
  PackEntry* directory() const { return directory_; }

  // Scans an entry as a nested pack (once); gives its block or null with the reason.
  PackEntry* open_nested(PackEntry* entry, Outcome* outcome);
  // Closes the read cursors, so that the file is not held open between calls.
  void close_cursors();

 private:
  std::string path_;
  PackEntry* root_ = nullptr;
  PackEntry* directory_ = nullptr;
};

// The rows of a directory block. Reads the first bytes of each entry for its compression.
std::vector<Row> rows_of(PackEntry* directory);

// The readable bytes of a record, at most `limit` of them.
Outcome read_bytes(PackEntry* entry, std::int64_t limit, std::vector<std::uint8_t>* bytes);

// Decodes a record as a picture: an image entry of an image pack, or an image file held in an
// archive or standing alone.
Outcome decode_picture(PackEntry* entry, Picture* picture);

// The pictures of one image pack for thumbnails: the pack is read once and each picture decoded
// on its own call, so that the lock is held for one picture at a time.
struct PackPictures;
void release_pack_pictures(PackPictures* pack);
struct PackPicturesDeleter {
  void operator()(PackPictures* p) const { release_pack_pictures(p); }
};
using PackPicturesPtr = std::unique_ptr<PackPictures, PackPicturesDeleter>;
PackPicturesPtr load_pack_pictures(PackEntry* container, Outcome* outcome);
bool decode_pack_picture(PackPictures& pack, PackEntry* entry, Picture* picture, Outcome* outcome);

// Whether bytes start like an image file the readers know.
bool bytes_are_picture(const std::vector<std::uint8_t>& bytes);

// Whether the file is an archive whose entries the update can rewrite (BIGF, C0FB, FST).
Outcome archive_editable(const std::string& path);

// Decodes an image file (a picture dropped on the window) as braxel reads it.
Outcome decode_image_file(const std::string& path, Picture* picture);
// Whether the file holds a picture by its content.
bool file_is_picture(const std::string& path);

// Extraction as "-unpack" (format -1) and "-extract*" (an ImageFormat code) do it, into `folder`:
// names of the pack at `pack_path` (a file, then entry names); none means every entry.
Outcome extract(const std::string& pack_path, const std::vector<std::string>& names, int format,
                const std::string& folder);

// "-r" (own_palette false) and "-rp": the image pack at `pack_path` with picture `name` replaced by
// the image file, written to `output`. `transparency` as without "-notrans".
Outcome replace_picture(const std::string& pack_path, const std::string& image_file, const std::string& name,
                        bool own_palette, bool transparency, const std::string& output);

// One staged change of an archive's entries: data put in under a name (added, or replacing the
// entry of that name) or an entry deleted.
struct EntryEdit {
  std::string name;
  std::string data_file;  // the bytes to store; empty for a delete
};

// The changes of one file: entry edits of a BIGF, C0FB or FST archive, or the whole file replaced
// by the bytes of `whole_file` (an image pack standing alone).
struct FileChange {
  std::string path;
  std::vector<EntryEdit> edits;
  std::string whole_file;
};

// Writes every changed file once: all new files are made ready beside the old ones first and
// only then renamed into place, so a failure leaves every file as it was.
Outcome save_changes(const std::vector<FileChange>& changes);

// save_changes in its three steps, for a caller that reads the new files while they go to disk:
// save_write makes each new file ready beside its old one, save_flush puts them on disk without
// holding the library lock, and save_commit renames them into place. A step that fails removes
// the ready files that were not renamed.
Outcome save_write(const std::vector<FileChange>& changes, std::vector<std::string>* ready);
Outcome save_flush(const std::vector<std::string>& ready);
Outcome save_commit(const std::vector<FileChange>& changes, const std::vector<std::string>& ready);

// Why a file name cannot become an entry of an archive, or empty.
std::string entry_name_refusal(const std::string& name);

}  // namespace bxw
