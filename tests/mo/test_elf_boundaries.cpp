// test_elf_boundaries.cpp - the ELF reader at the byte around each of its
// bounds, on the real build/demo.mo: what ends exactly at a limit is read,
// one byte more is refused with its reason. The header, a section's
// contents against the file's end, a relocation's word against its
// section's end, the last symbol, the last byte of a string table, and a
// pointer to the very end of a section.
#include <functional>

#include "modfile/elf.h"
#include "mo_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t SH_OFFSET = 16, SH_SIZE = 20;

const Bytes &demo()
{
    static const Bytes b = mo::read_bytes(DEMO_MO_PATH);
    return b;
}

bool parse(const Bytes &b, ElfFile *f, std::string *err) { return elf_parse(b, "edge.mo", f, err); }

TEST(ElfBoundaries, EachLimitHoldsToTheByte)
{
    ASSERT_GT(demo().size(), 1000u) << "cannot read " << DEMO_MO_PATH;
    ElfFile f;
    std::string err;
    ASSERT_TRUE(parse(demo(), &f, &err)) << err;
    const uint32_t comment = mo::raw_section_index(demo(), ".comment");
    const uint32_t comment_size = mo::le32(demo(), mo::shdr(demo(), comment) + SH_SIZE);
    // A relocation of .rel.data and where it patches.
    const uint32_t rel = mo::raw_section_index(demo(), ".rel.data");
    const size_t rel_at = mo::le32(demo(), mo::shdr(demo(), rel) + SH_OFFSET);
    const uint32_t data_size = mo::le32(demo(), mo::shdr(demo(), mo::raw_section_index(demo(), ".data")) + SH_SIZE);

    struct Case {
        const char *what;
        std::function<void(Bytes &)> edit;
        const char *refusal;   // nullptr: read
    } cases[] = {
        {"the file as built", [](Bytes &) {}, nullptr},
        {"a header of 51 bytes", [](Bytes &b) { b.resize(51); },
         "truncated: 51 bytes, shorter than the 52-byte ELF32 header"},
        {"a header of 48 bytes", [](Bytes &b) { b.resize(48); },
         "truncated: 48 bytes, shorter than the 52-byte ELF32 header"},
        {"contents that end the file",
         [&](Bytes &b) { mo::put32(b, mo::shdr(b, comment) + SH_OFFSET, (uint32_t)(b.size() - comment_size)); },
         nullptr},
        {"contents one byte past the file",
         [&](Bytes &b) { mo::put32(b, mo::shdr(b, comment) + SH_OFFSET, (uint32_t)(b.size() - comment_size + 1)); },
         "run past the end of the file"},
        {"a relocation of the section's last word", [&](Bytes &b) { mo::put32(b, rel_at, data_size - 4); }, nullptr},
        {"a relocation three bytes from the section's end", [&](Bytes &b) { mo::put32(b, rel_at, data_size - 3); },
         "past the end of [5] .data"},
    };
    for (const Case &c : cases) {
        Bytes b = demo();
        c.edit(b);
        ElfFile g;
        std::string e;
        bool ok = parse(b, &g, &e);
        if (!c.refusal) {
            EXPECT_TRUE(ok) << c.what << ": " << e;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_NE(e.find(c.refusal), std::string::npos) << c.what << ": " << e;
        }
    }
}

// The last entry of the symbol table is read like the first, and a text
// may be the empty one at a string table's last byte.
TEST(ElfBoundaries, LastSymbolAndLastStringAreRead)
{
    const Bytes &b = demo();
    ElfFile f;
    std::string err;
    ASSERT_TRUE(parse(b, &f, &err)) << err;
    const uint32_t symtab = mo::raw_section_index(b, ".symtab");
    const uint32_t strtab = mo::le32(b, mo::shdr(b, symtab) + 24);
    const uint32_t count = mo::le32(b, mo::shdr(b, symtab) + SH_SIZE) / 16;
    const size_t last = mo::le32(b, mo::shdr(b, symtab) + SH_OFFSET) + (size_t)(count - 1) * 16;
    const std::string last_name = (const char *)&b.at(mo::le32(b, mo::shdr(b, strtab) + SH_OFFSET) + mo::le32(b, last));
    ASSERT_FALSE(last_name.empty());
    EXPECT_EQ(f.symbols.size(), count);
    EXPECT_EQ(elf_find_symbol(f, last_name), (int)count - 1) << last_name;

    const uint32_t strtab_size = mo::le32(b, mo::shdr(b, strtab) + SH_SIZE);
    std::string text = "unset";
    EXPECT_TRUE(elf_string_at(f, strtab, strtab_size - 1, &text, &err)) << err;
    EXPECT_EQ(text, "");
    EXPECT_FALSE(elf_string_at(f, strtab, strtab_size, &text, &err));
    EXPECT_NE(err.find("no text there"), std::string::npos) << err;
}

// A pointer may point at the very end of a section (the end of an array),
// never past it.
TEST(ElfBoundaries, PointerToTheEndOfItsSection)
{
    ElfFile f;
    std::string err;
    ASSERT_TRUE(parse(demo(), &f, &err)) << err;
    int data = elf_find_section(f, ".data");
    ASSERT_GT(data, 0);
    // The first relocation of .data names a section symbol; the word it
    // patches holds the offset into that section.
    const ElfReloc *r = nullptr;
    for (const ElfRelocSection &rs : f.relocations)
        if (rs.target == (uint32_t)data && !rs.relocs.empty())
            r = &rs.relocs[0];
    ASSERT_TRUE(r);
    const ElfSymbol &sym = f.symbols[r->symbol];
    ASSERT_EQ(sym.type, ELF_STT_SECTION) << sym.name;
    const uint32_t end = f.sections[sym.shndx].size;
    const size_t word = f.sections[data].offset + r->offset;
    for (uint32_t at : {end, end + 1}) {
        Bytes b = demo();
        mo::put32(b, word, at - sym.value);
        ElfFile g;
        ASSERT_TRUE(parse(b, &g, &err)) << err;
        ElfTarget t;
        bool null = true;
        bool ok = elf_resolve_pointer(g, (uint32_t)data, r->offset, &t, &null, &err);
        if (at == end) {
            EXPECT_TRUE(ok) << err;
            EXPECT_EQ(t.section, sym.shndx);
            EXPECT_EQ(t.offset, end);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(err.find("past the end of"), std::string::npos) << err;
        }
    }
}

}   // namespace

// Where a local and a global symbol share an address, the place is named
// by the global (the name other objects know it by); a local names it only
// when it is alone there.
TEST(ElfBoundaries, GlobalNamesAPlaceALocalSharesWithIt)
{
    ElfFile f;
    std::string err;
    ASSERT_TRUE(parse(demo(), &f, &err)) << err;
    // A global object or function and a local one in the same section.
    auto named_kind = [](const ElfSymbol &s) { return s.type == ELF_STT_FUNC || s.type == ELF_STT_OBJECT; };
    int global = -1, local = -1;
    for (size_t i = 1; i < f.symbols.size() && global < 0; i++)
        if (named_kind(f.symbols[i]) && f.symbols[i].bind == ELF_STB_GLOBAL && f.symbols[i].shndx > 0 &&
            f.symbols[i].shndx < f.sections.size())
            global = (int)i;
    ASSERT_GT(global, 0);
    for (size_t i = 1; i < f.symbols.size() && local < 0; i++)
        if (named_kind(f.symbols[i]) && f.symbols[i].bind == ELF_STB_LOCAL &&
            f.symbols[i].shndx == f.symbols[global].shndx)
            local = (int)i;
    ASSERT_GT(local, 0) << "no local beside " << f.symbols[global].name;
    const ElfSymbol &g = f.symbols[global];
    EXPECT_EQ(elf_symbol_at(f, g.shndx, g.value), g.name);
    // The local moved onto the global's address: the global still names it.
    const uint32_t symtab = mo::raw_section_index(demo(), ".symtab");
    Bytes b = demo();
    const size_t entry = mo::le32(b, mo::shdr(b, symtab) + SH_OFFSET) + (size_t)local * 16;
    mo::put32(b, entry + 4, g.value);
    mo::put32(b, entry + 8, g.size);
    ElfFile moved;
    ASSERT_TRUE(parse(b, &moved, &err)) << err;
    EXPECT_EQ(elf_symbol_at(moved, g.shndx, g.value), g.name) << "not " << f.symbols[local].name;
}
