// files.h - the host's one file reader, for card files, raw pictures and
// module files alike: the whole file, or its first bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads the regular file at `path` whole into *bytes. The open never waits:
// a FIFO, device or folder is refused as "not a regular file" instead of
// blocking the run. False with *err = "PATH: reason" when the file cannot be
// opened, is not a regular file, is larger than max_bytes, or a read fails
// or comes up short; *bytes is then untouched.
bool file_read_all(const std::string &path, size_t max_bytes, std::vector<uint8_t> *bytes, std::string *err);

// The first n bytes of the regular file at `path` (fewer when it is
// shorter), opened as file_read_all opens it. False with *err set.
bool file_read_head(const std::string &path, size_t n, std::vector<uint8_t> *bytes, std::string *err);

// Opens `path` for writing from its start, made when it is not there; a
// link at that name is refused (ELOOP), never followed, so an output
// cannot be sent through one planted there. Null with errno set.
FILE *file_open_write(const std::string &path);

// Writes size bytes to the open file `fd` and closes it: 0, or the errno
// of the write or the close that failed.
int file_write_fd(int fd, const void *data, size_t size);

// Writes size bytes to a new file at `path` (replacing one there, but
// never through a link), and closes it. False with *err = "PATH: reason" ("No space left on device")
// when any write or the close fails; what was written is then removed.
bool file_write_all(const std::string &path, const void *data, size_t size, std::string *err);
