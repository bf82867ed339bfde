// elf_identity.h - what a file is, from its first bytes: a native shared
// object this host can load, a camera module (an ARM relocatable object),
// or something else and why no loader takes it; and the bounds of a
// native shared object's headers, checked before the system's loader maps
// what they say. Both loaders, loader_for_file and kvhost inspect decide
// by these, so they cannot disagree about a file. Reads memory, prints
// nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ElfFileKind {
    ELF_FILE_NATIVE,    // a shared object for the machine and word size of this host
    ELF_FILE_CAMERA,    // ELF32 little-endian ARM relocatable object
    ELF_FILE_OTHER,     // an ELF file of another kind
    ELF_FILE_NOT_ELF,   // no ELF file at all
};

struct ElfIdentity {
    ElfFileKind kind = ELF_FILE_NOT_ELF;
    // "ELF64 little-endian x86-64 shared object"; "" for no ELF file.
    std::string what;
    // For ELF_FILE_OTHER and ELF_FILE_NOT_ELF: why no loader takes it,
    // with what would be taken instead. "" otherwise.
    std::string why;
};

// From the first n bytes of a file (64 are enough; fewer are read as a
// truncated file).
ElfIdentity elf_identify(const uint8_t *head, size_t n);

// A native shared object's headers against the whole file of n bytes:
// the program headers, the section headers, and every loaded or dynamic
// segment lie inside it. False with *why (the file is truncated or
// damaged) otherwise, and for anything elf_identify does not call native.
bool elf_check_native_bounds(const uint8_t *f, size_t n, std::string *why);

// What a fault in a native shared object is told by: the span of its
// loaded segments and its functions, in the object's own addresses (add
// the load bias). Functions come from .symtab, which holds the static ones
// too, else from .dynsym; sorted by address, names as the file has them.
struct ElfNativeFunction {
    uint64_t addr = 0, size = 0;
    std::string name;
};
struct ElfNativeImage {
    uint64_t lo = 0, hi = 0;   // the loaded segments, [lo, hi)
    std::vector<ElfNativeFunction> functions;
};

// For a file elf_check_native_bounds has passed; every table is checked
// against the file again. False when it has no loaded segment.
bool elf_native_image(const uint8_t *f, size_t n, ElfNativeImage *out);
