// fuzz_source_diff.cpp - libFuzzer target: the source diff decoder. The
// input is taken both as the gzip data of .module_hgdiff and as the diff
// text itself; every file it yields must have a path that stays under the
// folder it would be written to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modfile/source_diff.h"

static void check(const std::vector<SourceFile> &files)
{
    std::string why;
    for (const SourceFile &f : files)
        if (!source_path_safe(f.path, &why) || f.path.empty() || f.path[0] == '/' || f.path.find("..") == 0)
            __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string diff, error;
    std::vector<SourceFile> files;
    if (source_gunzip(data, size, "fuzz", &diff, &error)) {
        if (diff.size() > SOURCE_DIFF_MAX_BYTES)
            __builtin_trap();
        if (source_parse_diff(diff, "fuzz", &files, &error))
            check(files);
    }
    files.clear();
    if (source_parse_diff(std::string((const char *)data, size), "fuzz", &files, &error))
        check(files);
    return 0;
}
