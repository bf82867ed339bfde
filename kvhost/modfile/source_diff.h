// source_diff.h - the module's own sources as its file carries them: a
// gzip-compressed diff in section .module_hgdiff in which every file is
// new. Decoded in memory and checked whole before a caller writes any file:
// every path is relative and stays below the folder it is extracted to.
//
// The diff (see cmake/module_source_diff.cmake), for each file:
// "diff -r REV PATH", "--- /dev/null", "+++ b/PATH", then for a non-empty
// file "@@ -0,0 +1,N @@", N lines each starting with '+', and
// "\ No newline at end of file" when the last has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modfile/elf.h"

// A gunzipped diff larger than this is not a module's source.
constexpr size_t SOURCE_DIFF_MAX_BYTES = size_t(64) << 20;

struct SourceFile {
    std::string path;   // relative, checked by source_path_safe
    std::string text;
};

// One whole gzip stream in data[0..size) into *out, nothing after it, at
// most SOURCE_DIFF_MAX_BYTES. `who` names the data in messages.
bool source_gunzip(const uint8_t *data, size_t size, const std::string &who, std::string *out, std::string *error);

// A path that may only name a place under the output folder: relative, no
// '..' or '.' or empty component, nothing unprintable. False with *why.
bool source_path_safe(const std::string &path, std::string *why);

// The files of a diff in the form above; `who` names it in messages,
// which give the line at fault.
bool source_parse_diff(const std::string &diff, const std::string &who, std::vector<SourceFile> *files,
                       std::string *error);

// The files of the module file's .module_hgdiff section.
bool source_read(const ElfFile &f, std::vector<SourceFile> *files, std::string *error);
