// elf.cpp - the module file reader: parses an ELF32 little-endian ARM
// relocatable object and checks every offset, size and index in it before
// anything looks behind them (see elf.h for the list).
#include "modfile/elf.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "util/files.h"
#include "util/text.h"

namespace {

// Sizes of the records as they lie in the file. Fields are read from the bytes at fixed offsets
// within them, so the host's struct layout plays no part.
constexpr size_t EHDR_SIZE = 52;
constexpr size_t SHDR_SIZE = 40;
constexpr size_t SYM_SIZE = 16;
constexpr size_t REL_SIZE = 8;

// Neither this nor get32 checks its range: the caller must have shown that the bytes exist.
uint16_t get16(const std::vector<uint8_t> &b, size_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }

uint32_t get32(const std::vector<uint8_t> &b, size_t at) { return le32(&b[at]); }

// True when [offset, offset + size) lies within [0, limit); no overflow.
bool fits(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

bool fail(std::string *error, const std::string &path, const std::string &what)
{
    if (error)
        *error = path + ": " + what;
    return false;
}

// 8 & 7 is 0 and passes, 12 & 11 is 8 and does not. For 0, v - 1 wraps to all ones and the result
// is 0, so an alignment of 0 is accepted.
bool is_power_of_two_or_zero(uint32_t v) { return (v & (v - 1)) == 0; }

// The NUL-terminated name at `index` of string table `strtab`, whose
// contents elf_parse has already found inside the file.
bool read_name(const ElfFile &f, uint32_t strtab, uint32_t index, std::string *name, const std::string &who,
               std::string *error)
{
    const ElfSection &s = f.sections[strtab];
    // Also refuses every index into an empty table, so the subtraction below leaves at least one
    // byte to search.
    if (index >= s.size)
        return fail(error, f.path,
                    format("%s: string index 0x%x past the end of %s (size 0x%x)", who.c_str(), index,
                           elf_section_label(f, strtab).c_str(), s.size));
    const char *begin = (const char *)f.bytes.data() + s.offset + index;
    // The search stops at the end of the section, so a string cannot run on into whatever follows
    // the table in the file.
    const void *nul = std::memchr(begin, 0, s.size - index);
    if (!nul)
        return fail(error, f.path,
                    format("%s: string at index 0x%x of %s has no terminating NUL", who.c_str(), index,
                           elf_section_label(f, strtab).c_str()));
    name->assign(begin, (const char *)nul);
    return true;
}

// Checks in the order in which bytes become needed: 4 for the magic, 6 for class and encoding,
// then all 52. A 64-bit or big-endian file is thus refused for what it is before any field is read
// at an ELF32 little-endian offset. On success the whole section header table lies in the file and
// *shstrndx is a valid, nonzero section index.
bool parse_header(ElfFile *f, uint32_t *shoff, uint32_t *shnum, uint32_t *shstrndx, std::string *error)
{
    const std::vector<uint8_t> &b = f->bytes;
    if (b.size() < 4 || std::memcmp(b.data(),
                                    "\x7f"
                                    "ELF",
                                    4) != 0)
        return fail(error, f->path, "not an ELF file (no \\x7fELF magic)");
    // Covers b[4] and b[5], which are read before the full header size is required.
    if (b.size() < 6)
        return fail(error, f->path, format("truncated: %zu bytes, shorter than the ELF header", b.size()));
    if (b[4] != 1)
        return fail(error, f->path, format("ELF class %u%s, expected 1 (ELF32)", b[4], b[4] == 2 ? " (ELF64)" : ""));
    if (b[5] != 1)
        return fail(error, f->path, format("data encoding %u, expected 1 (little-endian)", b[5]));
    if (b.size() < EHDR_SIZE)
        return fail(error, f->path, format("truncated: %zu bytes, shorter than the 52-byte ELF32 header", b.size()));
    if (b[6] != 1 || get32(b, 20) != 1)
        return fail(error, f->path, format("ELF version %u, expected 1", b[6]));

    f->type = get16(b, 16);
    f->machine = get16(b, 18);
    // Stored for the caller; nothing here depends on its value.
    f->flags = get32(b, 36);
    if (f->type != ELF_ET_REL)
        return fail(error, f->path, format("ELF type %u, expected 1 (relocatable object)", f->type));
    if (f->machine != ELF_EM_ARM)
        return fail(error, f->path, format("machine %u, expected 40 (ARM)", f->machine));

    *shoff = get32(b, 32);
    uint32_t shentsize = get16(b, 46);
    *shnum = get16(b, 48);
    *shstrndx = get16(b, 50);
    if (*shnum == 0)
        return fail(error, f->path, "no section headers (or an extended count, unsupported)");
    // parse_sections steps through the table by SHDR_SIZE, so any other entry size would make it
    // read fields from the wrong places.
    if (shentsize != SHDR_SIZE)
        return fail(error, f->path, format("section header size %u, expected 40", shentsize));
    if (!fits(*shoff, (uint64_t)*shnum * SHDR_SIZE, b.size()))
        return fail(error, f->path,
                    format("section header table (offset 0x%x, %u entries) runs past the end "
                           "of the file (%zu bytes)",
                           *shoff, *shnum, b.size()));
    if (*shstrndx == ELF_SHN_UNDEF || *shstrndx >= *shnum)
        return fail(error, f->path,
                    format("section name table index %u out of range (%u sections)", *shstrndx, *shnum));
    return true;
}

// Takes two passes. The first reads all headers and checks their ranges; the second reads the
// names, which need the name table's own offset and size checked first. Errors of the first pass
// can therefore give a section by number only.
bool parse_sections(ElfFile *f, uint32_t shoff, uint32_t shnum, uint32_t shstrndx, std::string *error)
{
    const std::vector<uint8_t> &b = f->bytes;
    // Sized once; the later steps hold references into this vector, so it must not grow after
    // this.
    f->sections.resize(shnum);
    for (uint32_t i = 0; i < shnum; i++) {
        size_t h = shoff + (size_t)i * SHDR_SIZE;
        ElfSection &s = f->sections[i];
        s.type = get32(b, h + 4);
        s.flags = get32(b, h + 8);
        s.addr = get32(b, h + 12);
        s.offset = get32(b, h + 16);
        s.size = get32(b, h + 20);
        s.link = get32(b, h + 24);
        s.info = get32(b, h + 28);
        s.align = get32(b, h + 32);
        s.entsize = get32(b, h + 36);
        // NULL sections too: a symbol may name one, and its bytes are then
        // read through offset and size like any other's (section 0 has 0, 0).
        if (s.type != ELF_SHT_NOBITS && !fits(s.offset, s.size, b.size()))
            return fail(error, f->path,
                        format("section %u: contents (offset 0x%x, size 0x%x) run past the end "
                               "of the file (%zu bytes)",
                               i, s.offset, s.size, b.size()));
        if (!is_power_of_two_or_zero(s.align))
            return fail(error, f->path, format("section %u: alignment %u is not a power of two", i, s.align));
    }
    // Being a string table also means it is not NOBITS, so the loop above has checked its range,
    // and read_name relies on that.
    if (f->sections[shstrndx].type != ELF_SHT_STRTAB)
        return fail(error, f->path, format("section name table (section %u) is not a string table", shstrndx));
    for (uint32_t i = 0; i < shnum; i++) {
        // The name index is the first field of the header, which the first pass left out.
        uint32_t name = get32(b, shoff + (size_t)i * SHDR_SIZE);
        if (!read_name(*f, shstrndx, name, &f->sections[i].name, format("section %u", i), error))
            return false;
    }
    return true;
}

// Index 0 stands for "no symbol table" in f->symtab, which works because section 0 is skipped in
// the search. An object without one is accepted with an empty symbol list; parse_relocations then
// refuses any REL section in it.
bool parse_symbols(ElfFile *f, std::string *error)
{
    const std::vector<uint8_t> &b = f->bytes;
    uint32_t shnum = (uint32_t)f->sections.size();
    for (uint32_t i = 1; i < shnum; i++) {
        if (f->sections[i].type != ELF_SHT_SYMTAB)
            continue;
        if (f->symtab)
            return fail(error, f->path,
                        format("%s: a second symbol table (the first is %s)", elf_section_label(*f, i).c_str(),
                               elf_section_label(*f, f->symtab).c_str()));
        f->symtab = i;
    }
    if (!f->symtab)
        return true;

    const ElfSection &st = f->sections[f->symtab];
    std::string label = elf_section_label(*f, f->symtab);
    // The entry size must match because the loop below steps by SYM_SIZE; a size of 0x30 makes 3
    // symbols.
    if (st.entsize != SYM_SIZE || st.size % SYM_SIZE)
        return fail(error, f->path,
                    format("%s: entry size %u and size 0x%x, expected entries of 16 bytes", label.c_str(), st.entsize,
                           st.size));
    // The range tests come first, so that sections[st.link] is not read with a bad index. The type
    // test rules out NOBITS, whose range is unchecked.
    if (st.link == 0 || st.link >= shnum || f->sections[st.link].type != ELF_SHT_STRTAB)
        return fail(error, f->path, format("%s: string table index %u is not a string table", label.c_str(), st.link));
    uint32_t count = st.size / SYM_SIZE;
    // info is the index of the first symbol that is not local. Equal to count is allowed: then all
    // symbols are local.
    if (st.info > count)
        return fail(error, f->path,
                    format("%s: first global symbol %u past the %u symbols", label.c_str(), st.info, count));

    f->symbols.resize(count);
    for (uint32_t i = 0; i < count; i++) {
        size_t e = st.offset + (size_t)i * SYM_SIZE;
        ElfSymbol &sym = f->symbols[i];
        uint32_t name = get32(b, e);
        sym.value = get32(b, e + 4);
        sym.size = get32(b, e + 8);
        // One byte holds both: 0x12 splits into bind 1 (global) and type 2 (function).
        sym.bind = b[e + 12] >> 4;
        sym.type = b[e + 12] & 0xf;
        sym.other = b[e + 13];
        sym.shndx = get16(b, e + 14);
        std::string who = format("%s: symbol %u", label.c_str(), i);
        // Read before the section index is looked at, so undefined, absolute and common symbols
        // get their names too.
        if (!read_name(*f, st.link, name, &sym.name, who, error))
            return false;
        who += " (" + sym.name + ")";
        // These are special numbers, not places in the section table, and the value is then not an
        // offset into a section. The test has to come before the range check, which ABS and COMMON
        // would otherwise fail.
        if (sym.shndx == ELF_SHN_UNDEF || sym.shndx == ELF_SHN_ABS || sym.shndx == ELF_SHN_COMMON)
            continue;
        if (sym.shndx >= shnum)
            return fail(error, f->path,
                        format("%s: section index %u out of range (%u sections)", who.c_str(), sym.shndx, shnum));
        const ElfSection &in = f->sections[sym.shndx];
        // In a relocatable object the value is an offset into the section. A symbol of size 0
        // exactly at the section's end passes, as an end label needs.
        if (!fits(sym.value, sym.size, in.size))
            return fail(error, f->path,
                        format("%s: value 0x%x and size 0x%x run past the end of %s (size 0x%x)", who.c_str(),
                               sym.value, sym.size, elf_section_label(*f, sym.shndx).c_str(), in.size));
    }
    return true;
}

// Runs last, since it checks entries against both the sections and the symbols. It first decodes
// each REL section into its own ElfRelocSection, then builds relocs_by_section, a sorted list per
// patched section, through which elf_find_reloc looks up a single word.
bool parse_relocations(ElfFile *f, std::string *error)
{
    const std::vector<uint8_t> &b = f->bytes;
    uint32_t shnum = (uint32_t)f->sections.size();
    for (uint32_t i = 1; i < shnum; i++) {
        const ElfSection &rs = f->sections[i];
        std::string label = elf_section_label(*f, i);
        // An error and not a skip: passing over the section would drop its relocations unnoticed.
        if (rs.type == ELF_SHT_RELA)
            return fail(error, f->path, label + ": RELA relocations, which ARM objects do not use");
        if (rs.type != ELF_SHT_REL)
            continue;
        if (rs.entsize != REL_SIZE || rs.size % REL_SIZE)
            return fail(error, f->path,
                        format("%s: entry size %u and size 0x%x, expected entries of 8 bytes", label.c_str(),
                               rs.entsize, rs.size));
        // The second test matters when there is no symbol table: a link of 0 would then equal
        // f->symtab.
        if (rs.link != f->symtab || f->symtab == 0)
            return fail(error, f->path,
                        format("%s: symbol table index %u is not the symbol table", label.c_str(), rs.link));
        // info names the section the relocations patch. Checked before it is used as an index just
        // below.
        if (rs.info == 0 || rs.info >= shnum)
            return fail(error, f->path,
                        format("%s: target section %u out of range (%u sections)", label.c_str(), rs.info, shnum));
        const ElfSection &target = f->sections[rs.info];
        // A NOBITS section has no bytes in the file, so there is no word that a relocation could
        // change.
        if (target.type == ELF_SHT_NOBITS || target.type == ELF_SHT_NULL)
            return fail(error, f->path,
                        format("%s: target %s has no contents to patch", label.c_str(),
                               elf_section_label(*f, rs.info).c_str()));

        ElfRelocSection out;
        out.index = i;
        out.target = rs.info;
        uint32_t count = rs.size / REL_SIZE;
        out.relocs.resize(count);
        for (uint32_t k = 0; k < count; k++) {
            size_t e = rs.offset + (size_t)k * REL_SIZE;
            ElfReloc &r = out.relocs[k];
            r.offset = get32(b, e);
            uint32_t info = get32(b, e + 4);
            // The low 8 bits are the type and the upper 24 the symbol: 0x502 is type 2
            // (R_ARM_ABS32) against symbol 5.
            r.type = info & 0xff;
            r.symbol = info >> 8;
            // elf_reloc_name doubles as the list of accepted types, so a type added there is let
            // through here as well. elf_resolve_pointer prints the name without a null test and
            // relies on this check.
            if (!elf_reloc_name(r.type))
                return fail(error, f->path, format("%s: relocation %u: unknown type %u", label.c_str(), k, r.type));
            // Symbol 0 passes here; elf_resolve_pointer refuses it when a pointer uses it.
            if (r.symbol >= f->symbols.size())
                return fail(error, f->path,
                            format("%s: relocation %u: symbol index %u out of range (%zu "
                                   "symbols)",
                                   label.c_str(), k, r.symbol, f->symbols.size()));
            // The whole 4-byte word must fit: in a section of 0x10 bytes the last valid offset is
            // 0xc. R_ARM_NONE patches nothing, so its offset is not looked at.
            if (r.type != ELF_R_ARM_NONE && !fits(r.offset, 4, target.size))
                return fail(error, f->path,
                            format("%s: relocation %u: offset 0x%x past the end of %s (size "
                                   "0x%x)",
                                   label.c_str(), k, r.offset, elf_section_label(*f, rs.info).c_str(), target.size));
        }
        f->relocations.push_back(std::move(out));
    }
    // One list for each section, empty where nothing is patched, so the section index serves
    // directly as the key.
    f->relocs_by_section.resize(shnum);
    for (uint32_t set = 0; set < f->relocations.size(); set++) {
        const ElfRelocSection &rs = f->relocations[set];
        // R_ARM_NONE entries stay in relocations but are left out of the lookup lists, where one
        // could hide a real relocation at the same offset.
        for (uint32_t k = 0; k < rs.relocs.size(); k++)
            if (rs.relocs[k].type != ELF_R_ARM_NONE)
                f->relocs_by_section[rs.target].push_back({rs.relocs[k].offset, set, k});
    }
    // Several REL sections may patch the same target, so the lists need sorting even if each
    // section was in order. The stable sort keeps file order among equal offsets, and
    // elf_find_reloc returns the first of them.
    for (std::vector<ElfRelocRef> &v : f->relocs_by_section)
        std::stable_sort(v.begin(), v.end(),
                         [](const ElfRelocRef &a, const ElfRelocRef &b) { return a.offset < b.offset; });
    return true;
}

}   // namespace

// Gives nullptr for a type not listed, which parse_relocations takes as a reason to refuse the
// file.
const char *elf_reloc_name(uint32_t type)
{
    switch (type) {
    case ELF_R_ARM_NONE: return "R_ARM_NONE";
    case ELF_R_ARM_PC24: return "R_ARM_PC24";
    case ELF_R_ARM_ABS32: return "R_ARM_ABS32";
    case ELF_R_ARM_REL32: return "R_ARM_REL32";
    case ELF_R_ARM_CALL: return "R_ARM_CALL";
    case ELF_R_ARM_JUMP24: return "R_ARM_JUMP24";
    case ELF_R_ARM_TARGET1: return "R_ARM_TARGET1";
    case ELF_R_ARM_V4BX: return "R_ARM_V4BX";
    case ELF_R_ARM_PREL31: return "R_ARM_PREL31";
    default: return nullptr;
    }
}

// Takes any index, even one out of range, so error paths can call it freely: "[3] .text" once
// names are read, "[3]" before that or for a nameless section.
std::string elf_section_label(const ElfFile &f, uint32_t index)
{
    if (index < f.sections.size() && !f.sections[index].name.empty())
        return format("[%u] %s", index, f.sections[index].name.c_str());
    return format("[%u]", index);
}

// Builds the result in a local ElfFile and moves it out at the end, so *out keeps its old value
// when parsing fails.
bool elf_parse(std::vector<uint8_t> bytes, const std::string &path, ElfFile *out, std::string *error)
{
    ElfFile f;
    f.path = path;
    f.bytes = std::move(bytes);
    uint32_t shoff = 0, shnum = 0, shstrndx = 0;
    // The order matters, as each step indexes with values the earlier ones have checked; || stops
    // at the first that fails.
    if (!parse_header(&f, &shoff, &shnum, &shstrndx, error) || !parse_sections(&f, shoff, shnum, shstrndx, error) ||
        !parse_symbols(&f, error) || !parse_relocations(&f, error))
        return false;
    *out = std::move(f);
    return true;
}

bool elf_read_file(const std::string &path, ElfFile *out, std::string *error)
{
    // A larger file holds bytes no ELF32 offset can reach.
    std::vector<uint8_t> bytes;
    // A string of its own, so that file_read_all is given a real one even when the caller passes a
    // null error.
    std::string err;
    if (!file_read_all(path, UINT32_MAX, &bytes, &err)) {
        if (error)
            *error = err;
        return false;
    }
    return elf_parse(std::move(bytes), path, out, error);
}

// Starts at 1 because section 0 is the reserved null entry. Names need not be unique; the first
// match in file order is returned.
int elf_find_section(const ElfFile &f, const std::string &name)
{
    for (size_t i = 1; i < f.sections.size(); i++)
        if (f.sections[i].name == name)
            return (int)i;
    return -1;
}

// Skips the reserved symbol 0 and returns the first match, whatever its binding; it may be local
// or undefined, so look at shndx before using the value. Each call scans the whole table.
int elf_find_symbol(const ElfFile &f, const std::string &name)
{
    for (size_t i = 1; i < f.symbols.size(); i++)
        if (f.symbols[i].name == name)
            return (int)i;
    return -1;
}

// Finds a relocation only by the exact offset where its word starts: one at 8 is not found by
// asking for 10. The pointer leads into f.relocations, so it is valid only while f lives and that
// data is unchanged.
const ElfReloc *elf_find_reloc(const ElfFile &f, uint32_t section, uint32_t offset)
{
    if (section >= f.relocs_by_section.size())
        return nullptr;
    const std::vector<ElfRelocRef> &v = f.relocs_by_section[section];
    auto at =
        std::lower_bound(v.begin(), v.end(), offset, [](const ElfRelocRef &r, uint32_t o) { return r.offset < o; });
    if (at == v.end() || at->offset != offset)
        return nullptr;
    return &f.relocations[at->set].relocs[at->index];
}

// Gives the word as stored, with no relocation applied; where one exists, the word is just its
// addend. In a NOBITS section it reads as 0, since such a section is zero-filled at load and has
// no bytes in the file. The offset need not be aligned.
bool elf_read_word(const ElfFile &f, uint32_t section, uint32_t offset, uint32_t *value, std::string *error)
{
    if (section == 0 || section >= f.sections.size())
        return fail(error, f.path, format("section index %u out of range", section));
    const ElfSection &s = f.sections[section];
    // Applies to NOBITS sections too, whose size counts although nothing is stored.
    if (!fits(offset, 4, s.size))
        return fail(error, f.path,
                    format("%s+0x%x: a word there runs past the section's end (size 0x%x)",
                           elf_section_label(f, section).c_str(), offset, s.size));
    *value = s.type == ELF_SHT_NOBITS ? 0 : get32(f.bytes, (size_t)s.offset + offset);
    return true;
}

bool elf_string_at(const ElfFile &f, uint32_t section, uint32_t offset, std::string *text, std::string *error)
{
    if (section == 0 || section >= f.sections.size())
        return fail(error, f.path, format("section index %u out of range", section));
    const ElfSection &s = f.sections[section];
    std::string label = elf_section_label(f, section);
    // NOBITS must be ruled out before the bytes are touched: its offset and size were not checked
    // against the file.
    if (s.type == ELF_SHT_NOBITS || offset >= s.size)
        return fail(error, f.path,
                    format("%s+0x%x: no text there (section size 0x%x%s)", label.c_str(), offset, s.size,
                           s.type == ELF_SHT_NOBITS ? ", no contents" : ""));
    const char *begin = (const char *)f.bytes.data() + s.offset + offset;
    // The NUL has to lie in the same section; text that reaches the section's end without one is
    // an error, not cut short.
    const void *nul = std::memchr(begin, 0, s.size - offset);
    if (!nul)
        return fail(error, f.path,
                    format("%s+0x%x: text runs past the section's end without a NUL", label.c_str(), offset));
    text->assign(begin, (const char *)nul);
    return true;
}

// Turns a stored pointer into a section and offset, or into an undefined symbol plus addend. REL
// entries carry no addend of their own, so it is the word in place: a symbol at 0x20 and a stored
// 8 lead to offset 0x28 of the symbol's section. *target has meaning only when the call returns
// true and *is_null is false.
bool elf_resolve_pointer(const ElfFile &f, uint32_t section, uint32_t offset, ElfTarget *target, bool *is_null,
                         std::string *error)
{
    uint32_t word;
    if (!elf_read_word(f, section, offset, &word, error))
        return false;
    std::string where = format("%s+0x%x", elf_section_label(f, section).c_str(), offset);
    const ElfReloc *r = elf_find_reloc(f, section, offset);
    *is_null = false;
    if (!r) {
        // Without a relocation only 0 makes sense, as the null pointer. Any other value would be a
        // fixed address, which an object that is not yet placed in memory cannot know.
        if (word == 0) {
            *is_null = true;
            return true;
        }
        return fail(error, f.path, format("%s: pointer 0x%08x has no relocation", where.c_str(), word));
    }
    if (r->type != ELF_R_ARM_ABS32)
        return fail(
            error, f.path,
            format("%s: relocation %s where a pointer needs R_ARM_ABS32", where.c_str(), elf_reloc_name(r->type)));
    const ElfSymbol &sym = f.symbols[r->symbol];
    target->symbol = r->symbol;
    // Must come before the undefined test: entry 0 of a symbol table is normally undefined itself
    // and would pass for an external symbol.
    if (r->symbol == 0)
        return fail(error, f.path, where + ": relocation without a symbol");
    if (sym.shndx == ELF_SHN_UNDEF) {
        // The symbol has no section in this file, so target->section is not set here; check
        // undefined before reading it.
        target->undefined = true;
        target->offset = word;
        return true;
    }
    // Neither kind has a section here, and the lookup below would index sections with a reserved
    // number.
    if (sym.shndx == ELF_SHN_ABS || sym.shndx == ELF_SHN_COMMON)
        return fail(error, f.path,
                    format("%s: points at %s symbol %u (%s)", where.c_str(),
                           sym.shndx == ELF_SHN_ABS ? "absolute" : "common", r->symbol, sym.name.c_str()));
    // Added in 64 bits so the sum cannot wrap: 0x10 plus a stored 0xfffffffc gives 0x10000000c,
    // which the next test refuses, and not 0xc.
    uint64_t at = (uint64_t)sym.value + word;
    // An offset equal to the size is allowed, since a pointer may stand just past the last byte.
    // Reading there still fails in elf_read_word and elf_string_at.
    if (at > f.sections[sym.shndx].size)
        return fail(error, f.path,
                    format("%s: points at 0x%llx, past the end of %s (size 0x%x)", where.c_str(),
                           (unsigned long long)at, elf_section_label(f, sym.shndx).c_str(),
                           f.sections[sym.shndx].size));
    target->undefined = false;
    target->section = sym.shndx;
    target->offset = (uint32_t)at;
    return true;
}

// Looks for a symbol that starts exactly at offset; an address inside a function or object finds
// nothing. A global or weak name is returned at once, while a local one is held back in case a
// better name follows. The result is empty if there is no match.
std::string elf_symbol_at(const ElfFile &f, uint32_t section, uint32_t offset)
{
    std::string local;
    for (size_t i = 1; i < f.symbols.size(); i++) {
        const ElfSymbol &s = f.symbols[i];
        if (s.shndx != section || s.value != offset || s.name.empty())
            continue;
        // Leaves out section symbols and untyped labels, such as the ARM mapping symbols $a and
        // $d, which can share an address with a function.
        if (s.type != ELF_STT_FUNC && s.type != ELF_STT_OBJECT)
            continue;
        if (s.bind != ELF_STB_LOCAL)
            return s.name;
        // Keeps the first local name in table order; later ones at the same place do not replace
        // it.
        if (local.empty())
            local = s.name;
    }
    return local;
}
