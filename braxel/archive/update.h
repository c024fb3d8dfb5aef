// Archive update: replacing, adding and deleting entries of BIGF, C0FB and FST archives by
// rewriting the archive under a temporary name and renaming it over the old one.
#pragma once

#include <cstdint>
#include <string>

#include "braxel/archive/pack.h"

inline constexpr int kSlotNameChars = 128;
// Longest entry name a file put into an archive may have.
inline constexpr int kMaxAddedName = 32;

// Archive types the rewrite knows.
inline constexpr int kArchiveC0fb = 0;
inline constexpr int kArchiveBigf = 1;
inline constexpr int kArchiveFst = 2;

// One entry of the archive being rewritten; a slot with an empty name ends the table.
struct PackSlot {
  char name[kSlotNameChars];
  std::int32_t offset;  // of the stored data in the old archive; -1 when data holds it
  std::uint32_t size;   // bytes to write
  std::uint8_t* data;   // new data (a console block), when offset is -1
  std::uint8_t compress;
  std::uint8_t deleted;
};

// Type of the archive whose table was read last.
extern int pack_archive_type;

// The table of the archive at path with room for files_to_add more slots, and the archive's
// root record (through *archive). Null after a printed message when the archive cannot be read;
// an image pack or an archive of another layout is a fatal error.
PackSlot* read_pack_table(const char* path, int files_to_add, PackEntry** archive);

// Writes the archive anew from the table and replaces the old one in a single rename.
void rebuild_pack(const char* path, PackSlot* table, PackEntry* archive);

// The two halves of rebuild_pack: the new archive written completely (compressed again when the
// old one was) beside the old one, giving the temporary that holds it; then that temporary renamed
// over the archive. Between the two the old archive is untouched, so several archives can be made
// ready before any of them is replaced; a fatal error removes every temporary not yet renamed.
// Without sync the new archive is left to the system's cache, and the caller flushes it to disk
// before the rename.
std::string rebuild_prepare(const char* path, PackSlot* table, PackEntry* archive, bool sync = true);
void rebuild_commit(const char* path, const std::string& ready);

// Releases a table and the new data its slots hold.
void release_pack_table(PackSlot* table);

// The temporary name of a rebuild: the three-letter extension replaced by "tmp", else ".tmp"
// appended; a name that would then pass 255 bytes is shortened before ".tmp".
void pack_temp_name(const char* path, char* out, int capacity);

// "-p" (compress 0) and "-p1" (compress 1); names is a name list of files. Give the run's exit
// status.
int pack_update(const char* base, const char* archive, const char* names, int compress);
// The two halves of pack_update: everything up to the new archive ready beside the old one (the
// temporary's path, or empty after a printed message), and its rename into place.
std::string pack_update_prepare(const char* base, const char* archive, const char* names, int compress);
void pack_update_commit(const char* base, const char* archive, const std::string& ready);
// "-d": names is a name list of entry names.
int pack_delete(const char* base, const char* archive, const char* names);
