// fuzz_module.cpp - libFuzzer target: a module file from memory through the
// ELF reader, the records and the whole report kvhost inspect prints, and
// the source diff, as inspect and --extract-source read them; and the
// native loader's header check and symbol table reader, which read a
// shared object before (and after) dlopen maps it. Whatever the
// bytes, each returns with a message or a result; none may crash, leak,
// read outside the buffer or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontends/commands.h"
#include "loaders/native.h"
#include "modfile/elf.h"
#include "modfile/records.h"
#include "modfile/source_diff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string why;
    native_check_image(data, size, &why);
    for (const NativeSymbol &s : native_data_symbols(data, size))
        if (s.name.empty())
            __builtin_trap(); // a symbol without a name was let through
    std::vector<uint8_t> bytes(data, data + size);
    bool native = false;
    elf_kind(bytes, &native);
    ElfFile f;
    std::string error;
    if (!elf_parse(std::move(bytes), "fuzz.mo", &f, &error)) {
        if (error.empty())
            __builtin_trap(); // a refusal must say why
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
                __builtin_trap(); // an unsafe path got through
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
