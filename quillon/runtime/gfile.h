// Buffered files with one 8 KB window aligned on 8 KB file offsets. "con:" paths use standard
// input (reading) or standard output (writing). Positions and sizes are 64-bit, so files past
// 2 GiB are read and written like any other; a format with 32-bit fields checks its own limits.
#pragma once

#include <cstdint>

struct gfile;

gfile* gopen(const char* path);
gfile* gwopen(const char* path);
// A file for writing over a descriptor the caller has just created (an exclusive temporary file),
// so that nothing can be put at its name between the creation and the writing. Takes ownership of
// `fd`: gclose closes it, and so does a failure here.
gfile* gwopenfd(int fd);
int32_t gread(gfile* f, void* dst, int32_t n);
int32_t gwrite(gfile* f, const void* src, int32_t n);
int gseek(gfile* f, int64_t pos);
int64_t gtell(gfile* f);
int64_t gsize(gfile* f);
int32_t gwriteflush(gfile* f);
// 1 when the stream closed cleanly, every byte written through the handle reached the file and
// the handle was released; else 0 (the handle is released in every case).
int gclose(gfile* f);
// The system error of the first write, seek or flush of written data that failed on this handle
// (0 while none has). Written bytes that did not reach the file are lost, so a caller that sees
// an error here must not trust the file.
int gerror(const gfile* f);
