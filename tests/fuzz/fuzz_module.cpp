// fuzz_module.cpp - libFuzzer target: a module file from memory through
// what modfile says it is (and a native object's bounds), the ELF reader, the records and the whole report kvhost inspect prints, and
// the source diff, as inspect and --extract-source read them. Whatever the
// bytes, each returns with a message or a result; none may crash, leak,
// read outside the buffer or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontends/commands.h"
#include "modfile/elf.h"
#include "modfile/elf_identity.h"
#include "modfile/records.h"
#include "modfile/source_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    // What the file is: every kind but the two a loader takes says why, and
    // only a native shared object can pass the bounds check.
    ElfIdentity id = elf_identify(data, size);
    bool loadable = id.kind == ELF_FILE_NATIVE || id.kind == ELF_FILE_CAMERA;
    if (loadable != id.why.empty())
        __builtin_trap();
    std::string why;
    if (elf_check_native_bounds(data, size, &why) ? id.kind != ELF_FILE_NATIVE : why.empty())
        __builtin_trap();
    ElfFile f;
    std::string error;
    if (!elf_parse(std::move(bytes), "fuzz.mo", &f, &error)) {
        if (error.empty())
            __builtin_trap();   // a refusal must say why
        return 0;
    }
    ModRecords records;
    if (!mod_read_records(f, &records, &error) && error.empty())
        __builtin_trap();
    std::string report;
    error.clear();
    if (!inspect_report(f, &report, &error) && error.empty())
        __builtin_trap();
    std::vector<SourceFile> files;
    error.clear();
    if (source_read(f, &files, &error)) {
        std::string why;
        for (const SourceFile &file : files)
            if (!source_path_safe(file.path, &why))
                __builtin_trap();   // an unsafe path got through
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
