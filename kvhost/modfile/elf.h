// elf.h - a reader for the camera's module files: ELF32 little-endian ARM
// relocatable objects.
//
// elf_parse checks every offset, size and index the file gives before
// anything reads the bytes behind it: section headers against the file,
// names against their string tables, symbols against their sections,
// relocations against the symbol table and the section they patch, and
// relocation types against the list this host knows (an unknown type is
// an error, never skipped). Once it has succeeded, the tables in ElfFile
// can be used without further checks; only the bytes inside a section need
// the section's size, which elf_read_word and elf_string_at check.
//
// Every function returns false (or nullptr, or -1) on failure; those that
// take `error` set it to a message naming the file, section and index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Header, section and symbol values the reader and its users name.
enum : uint32_t {
    ELF_ET_REL = 1,
    ELF_EM_ARM = 40,
    ELF_EF_ARM_EABIMASK = 0xff000000u,
    ELF_EF_ARM_EABI_VER5 = 0x05000000u,
    ELF_EF_ARM_ABI_FLOAT_SOFT = 0x200,
    ELF_EF_ARM_ABI_FLOAT_HARD = 0x400,

    ELF_SHT_NULL = 0,
    ELF_SHT_PROGBITS = 1,
    ELF_SHT_SYMTAB = 2,
    ELF_SHT_STRTAB = 3,
    ELF_SHT_RELA = 4,
    ELF_SHT_NOBITS = 8,
    ELF_SHT_REL = 9,
    ELF_SHT_ARM_EXIDX = 0x70000001,
    ELF_SHT_ARM_ATTRIBUTES = 0x70000003,

    ELF_SHF_WRITE = 0x1,
    ELF_SHF_ALLOC = 0x2,
    ELF_SHF_EXECINSTR = 0x4,
    ELF_SHF_MERGE = 0x10,
    ELF_SHF_STRINGS = 0x20,
    ELF_SHF_INFO_LINK = 0x40,
    ELF_SHF_LINK_ORDER = 0x80,
    ELF_SHF_GROUP = 0x200,

    ELF_SHN_UNDEF = 0,
    ELF_SHN_ABS = 0xfff1,
    ELF_SHN_COMMON = 0xfff2,

    ELF_STB_LOCAL = 0,
    ELF_STB_GLOBAL = 1,
    ELF_STB_WEAK = 2,

    ELF_STT_NOTYPE = 0,
    ELF_STT_OBJECT = 1,
    ELF_STT_FUNC = 2,
    ELF_STT_SECTION = 3,
    ELF_STT_FILE = 4,
};

// The ARM relocation types an ARMv5 object from our toolchain carries.
// Every one patches one 32-bit word (R_ARM_NONE patches nothing).
enum : uint32_t {
    ELF_R_ARM_NONE = 0,
    ELF_R_ARM_PC24 = 1,
    ELF_R_ARM_ABS32 = 2,
    ELF_R_ARM_REL32 = 3,
    ELF_R_ARM_CALL = 28,
    ELF_R_ARM_JUMP24 = 29,
    ELF_R_ARM_TARGET1 = 38,
    ELF_R_ARM_V4BX = 40,
    ELF_R_ARM_PREL31 = 42,
};

struct ElfSection {
    std::string name;
    uint32_t type, flags, addr, offset, size, link, info, align, entsize;
};

struct ElfSymbol {
    std::string name;
    uint32_t value;   // offset in its section (a relocatable object)
    uint32_t size;
    uint8_t bind, type, other;
    uint16_t shndx;   // a section index, or ELF_SHN_UNDEF, _ABS or _COMMON
};

struct ElfReloc {
    uint32_t offset;   // of the patched word in the target section
    uint32_t type;     // one of ELF_R_ARM_*
    uint32_t symbol;   // index into ElfFile::symbols; the addend is in place
};

// One SHT_REL section and the relocations it holds, in file order.
struct ElfRelocSection {
    uint32_t index;    // of the REL section itself
    uint32_t target;   // of the section it patches
    std::vector<ElfReloc> relocs;
};

// Where one relocation is: relocations[set].relocs[index].
struct ElfRelocRef {
    uint32_t offset;   // of the patched word
    uint32_t set, index;
};

struct ElfFile {
    std::string path;             // as given, for messages
    std::vector<uint8_t> bytes;   // the whole file
    uint16_t type = 0, machine = 0;
    uint32_t flags = 0;
    std::vector<ElfSection> sections;   // index 0 is the null section
    uint32_t symtab = 0;                // index of .symtab, 0 if none
    std::vector<ElfSymbol> symbols;     // of .symtab, index 0 the null symbol
    std::vector<ElfRelocSection> relocations;
    // For each section, by index, the relocations that patch it (all but
    // R_ARM_NONE), sorted by offset and, at one offset, in file order; so
    // elf_find_reloc is a binary search, not a scan of every relocation.
    std::vector<std::vector<ElfRelocRef>> relocs_by_section;
};

// Reads and parses a file. Also checks it is an ARM relocatable object.
bool elf_read_file(const std::string &path, ElfFile *out, std::string *error);

// Parses bytes already in memory; `path` only names them in messages.
bool elf_parse(std::vector<uint8_t> bytes, const std::string &path, ElfFile *out, std::string *error);

// "R_ARM_ABS32" for a known type, nullptr for any other.
const char *elf_reloc_name(uint32_t type);

// "[3] .data": how messages name a section.
std::string elf_section_label(const ElfFile &f, uint32_t index);

// Index of the first section or symbol with that name, or -1.
int elf_find_section(const ElfFile &f, const std::string &name);
int elf_find_symbol(const ElfFile &f, const std::string &name);

// The relocation that patches the word at `offset` of section `section`
// (the first in file order if several do), or nullptr when none does.
const ElfReloc *elf_find_reloc(const ElfFile &f, uint32_t section, uint32_t offset);

// The 32-bit little-endian word at `offset` of section `section`; a NOBITS
// section reads as zeros. False (with a message) if it does not fit.
bool elf_read_word(const ElfFile &f, uint32_t section, uint32_t offset, uint32_t *value, std::string *error);

// The NUL-terminated text at `offset` of section `section`. False (with a
// message) if the section has no contents there or the text runs past it.
bool elf_string_at(const ElfFile &f, uint32_t section, uint32_t offset, std::string *text, std::string *error);

// Where a relocated word points, once the relocation is applied: a section
// and an offset in it, or an undefined symbol (plus an addend).
struct ElfTarget {
    bool undefined = false;   // then `symbol` names it and `offset` is the addend
    uint32_t section = 0;
    uint32_t offset = 0;
    uint32_t symbol = 0;   // the relocation's symbol
};

// Resolves the R_ARM_ABS32 word at `offset` of `section`. A word without a
// relocation resolves to `*is_null` = true when it is 0 and is an error
// otherwise (an address the file cannot mean); any other relocation type,
// an absolute symbol, or a target past its section's end is an error too.
bool elf_resolve_pointer(const ElfFile &f, uint32_t section, uint32_t offset, ElfTarget *target, bool *is_null,
                         std::string *error);

// The best name for the place `offset` of `section`: a function or object
// symbol defined exactly there (a global one first), or "" if none.
std::string elf_symbol_at(const ElfFile &f, uint32_t section, uint32_t offset);
