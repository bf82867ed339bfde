// test_module_file_malformed.cpp - module files that are not valid, made
// from the real build/demo.mo by small edits: the reader and kvhost inspect
// must reject each with a message naming what is wrong, exit 1, and never
// crash, whatever the bytes.
#include <cstring>
#include <functional>

#include "modfile/elf.h"
#include "mo_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Offsets of ELF32 structures, from the bytes alone.
constexpr size_t E_FLAGS = 36, E_SHSTRNDX = 50;
// These count from the start of a section header, which mo::shdr finds, while the E_ offsets count
// from the start of the file.
constexpr size_t SH_NAME = 0, SH_TYPE = 4, SH_OFFSET = 16, SH_SIZE = 20;

// Gives the place of a section's contents in the file. It works on raw bytes, so the edits do not
// depend on the reader they are meant to test.
size_t section_offset(const Bytes &b, const std::string &name)
{
    return mo::le32(b, mo::shdr(b, mo::raw_section_index(b, name)) + SH_OFFSET);
}

// Byte offset of symbol `i` of .symtab.
size_t symbol_entry(const Bytes &b, uint32_t i) { return section_offset(b, ".symtab") + (size_t)i * 16; }

// Compares the names as stored, without demangling, and skips the null symbol. A miss is recorded
// but not fatal: the caller gets index 0 and its edit then lands on the null symbol.
uint32_t symbol_index(const Bytes &b, const std::string &name)
{
    uint32_t sh = mo::raw_section_index(b, ".symtab");
    // Offset 24 of a section header is its link field, which for a symbol table is the index of
    // the string table holding its names.
    uint32_t strtab = mo::le32(b, mo::shdr(b, sh) + 24);
    size_t names = mo::le32(b, mo::shdr(b, strtab) + SH_OFFSET);
    uint32_t count = mo::le32(b, mo::shdr(b, sh) + SH_SIZE) / 16;
    for (uint32_t i = 1; i < count; i++)
        if (name == (const char *)&b.at(names + mo::le32(b, symbol_entry(b, i))))
            return i;
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

// The relocation of section `rel` that patches offset `at`.
size_t reloc_entry(const Bytes &b, const std::string &rel, uint32_t at)
{
    // Entries are 8 bytes: the patched offset, then a word with the symbol index in the upper 24
    // bits and the type in the lowest byte. Callers therefore change the type alone through the
    // byte at entry + 4. A miss records a failure and returns the first entry.
    size_t start = section_offset(b, rel);
    uint32_t size = mo::le32(b, mo::shdr(b, mo::raw_section_index(b, rel)) + SH_SIZE);
    for (size_t e = start; e < start + size; e += 8)
        if (mo::le32(b, e) == at)
            return e;
    ADD_FAILURE() << "no relocation at " << at << " in " << rel;
    return start;
}

// Where __module_info_demo's word `word` sits, as an offset in .data.
uint32_t info_word(const Bytes &b, uint32_t word)
{
    // Word 4 bytes into a symbol is its value, here an offset in .data. If the record sat at 0x10,
    // word 3, the init pointer, would be at 0x1c. Add the section's own file offset to reach the
    // byte in the file.
    return mo::le32(b, symbol_entry(b, symbol_index(b, "__module_info_demo")) + 4) + 4 * word;
}

// One way to damage the file. `edit` changes a private copy in place and may change its length.
// The same `message` is sought in the output of kvhost inspect and, where the reader rejects the
// file, in the reader's error too.
struct Malformed {
    const char *name;
    std::function<void(Bytes &)> edit;
    const char *message;   // part of the error, as printed
    bool reader_rejects;   // false: the ELF is sound, the module is not
};

// Plain numbers in the edits are field offsets: 16 and 18 in the file header are the type and
// machine, and 4 and 14 in a symbol its value and section index. An edit that changes a word the
// record needs must leave the others valid, or another message could come first.
const Malformed cases[] = {
    {"empty", [](Bytes &b) { b.clear(); }, "not an ELF file", true},
    {"truncated in the header", [](Bytes &b) { b.resize(40); },
     "truncated: 40 bytes, shorter than the 52-byte ELF32 header", true},
    {"truncated in the section headers", [](Bytes &b) { b.resize(mo::shdr(b, mo::section_count(b) - 1) + 8); },
     "section header table", true},
    {"not ELF", [](Bytes &b) { b[1] = 'X'; }, "not an ELF file", true},
    {"wrong class", [](Bytes &b) { b[4] = 2; }, "ELF class 2 (ELF64), expected 1 (ELF32)", true},
    {"big-endian", [](Bytes &b) { b[5] = 2; }, "expected 1 (little-endian)", true},
    {"executable, not relocatable", [](Bytes &b) { mo::put16(b, 16, 2); },
     "ELF type 2, expected 1 (relocatable object)", true},
    {"not ARM", [](Bytes &b) { mo::put16(b, 18, 3); }, "machine 3, expected 40 (ARM)", true},
    {"section name table out of range", [](Bytes &b) { mo::put16(b, E_SHSTRNDX, (uint16_t)mo::section_count(b)); },
     "section name table index", true},
    {"section contents past the end of the file",
     [](Bytes &b) { mo::put32(b, mo::shdr(b, mo::raw_section_index(b, ".data")) + SH_OFFSET, (uint32_t)b.size() - 2); },
     "contents (offset", true},
    {"section size wraps around",
     [](Bytes &b) { mo::put32(b, mo::shdr(b, mo::raw_section_index(b, ".text")) + SH_SIZE, 0xfffffff0u); },
     "run past the end of the file", true},
    // A NULL section still has an offset and size, and a symbol may sit in
    // it: the record is then read from wherever the offset points.
    {"null section with contents past the end of the file",
     [](Bytes &b) {
         // Moves the info symbol into .comment, makes that section NULL and points it far beyond
         // the file. The record's 0x14 bytes fit the section's size, so the symbol itself passes
         // the range check and only the section's offset is wrong.
         uint32_t comment = mo::raw_section_index(b, ".comment");
         size_t info = symbol_entry(b, symbol_index(b, "__module_info_demo"));
         mo::put32(b, mo::shdr(b, comment) + SH_TYPE, ELF_SHT_NULL);
         mo::put32(b, mo::shdr(b, comment) + SH_OFFSET, 0x7ffffff0u);
         mo::put32(b, info + 4, 0);   // the record fits in the section's 0x1d bytes
         mo::put16(b, info + 14, (uint16_t)comment);
     },
     "contents (offset 0x7ffffff0", true},
    {"bad section name index", [](Bytes &b) { mo::put32(b, mo::shdr(b, 2) + SH_NAME, 0x7ffff); },
     "section 2: string index 0x7ffff past the end of", true},
    {"bad symbol name index", [](Bytes &b) { mo::put32(b, symbol_entry(b, 3), 0x123456); },
     "symbol 3: string index 0x123456 past the end of", true},
    {"symbol in a section that does not exist",
     [](Bytes &b) { mo::put16(b, symbol_entry(b, symbol_index(b, "__module_info_demo")) + 14, 300); },
     "(__module_info_demo): section index 300 out of range", true},
    {"symbol past its section's end",
     [](Bytes &b) { mo::put32(b, symbol_entry(b, symbol_index(b, "__module_info_demo")) + 4, 0x100000); },
     "(__module_info_demo): value 0x100000 and size 0x14 run past the end of", true},
    {"relocation naming a symbol that does not exist",
     [](Bytes &b) {
         size_t e = reloc_entry(b, ".rel.data", info_word(b, 1));
         // The upper 24 bits are 0xffff, giving symbol 65535, and the low byte keeps the valid
         // pointer type, so the index alone is wrong.
         mo::put32(b, e + 4, 0xffff00 | ELF_R_ARM_ABS32);
     },
     "symbol index 65535 out of range", true},
    {"relocation type the host does not know",
     [](Bytes &b) {
         size_t e = reloc_entry(b, ".rel.data", info_word(b, 3));
         // Overwrites just the type byte and leaves the symbol index as it was.
         b[e + 4] = 99;
     },
     "unknown type 99", true},
    {"relocation past the section it patches",
     [](Bytes &b) { mo::put32(b, reloc_entry(b, ".rel.data", info_word(b, 3)), 0x8000); },
     "offset 0x8000 past the end of", true},
    {"EABI version 4", [](Bytes &b) { mo::put32(b, E_FLAGS, (mo::le32(b, E_FLAGS) & 0x00ffffff) | 0x04000000); },
     "EABI version 4, expected 5", false},
    {"hard-float ABI", [](Bytes &b) { mo::put32(b, E_FLAGS, (mo::le32(b, E_FLAGS) & ~0x200u) | 0x400); }, "hard-float",
     false},
    {"no module info",
     [](Bytes &b) {
         // The array includes the closing NUL, so the search finds the complete name and not the
         // start of a longer one. Index 9 is the 'i' of "info"; replacing one letter by another
         // keeps every offset in the file unchanged.
         const char name[] = "__module_info_demo";
         auto at = std::search(b.begin(), b.end(), name, name + sizeof name);
         // A fatal failure in here only leaves the lambda. The test asks HasFatalFailure
         // afterwards and stops.
         ASSERT_NE(at, b.end());
         at[9] = 'X';
     },
     "no global __module_info_<name> symbol: not a module", false},
    {"wrong magic", [](Bytes &b) { b[section_offset(b, ".data") + info_word(b, 0)] = 0x5b; },
     "module info magic 0x65b, expected 0x65a", false},
    {"init pointer with a relative relocation",
     [](Bytes &b) { b[reloc_entry(b, ".rel.data", info_word(b, 3)) + 4] = ELF_R_ARM_REL32; },
     "relocation R_ARM_REL32 where a pointer needs R_ARM_ABS32", false},
    {"pointer without a relocation",
     [](Bytes &b) {
         // The word also gets a non-zero value, because a zero without a relocation is how the
         // records hold an empty field.
         b[reloc_entry(b, ".rel.data", info_word(b, 3)) + 4] = ELF_R_ARM_NONE;
         mo::put32(b, section_offset(b, ".data") + info_word(b, 3), 0x1234);
     },
     "pointer 0x00001234 has no relocation", false},
    {"name pointer past its section",
     [](Bytes &b) { mo::put32(b, section_offset(b, ".data") + info_word(b, 1), 0x7fff0); },
     "points at 0x7fff0, past the end of", false},
};

// gtest finds this by argument lookup and uses it to print the parameter, which it would otherwise
// show as raw bytes.
void PrintTo(const Malformed &m, std::ostream *os) { *os << m.name; }

class MalformedModule : public ::testing::TestWithParam<Malformed> {
protected:
    // The file is read once for all cases and handed out by value, so no edit can reach the cached
    // bytes or a later case.
    static Bytes original()
    {
        static const Bytes b = mo::read_bytes(DEMO_MO_PATH);
        return b;
    }
};

TEST_P(MalformedModule, IsRejectedWithItsReason)
{
    const Malformed &c = GetParam();
    Bytes b = original();
    // The edits index straight into the bytes, so an empty or tiny file has to stop the test
    // before they run.
    ASSERT_GT(b.size(), 1000u) << "cannot read " << DEMO_MO_PATH;
    c.edit(b);
    if (HasFatalFailure())
        return;

    // Checks two layers. The reader must refuse a broken ELF file but accept a sound one whose
    // module records are wrong. The command, run below on the same bytes, must refuse both kinds.
    ElfFile f;
    std::string error;
    bool parsed = elf_parse(b, "bad.mo", &f, &error);
    if (c.reader_rejects) {
        EXPECT_FALSE(parsed);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // "bad.mo: " is 8 characters, the name given to elf_parse with a colon and a space. The
        // file need not exist for this call.
        EXPECT_EQ(error.compare(0, 8, "bad.mo: "), 0) << "names the file: " << error;
    } else {
        EXPECT_TRUE(parsed) << error;
    }

    std::string path = mo::scratch_dir() + "/bad.mo";
    mo::write_bytes(path, b.data(), b.size());
    test_files::KvhostRun run = test_files::kvhost({"inspect", path});
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(path), std::string::npos) << "names the file: " << run.output;
}

INSTANTIATE_TEST_SUITE_P(Edits, MalformedModule, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Malformed> &info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // and the case names contain spaces and commas. The results must also
                             // differ from one another.
                             return mo::param_name(info.param.name);
                         });

// Every prefix of the file is a truncated file: each must be rejected.
TEST(MalformedModuleSweep, EveryTruncationIsRejected)
{
    Bytes whole = mo::read_bytes(DEMO_MO_PATH);
    ASSERT_GT(whole.size(), 1000u);
    // Tries every length below 256, which takes in the whole 52-byte header, then every 37th to
    // save time. As 37 is odd, the later cuts fall on changing alignments. The full length is
    // never tried, since it is the valid file.
    for (size_t n = 0; n < whole.size(); n += n < 256 ? 1 : 37) {
        ElfFile f;
        std::string error;
        EXPECT_FALSE(elf_parse(Bytes(whole.begin(), whole.begin() + n), "cut.mo", &f, &error)) << n << " bytes";
        EXPECT_FALSE(error.empty()) << n << " bytes";
    }
}

// Random damage to the parts the reader interprets (ELF header, section
// headers, symbols, relocations and the records): kvhost inspect either
// reports the file or rejects it, and never crashes. The seed is fixed.
TEST(MalformedModuleSweep, RandomDamageNeverCrashesInspect)
{
    Bytes whole = mo::read_bytes(DEMO_MO_PATH);
    ASSERT_GT(whole.size(), 1000u);
    // Pairs of start and size. The first two are the file header and the section header table, at
    // 40 bytes a header. The loop adds the contents of the sections the reader or the records
    // depend on.
    std::vector<std::pair<size_t, size_t>> regions = {{0, 52}, {mo::shdr(whole, 0), mo::section_count(whole) * 40}};
    for (uint32_t i = 1; i < mo::section_count(whole); i++) {
        std::string name = mo::raw_section_name(whole, i);
        if (name == ".symtab" || name.compare(0, 4, ".rel") == 0 || name == ".data" || name == ".module_strings" ||
            name == ".config_vars")
            regions.push_back(
                {mo::le32(whole, mo::shdr(whole, i) + SH_OFFSET), mo::le32(whole, mo::shdr(whole, i) + SH_SIZE)});
    }
    std::string dir = mo::scratch_dir();
    uint32_t state = 12345;
    // A small linear congruential generator whose unsigned arithmetic wraps by definition, so a
    // run repeats exactly on any machine. The lowest bits of such a generator repeat after a few
    // steps, so they are shifted out before the % operations use them.
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    int rejected = 0;
    // The floor below is 120 / 4 = 30, so at least 31 runs must end in a rejection.
    const int runs = 120;
    for (int k = 0; k < runs; k++) {
        Bytes b = whole;
        // One to four bytes are overwritten in each run.
        int hits = 1 + next() % 4;
        for (int h = 0; h < hits; h++) {
            // A region is picked first and then a byte in it, so the short file header is hit as
            // often as a long table.
            const auto &r = regions[next() % regions.size()];
            // An empty section would make the % below divide by zero.
            if (r.second)
                b[r.first + next() % r.second] = (uint8_t)next();
        }
        ElfFile f;
        std::string error;
        elf_parse(b, "damaged.mo", &f, &error);   // must return, either way

        std::string path = dir + "/damaged.mo";
        mo::write_bytes(path, b.data(), b.size());
        test_files::KvhostRun run = test_files::kvhost({"inspect", path});
        ASSERT_FALSE(run.crashed) << "damage " << k << " crashed inspect:\n" << run.output;
        // Status 0 is allowed because damage may land where it does no harm, or write the value
        // that was already there.
        ASSERT_TRUE(run.status == 0 || run.status == 1) << "damage " << k << ": " << run.output;
        if (run.status == 1) {
            // A rejection must come from the command's own error path and name the file, not just
            // end with status 1.
            EXPECT_NE(run.output.find("kvhost inspect: " + path + ": "), std::string::npos) << run.output;
            rejected++;
        }
    }
    // The sweep only means something if the damage is often fatal.
    EXPECT_GT(rejected, runs / 4);
}

}   // namespace
