// test_module_file.cpp - the built camera module file, build/demo.mo, read
// with our ELF reader: the object's kind, its sections, every record the
// host reads (bytes and relocations), its symbols and what it leaves
// undefined; and the reader itself cross-checked against llvm-readelf.
#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "modfile/elf.h"
#include "mo_test.h"

namespace {

// Reduces a symbol name to its bare function or variable name, so that C and C++ symbols compare
// alike: "_Z9demo_taskv" demangles to "demo_task()" and gives "demo_task". A name that does not
// demangle, such as the plain C name "hello_counter", is used as it stands.
std::string demangled_base(const std::string &name)
{
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    // __cxa_demangle returns malloc'ed memory that the caller owns. On failure the pointer is
    // null, which free accepts.
    std::free(d);
    // With no '(' in the name, find gives npos and substr keeps the whole string.
    return out.substr(0, out.find('('));
}

// Holds one parsed copy of the module file for a whole test suite. The statics are shared by the
// suite's tests, so the tests must only read them. The fixtures derived from this one inherit the
// suite set-up, and each suite parses the file anew.
class ModuleFile : public ::testing::Test {
protected:
    // A failed read is only recorded here. SetUp then reports it in each test, with the reader's
    // own message.
    static void SetUpTestSuite()
    {
        file = new ElfFile;
        std::string error;
        loaded = elf_read_file(DEMO_MO_PATH, file, &error);
        load_error = error;
    }
    static void TearDownTestSuite()
    {
        delete file;
        file = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use `file`
    // without checking that the read succeeded.
    void SetUp() override { ASSERT_TRUE(loaded) << load_error; }

    // Gives the index of a named section, or 0 after recording a failure. Index 0 is ELF's null
    // section, so it can stand for "not found". The failure is not fatal: a caller that goes on to
    // use the section must check for 0 itself.
    static uint32_t section(const std::string &name)
    {
        int i = elf_find_section(*file, name);
        EXPECT_GT(i, 0) << "no section " << name;
        return i > 0 ? (uint32_t)i : 0;
    }

    // Finds a defined symbol by its demangled base name and returns the first match in symbol
    // table order, or null. Overloads share a base name, so the earliest of them would win. The
    // pointer leads into file->symbols and is good only until the suite is torn down.
    static const ElfSymbol *symbol_named(const std::string &base)
    {
        for (const ElfSymbol &s : file->symbols)
            if (s.shndx != ELF_SHN_UNDEF && s.type != ELF_STT_SECTION && demangled_base(s.name) == base)
                return &s;
        return nullptr;
    }

    static ElfFile *file;
    static bool loaded;
    static std::string load_error;
};

ElfFile *ModuleFile::file;
bool ModuleFile::loaded;
std::string ModuleFile::load_error;

TEST_F(ModuleFile, IsAnEabi5SoftFloatArmRelocatable)
{
    const std::vector<uint8_t> &b = file->bytes;
    EXPECT_EQ(b[4], 1) << "ELF32";
    EXPECT_EQ(b[5], 1) << "little-endian";
    EXPECT_EQ(file->type, ELF_ET_REL);
    EXPECT_EQ(file->machine, ELF_EM_ARM);
    // The EABI version is one masked field of the flags word, so it is compared as a number. The
    // two float bits are separate flags, and both are tested because neither value follows from
    // the other.
    EXPECT_EQ(file->flags & ELF_EF_ARM_EABIMASK, ELF_EF_ARM_EABI_VER5);
    EXPECT_TRUE(file->flags & ELF_EF_ARM_ABI_FLOAT_SOFT);
    EXPECT_FALSE(file->flags & ELF_EF_ARM_ABI_FLOAT_HARD);
}

// Flags are compared as a whole, so an extra flag fails as surely as a missing one. .module_hgdiff
// must have none at all: without ELF_SHF_ALLOC a section takes no memory when the module is
// loaded.
TEST_F(ModuleFile, SectionsHaveTheirKindsFlagsAndAlignment)
{
    struct Case {
        const char *name;
        uint32_t type, flags, align;
    };
    const Case cases[] = {
        {".data", ELF_SHT_PROGBITS, ELF_SHF_WRITE | ELF_SHF_ALLOC, 4},
        {".config_vars", ELF_SHT_PROGBITS, ELF_SHF_WRITE | ELF_SHF_ALLOC, 4},
        {".module_strings", ELF_SHT_PROGBITS, ELF_SHF_ALLOC, 4},
        {".module_hgdiff", ELF_SHT_PROGBITS, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t i = section(c.name);
        // section() has already recorded the failure. Stopping here avoids comparing the null
        // section's fields and adding misleading errors.
        ASSERT_GT(i, 0u);
        const ElfSection &s = file->sections[i];
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.flags, c.flags);
        EXPECT_EQ(s.align, c.align);
    }
    // A record is four 32-bit words, hence 16 bytes. A second variable or any padding would change
    // the size.
    EXPECT_EQ(file->sections[section(".config_vars")].size, 16u) << "one record, nothing else";
}

TEST_F(ModuleFile, CarriesNoUnwindTablesOrDebugInfo)
{
    // The type test catches an exception index table under any name. The name test matches
    // prefixes, so ".debug" covers ".debug_info" and ".ARM.exidx" covers ".ARM.exidx.text".
    for (const ElfSection &s : file->sections) {
        EXPECT_NE(s.type, ELF_SHT_ARM_EXIDX) << s.name;
        for (const char *prefix : {".ARM.exidx", ".ARM.extab", ".eh_frame", ".debug", ".gcc_except"})
            EXPECT_NE(s.name.compare(0, strlen(prefix), prefix), 0) << s.name;
    }
}

// ---- records --------------------------------------------------------------

// What one 32-bit word of a record must hold.
struct Word {
    // A Value word must have no relocation. The other three kinds are pointers and must have one
    // of type ELF_R_ARM_ABS32; they differ in what has to lie at the target.
    enum Kind { Value, Text, Code, Data } kind;
    uint32_t value;       // Value: the word; Data: offset in `where`
    std::string expect;   // Text: the text; Code, Data: the symbol or section
};

// Shorthands that let a record be written as a list of its words in memory order. An empty pointer
// field is value(0), which also demands that no relocation patches it. The offset of data() counts
// from the start of the symbol or section it names.
Word value(uint32_t v) { return {Word::Value, v, ""}; }
Word text(const std::string &t) { return {Word::Text, 0, t}; }
Word code(const std::string &fn) { return {Word::Code, 0, fn}; }
Word data(const std::string &sym_or_section, uint32_t offset = 0) { return {Word::Data, offset, sym_or_section}; }

class Records : public ModuleFile {
protected:
    // Resolves the word at `offset` of `sec` from the raw tables (relocation,
    // symbol, in-place addend) and checks it against `want`; also checks the
    // reader's own resolution agrees.
    void check_word(uint32_t sec, uint32_t offset, const Word &want)
    {
        // Records are checked in loops, so the trace names the section and offset of the word that
        // failed.
        SCOPED_TRACE(elf_section_label(*file, sec) + "+" + std::to_string(offset));
        const ElfSection &s = file->sections[sec];
        // Keeps the four-byte read inside the section. Like the other ASSERTs here it leaves only
        // check_word, and the caller goes on with its next word.
        ASSERT_LE(offset + 4, s.size);
        uint32_t raw = mo::le32(file->bytes, s.offset + offset);
        // Several tables may patch one section, so all of them are scanned. The type is not looked
        // at yet: even a relocation of type ELF_R_ARM_NONE on a plain word counts as a relocation
        // and fails the test.
        const ElfReloc *rel = nullptr;
        for (const ElfRelocSection &rs : file->relocations)
            if (rs.target == sec)
                for (const ElfReloc &r : rs.relocs)
                    if (r.offset == offset)
                        rel = &r;
        if (want.kind == Word::Value) {
            EXPECT_EQ(raw, want.value);
            EXPECT_EQ(rel, nullptr) << "a plain word must not be relocated";
            return;
        }
        ASSERT_NE(rel, nullptr) << "a pointer needs a relocation";
        EXPECT_EQ(rel->type, ELF_R_ARM_ABS32);
        const ElfSymbol &sym = file->symbols[rel->symbol];
        ASSERT_NE(sym.shndx, ELF_SHN_UNDEF) << "points at undefined " << sym.name;
        // ARM objects of this kind keep the addend in the patched word itself, and a symbol's
        // value is an offset in its section. The target is therefore their sum: a section symbol
        // of value 0 with 0x40 in the word gives offset 0x40, and so does a named symbol of value
        // 0x40 with 0 in the word.
        uint32_t target_sec = sym.shndx, target = sym.value + raw;

        ElfTarget t;
        // Starts as true so that a resolver which never sets it fails the check below.
        bool null = true;
        std::string error;
        ASSERT_TRUE(elf_resolve_pointer(*file, sec, offset, &t, &null, &error)) << error;
        EXPECT_FALSE(null);
        EXPECT_EQ(t.section, target_sec);
        EXPECT_EQ(t.offset, target);

        // From here on the target found from the raw tables is used, not the reader's answer in
        // `t`.
        const ElfSection &ts = file->sections[target_sec];
        switch (want.kind) {
        case Word::Text: {
            ASSERT_EQ(ts.type, ELF_SHT_PROGBITS);
            ASSERT_LT(target, ts.size);
            // The text must start inside the section, and strnlen stops at the section's end, so a
            // text without its closing NUL cannot lead the test beyond it.
            const char *p = (const char *)&file->bytes[ts.offset + target];
            EXPECT_EQ(std::string(p, strnlen(p, ts.size - target)), want.expect);
            // Kept for callers that also care where a text lies, not only what it says. It changes
            // only when a Text word gets this far, so it should be read straight after the call.
            last_text = {target_sec, target};
            break;
        }
        case Word::Code: {
            // Two lookups work together here. The address must belong to a symbol of the wanted
            // name, and the symbol found by that name must be a local function. The executable
            // flag is then checked on the section the pointer really reaches.
            std::string name = elf_symbol_at(*file, target_sec, target);
            EXPECT_EQ(demangled_base(name), want.expect);
            const ElfSymbol *fn = symbol_named(want.expect);
            ASSERT_NE(fn, nullptr);
            EXPECT_EQ(fn->type, ELF_STT_FUNC);
            EXPECT_EQ(fn->bind, ELF_STB_LOCAL);
            EXPECT_TRUE(ts.flags & ELF_SHF_EXECINSTR);
            break;
        }
        case Word::Data: {
            // The expected name may be a section or a symbol, and the section is tried first.
            // data(".config_vars", 0) wants the very start of that section, while
            // data("hello_counter") wants the symbol's own value plus 0 in the symbol's section.
            if (ts.name == want.expect) {
                EXPECT_EQ(target, want.value);
            } else {
                const ElfSymbol *obj = symbol_named(want.expect);
                ASSERT_NE(obj, nullptr) << want.expect;
                EXPECT_EQ(obj->shndx, target_sec);
                EXPECT_EQ(obj->value + want.value, target);
            }
            break;
        }
        // Handled before the switch, and listed so that the switch names every Kind.
        case Word::Value: break;
        }
    }

    // Checks consecutive words starting at `at`: word i lies at at + 4 * i. It covers just the
    // words it is given, so callers compare the symbol's size separately to be sure that no field
    // is left out.
    void check_record(uint32_t sec, uint32_t at, const std::vector<Word> &words)
    {
        for (size_t i = 0; i < words.size(); i++)
            check_word(sec, at + 4 * (uint32_t)i, words[i]);
    }

    std::pair<uint32_t, uint32_t> last_text;   // where the last Text word pointed
};

// The 20 bytes are the five words listed at the end of the test. The last two are pointers to
// functions, so they are matched by name through their relocations and not by address.
TEST_F(Records, ModuleInfo)
{
    const ElfSymbol *info = symbol_named("__module_info_demo");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->shndx, section(".data"));
    EXPECT_EQ(info->size, 20u);
    const ElfSection &data = file->sections[info->shndx];
    const uint8_t *magic = &file->bytes[data.offset + info->value];
    // Looks at single bytes to pin down the order in the file: 0x65a stored little-endian is 5a 06
    // 00 00. check_record then reads the same word as a number.
    EXPECT_EQ(std::vector<uint8_t>(magic, magic + 4), (std::vector<uint8_t>{0x5a, 0x06, 0, 0}));
    check_record(info->shndx, info->value,
                 {value(0x65a), text("demo"), value(0), code("hello_init"), code("hello_deinit")});
}

TEST_F(Records, MenuEntry)
{
    const ElfSymbol *menu = symbol_named("demo_menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->shndx, section(".data"));
    EXPECT_EQ(menu->size, 72u);
    // 72 bytes are 18 words. All start as plain zeros and three are then replaced, at byte offsets
    // 16, 36 and 52, so a value or relocation that turns up in any other field fails.
    std::vector<Word> words(18, value(0));
    words[4] = text("Kovrak VLM18 demo");
    words[9] = code("demo_task");
    words[13] = text("Old Oak Valley by Kovrak, a demo for Vellmark 2018 Vova demo compo");
    check_record(menu->shndx, menu->value, words);
}

// Follows the chain the host follows: the list pairs a variable's name with its record in
// .config_vars, and that record points at the variable's storage. The two texts differ on purpose:
// the record holds the key "hello.counter", the list the C name "hello_counter". Both end in a
// pair of zero words.
TEST_F(Records, ConfigVariableAndList)
{
    uint32_t vars = section(".config_vars");
    check_record(vars, 0, {text("hello.counter"), data("hello_counter"), value(0), value(0)});
    const ElfSymbol *counter = symbol_named("hello_counter");
    ASSERT_NE(counter, nullptr);
    // A NOBITS section has no bytes in the file and its memory starts as zero, so the counter
    // begins at 0 without any stored value.
    EXPECT_EQ(file->sections[counter->shndx].type, ELF_SHT_NOBITS) << "zero-initialised storage";
    EXPECT_EQ(counter->size, 4u);

    const ElfSymbol *list = symbol_named("__module_config_demo");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->shndx, section(".data"));
    EXPECT_EQ(list->size, 16u);
    check_record(list->shndx, list->value, {text("hello_counter"), data(".config_vars", 0), value(0), value(0)});
}

// A field of the README's list ("- Key: value" or "Key: value").
std::string readme_field(const std::string &key)
{
    // Reads the file anew for each key and returns the first line that fits. A missing key records
    // a failure and gives an empty string, so the calling test still runs to its end.
    std::istringstream in(mo::read_text(SOURCE_DIR "/modules/demo/README.md"));
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        // The key goes into the pattern unescaped, so it must be free of regex characters. The
        // lazy group together with the trailing " *" drops spaces at the end of the line. Group 1
        // is the optional list dash, so the value is group 2.
        if (std::regex_match(line, m, std::regex("^(- +)?" + key + ": *(.*?) *$")))
            return m[2];
    }
    ADD_FAILURE() << "README.md has no " << key << " field";
    return "";
}

// Author, License and Website are compared with the README, so the two must be changed together.
// The name and description are fixed here.
TEST_F(Records, MetadataListLeadsItsSectionWithTheTextsAfterIt)
{
    const ElfSymbol *list = symbol_named("__module_strings_demo");
    ASSERT_NE(list, nullptr);
    uint32_t sec = section(".module_strings");
    EXPECT_EQ(list->shndx, sec);
    EXPECT_EQ(list->value, 0u) << "the list starts the section";
    EXPECT_EQ(list->size, 64u) << "the symbol is the list of eight pairs, not its texts";
    const std::pair<const char *, std::string> pairs[] = {
        {"Name", "Demo"},
        {"Author", readme_field("Author")},
        {"License", readme_field("License")},
        {"Website", readme_field("Website")},
        {"Description", "Demo for Vellmark 2018"},
    };
    // Walks the list in steps of 8 bytes, a key pointer and a value pointer: five fixed pairs take
    // it to 40, two build pairs to 56, and the closing zero pair ends at 64.
    uint32_t at = 0;
    for (const auto &p : pairs) {
        check_word(sec, at, text(p.first));
        EXPECT_EQ(last_text.first, sec);
        EXPECT_GE(last_text.second, 64u) << "texts follow the 64-byte list";
        check_word(sec, at + 4, text(p.second));
        EXPECT_EQ(last_text.first, sec);
        EXPECT_GE(last_text.second, 64u);
        at += 8;
    }
    // Build date and user: their form, since their values are the build's.
    const std::pair<const char *, const char *> built[] = {
        {"Build date", "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC$"},
        {"Build user", "^[^@ ]+@[^@ ]+$"},
    };
    for (const auto &b : built) {
        check_word(sec, at, text(b.first));
        ElfTarget t;
        bool null;
        std::string error, value;
        // check_word needs the exact text, which is not known for these values. The pointer is
        // resolved with the reader instead, and the string is matched against a pattern.
        ASSERT_TRUE(elf_resolve_pointer(*file, sec, at + 4, &t, &null, &error)) << error;
        EXPECT_EQ(t.section, sec);
        EXPECT_GE(t.offset, 64u);
        ASSERT_TRUE(elf_string_at(*file, t.section, t.offset, &value, &error)) << error;
        EXPECT_TRUE(std::regex_match(value, std::regex(b.second))) << b.first << ": " << value;
        at += 8;
    }
    // The eighth pair, at offset 56, is all zeros and has no relocations.
    check_record(sec, at, {value(0), value(0)});
}

// The reader's index of relocations by section and offset finds what a scan
// of the raw tables finds: the first relocation in file order at a patched
// word, and nothing at a word no relocation patches.
TEST_F(ModuleFile, RelocationLookupAgreesWithAScanOfEveryTable)
{
    size_t looked = 0;
    for (uint32_t sec = 0; sec < file->sections.size(); sec++) {
        // emplace leaves an existing key alone, so the map keeps the first relocation at each
        // offset. Entries of type ELF_R_ARM_NONE patch nothing and are left out, and the lookup
        // has to pass over them as well.
        std::map<uint32_t, const ElfReloc *> first;
        for (const ElfRelocSection &rs : file->relocations)
            if (rs.target == sec)
                for (const ElfReloc &r : rs.relocs)
                    if (r.type != ELF_R_ARM_NONE)
                        first.emplace(r.offset, &r);
        for (const auto &f : first) {
            EXPECT_EQ(elf_find_reloc(*file, sec, f.first), f.second) << elf_section_label(*file, sec) << "+" << f.first;
            // Probes the bytes around a patched word: for offset 8 these are 9, 10 and 7. For
            // offset 0 the last probe wraps to 0xffffffff, which must also find nothing. A
            // neighbour that has a relocation of its own is skipped.
            for (uint32_t near : {f.first + 1, f.first + 2, f.first - 1})
                if (!first.count(near)) {
                    EXPECT_EQ(elf_find_reloc(*file, sec, near), nullptr)
                        << elf_section_label(*file, sec) << "+" << near;
                }
            looked++;
        }
    }
    EXPECT_GT(looked, 100u) << "the module file has few relocations: is it the real one?";
    // An index one past the last section must give null, not a read beyond the table.
    EXPECT_EQ(elf_find_reloc(*file, (uint32_t)file->sections.size(), 0), nullptr);
}

// ---- symbols ----------------------------------------------------------------

TEST_F(ModuleFile, OnlyTheRecordsAreGlobal)
{
    // Undefined symbols are left out because they are imports, which another test covers.
    // Comparing whole sets catches a record that is missing as well as a name that leaks out of
    // the module.
    std::set<std::string> globals;
    for (const ElfSymbol &s : file->symbols)
        if (s.bind != ELF_STB_LOCAL && s.shndx != ELF_SHN_UNDEF)
            globals.insert(s.name);
    EXPECT_EQ(globals, (std::set<std::string>{"__module_info_demo", "__module_config_demo", "__module_strings_demo",
                                              "__module_scenes_demo"}));
    // The host reaches these through pointers in the records, so they need no global name, which
    // could clash with one of the host's.
    for (const char *fn : {"hello_init", "hello_deinit", "demo_task"}) {
        const ElfSymbol *s = symbol_named(fn);
        ASSERT_NE(s, nullptr) << fn;
        EXPECT_EQ(s->bind, ELF_STB_LOCAL) << fn;
        EXPECT_EQ(s->type, ELF_STT_FUNC) << fn;
    }
}

TEST_F(ModuleFile, AllCodeIsInArmState)
{
    // Mapping symbols mark ARM code ($a), Thumb code ($t) and data ($d).
    for (const ElfSymbol &s : file->symbols)
        EXPECT_NE(s.name.compare(0, 2, "$t"), 0) << "Thumb code at " << s.value;
    for (const ElfSymbol &s : file->symbols)
        if (s.type == ELF_STT_FUNC) {
            // In a symbol's value, bit 0 of a function marks Thumb state: a Thumb function at 0x40
            // has the value 0x41. This catches Thumb code even where no mapping symbol says so.
            EXPECT_EQ(s.value & 1, 0u) << s.name << " is a Thumb function";
        }
}

// The host's run-time library has the EABI's arithmetic helpers and no
// memory helpers; the module may need nothing else but the host services.
TEST_F(ModuleFile, UndefinedSymbolsAreHostServicesAndArithmeticHelpers)
{
    std::set<std::string> services;
    std::ifstream def(SOURCE_DIR "/host/services.def");
    std::string line;
    // Takes the service name, group 2, from a line that opens with one of the KV_ macros. Before a
    // function's name comes a first argument in capitals, so "KV_FUNC2(INT, menu_add" would give
    // "menu_add". KV_VAR has the name as its first argument.
    std::regex entry("^KV_(FUNC[0-9V]\\([A-Z0-9_]+, |VAR\\()([A-Za-z_0-9]+)");
    while (std::getline(def, line)) {
        std::smatch m;
        if (std::regex_search(line, m, entry))
            services.insert(m[2]);
    }
    // A missing or reworded list would leave the set nearly empty and make every import look
    // wrong, so the test stops here with the real cause.
    ASSERT_GT(services.size(), 10u) << "could not read host/services.def";

    auto allowed = [&](const std::string &n) {
        if (services.count(n))
            return true;
        // Lets through helpers such as __aeabi_idiv, but not __aeabi_memcpy or
        // __aeabi_unwind_cpp_pr0, which share the prefix.
        return n.compare(0, 8, "__aeabi_") == 0 && n.compare(0, 11, "__aeabi_mem") != 0 &&
               n.compare(0, 15, "__aeabi_unwind_") != 0;
    };
    // Symbol 0 is ELF's null symbol. It is undefined and has no name, so it would be reported as a
    // bad import.
    for (size_t i = 1; i < file->symbols.size(); i++) {
        const ElfSymbol &s = file->symbols[i];
        if (s.shndx != ELF_SHN_UNDEF || allowed(s.name))
            continue;
        // Say which functions use it: that is where the fix goes.
        std::set<std::string> users;
        // A relocation belongs to the function whose range contains it: with value 0x100 and size
        // 0x20, offsets 0x100 to 0x11f count. The section must match too, since offsets restart in
        // each section. A use from data adds no function name.
        for (const ElfRelocSection &rs : file->relocations)
            for (const ElfReloc &r : rs.relocs)
                if (r.symbol == i)
                    for (const ElfSymbol &fn : file->symbols)
                        if (fn.type == ELF_STT_FUNC && fn.shndx == rs.target && r.offset >= fn.value &&
                            r.offset < fn.value + fn.size)
                            users.insert(demangled_base(fn.name));
        std::string list;
        for (const std::string &u : users)
            list += " " + u;
        ADD_FAILURE() << "undefined " << s.name << " (used by" << list << ")";
    }
}

// ---- the reader against llvm-readelf ----------------------------------------

// Section flags as readelf's letters, in its order.
std::string flag_letters(uint32_t flags)
{
    // The order of this table is the order of the letters, so write plus alloc gives "WA". A flag
    // that is not in the table adds no letter.
    static const struct {
        uint32_t flag;
        char letter;
    } letters[] = {
        {ELF_SHF_WRITE, 'W'},   {ELF_SHF_ALLOC, 'A'},     {ELF_SHF_EXECINSTR, 'X'},  {ELF_SHF_MERGE, 'M'},
        {ELF_SHF_STRINGS, 'S'}, {ELF_SHF_INFO_LINK, 'I'}, {ELF_SHF_LINK_ORDER, 'L'},
    };
    std::string out;
    for (const auto &l : letters)
        if (flags & l.flag)
            out += l.letter;
    return out;
}

// Compares the parsed file with the output of an independent tool. The row patterns depend on that
// tool's column layout, so each test also compares counts: a changed layout then fails instead of
// matching nothing.
class ReadelfCrossCheck : public ModuleFile {
protected:
    void SetUp() override
    {
        ModuleFile::SetUp();
        // A skip in SetUp keeps the body from running, so a machine without the tool reports
        // skipped tests, not failures.
        if (!mo::have_tool("llvm-readelf"))
            GTEST_SKIP() << "llvm-readelf is not installed";
    }
    static std::string readelf(const std::string &options)
    {
        // --wide keeps each entry on one line, which the row patterns rely on.
        mo::Command c = mo::run("llvm-readelf --wide " + options + " " + DEMO_MO_PATH);
        EXPECT_EQ(c.status, 0) << c.output;
        return c.output;
    }
    // The groups of each line of readelf's output that `row` matches whole;
    // group 0 is the line.
    static std::vector<std::vector<std::string>> rows(const std::string &options, const std::regex &row)
    {
        std::istringstream in(readelf(options));
        std::vector<std::vector<std::string>> out;
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            // The match refers into `line`, which the next getline overwrites, so the groups are
            // copied out as strings at once.
            if (std::regex_match(line, m, row))
                out.emplace_back(m.begin(), m.end());
        }
        return out;
    }
};

TEST_F(ReadelfCrossCheck, Sections)
{
    // The groups are index, name, offset, size, flags, link, info and alignment; type, address and
    // entry size are skipped. Offset and size are hexadecimal, the last three decimal. The null
    // section's row has no name and so is one column short: it does not match, hence the "- 1" in
    // the count below.
    std::regex row(
        R"(^\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s+(\d+)\s+(\d+)\s+(\d+)\s*$)");
    std::vector<std::vector<std::string>> shown = rows("-S", row);
    for (const std::vector<std::string> &m : shown) {
        uint32_t i = (uint32_t)std::stoul(m[1]);
        ASSERT_LT(i, file->sections.size());
        const ElfSection &s = file->sections[i];
        SCOPED_TRACE(m[0]);
        EXPECT_EQ(s.name, m[2]);
        EXPECT_EQ(s.offset, std::stoul(m[3], nullptr, 16));
        EXPECT_EQ(s.size, std::stoul(m[4], nullptr, 16));
        EXPECT_EQ(flag_letters(s.flags), m[5]);
        EXPECT_EQ(s.link, std::stoul(m[6]));
        EXPECT_EQ(s.info, std::stoul(m[7]));
        EXPECT_EQ(s.align, std::stoul(m[8]));
    }
    EXPECT_EQ(shown.size(), file->sections.size() - 1) << "every section but the null one";
}

TEST_F(ReadelfCrossCheck, Symbols)
{
    // The groups are index, value in hexadecimal, size in decimal, type, binding, section and
    // name. The name may be empty, so the null symbol's row matches too and the count below needs
    // no correction.
    std::regex row(R"(^\s*(\d+):\s+([0-9a-f]+)\s+(\d+)\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s*(\S*)\s*$)");
    std::vector<std::vector<std::string>> shown = rows("-s", row);
    for (const std::vector<std::string> &m : shown) {
        uint32_t i = (uint32_t)std::stoul(m[1]);
        ASSERT_LT(i, file->symbols.size());
        const ElfSymbol &s = file->symbols[i];
        SCOPED_TRACE(m[0]);
        EXPECT_EQ(s.value, std::stoul(m[2], nullptr, 16));
        EXPECT_EQ(s.size, std::stoul(m[3]));
        // Only local against non-local is compared, so weak and global symbols are not told apart
        // here.
        EXPECT_EQ(s.bind == ELF_STB_LOCAL, m[5] == "LOCAL");
        // Reserved section indexes are printed as words, and ordinary ones as decimal numbers.
        const std::string &ndx = m[6];
        if (ndx == "UND")
            EXPECT_EQ(s.shndx, ELF_SHN_UNDEF);
        else if (ndx == "ABS")
            EXPECT_EQ(s.shndx, ELF_SHN_ABS);
        else
            EXPECT_EQ(s.shndx, std::stoul(ndx));
        if (s.type != ELF_STT_SECTION) {   // readelf names section symbols after their section
            EXPECT_EQ(s.name, m[7]);
        }
    }
    EXPECT_EQ(shown.size(), file->symbols.size());
}

// Reads the dump as a small state machine: a heading selects the reader's table of that name and
// restarts the count, and the rows after it are compared with that table's entries in order. Lines
// that fit neither pattern, such as column titles, are passed over.
TEST_F(ReadelfCrossCheck, Relocations)
{
    std::istringstream in(readelf("-r"));
    std::regex head(R"(^Relocation section '(\S+)' at offset 0x[0-9a-f]+ contains (\d+) entr)");
    std::regex row(R"(^([0-9a-f]{8})\s+([0-9a-f]{8})\s+(R_ARM_\w+)\s+[0-9a-f]+\s+(\S+))");
    std::string line;
    const ElfRelocSection *current = nullptr;
    size_t k = 0, sections = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, head)) {
            int i = elf_find_section(*file, m[1]);
            ASSERT_GT(i, 0) << m[1];
            current = nullptr;
            for (const ElfRelocSection &rs : file->relocations)
                if (rs.index == (uint32_t)i)
                    current = &rs;
            ASSERT_NE(current, nullptr) << m[1];
            EXPECT_EQ(current->relocs.size(), std::stoul(m[2])) << m[1];
            k = 0;
            sections++;
        } else if (current && std::regex_search(line, m, row)) {
            // Stops before reading past the table if more rows are printed than the reader found.
            ASSERT_LT(k, current->relocs.size());
            const ElfReloc &r = current->relocs[k++];
            SCOPED_TRACE(line);
            EXPECT_EQ(r.offset, std::stoul(m[1], nullptr, 16));
            EXPECT_EQ(elf_reloc_name(r.type), m[3].str());
            const ElfSymbol &s = file->symbols[r.symbol];
            // A section symbol normally has no name of its own, and the tool prints its section's
            // name instead.
            EXPECT_EQ(s.type == ELF_STT_SECTION ? file->sections[s.shndx].name : s.name, m[4].str());
        }
    }
    // Each heading was matched to a table, so equal counts show that the reader has no table the
    // tool does not print.
    EXPECT_EQ(sections, file->relocations.size());
}

TEST_F(ReadelfCrossCheck, BuildAttributesSayArmv5teWithoutFloatingPoint)
{
    // The build attributes are a section of their own, apart from the header flags, so the float
    // ABI is confirmed from a second source. The last two checks pass when the text is absent.
    std::string attrs = readelf("-A");
    EXPECT_NE(attrs.find("Description: ARM v5TE"), std::string::npos) << attrs;
    EXPECT_EQ(attrs.find("TagName: FP_arch"), std::string::npos) << "no FP instructions";
    EXPECT_EQ(attrs.find("Description: AAPCS VFP"), std::string::npos) << "soft-float calls";
}

// ---- kvhost inspect on the real file --------------------------------------

TEST(InspectCommand, ShowsTheRecordsOfTheModule)
{
    // Runs the command itself and needs no parsed file, so these tests do without the fixture.
    test_files::KvhostRun c = test_files::kvhost({"inspect", DEMO_MO_PATH});
    ASSERT_EQ(c.status, 0) << c.output;
    // One line per fact the report must give, each as it must read.
    const char *const lines[] = {
        R"(^  magic   0x65a$)",
        R"(^  name    "demo"$)",
        R"(^  init    hello_init \(\[\d+\] \.text\+0x[0-9a-f]+\)$)",
        R"(^  deinit  hello_deinit \()",
        R"(^  name    "Kovrak VLM18 demo"$)",
        R"(^  select  demo_task \()",
        R"(^  help    "Old Oak Valley by Kovrak, a demo for Vellmark 2018 Vova demo compo"$)",
        R"(^  "hello_counter" -> \[\d+\] \.config_vars\+0x0: key "hello\.counter", value hello_counter .*, default 0$)",
        R"(^  "Name" +"Demo"$)",
        R"(^  "Description" +"Demo for Vellmark 2018"$)",
        R"(^  "Build date" +"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"$)",
        R"(^  \d+ +\.module_hgdiff +PROGBITS +- +0x[0-9a-f]+ +1$)",
        R"(^  R_ARM_ABS32 +\d+$)",
        R"(^  menu_add$)",
    };
    // multiline lets ^ and $ match at each line of the report instead of only at its two ends.
    // Patterns without a closing $ fix just the start of a line.
    for (const char *l : lines)
        EXPECT_TRUE(std::regex_search(c.output, std::regex(l, std::regex::multiline)))
            << "no line matching " << l << " in\n"
            << c.output;
}

TEST(InspectCommand, UsageErrorsAndUnreadableFiles)
{
    // Status 2 is for a wrong command line, 1 for a file that cannot be used, and 0 for help.
    // `message` need only be a part of the output, so one command may appear twice to check two
    // parts of its message.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{}, 2, "usage: kvhost inspect"},
        {{"--frobnicate", DEMO_MO_PATH}, 2, "unknown option '--frobnicate'"},
        {{DEMO_MO_PATH, "--extract-source"}, 2, "kvhost inspect: --extract-source: needs a value (DIR)"},
        {{DEMO_MO_PATH, "--extract-source", ""}, 2, "--extract-source: needs a folder"},
        {{DEMO_MO_PATH, DEMO_MO_PATH}, 2, "kvhost inspect: unexpected argument '" DEMO_MO_PATH "'"},
        {{"--help"}, 0, "--extract-source DIR"},
        {{"/nonexistent/demo.mo"}, 1, "/nonexistent/demo.mo: cannot open: No such file"},
        {{SOURCE_DIR "/modules/demo/README.md"},
         1,
         "README.md: not an ELF file (no \\x7fELF magic); a camera module file (.mo) is an ELF32 ARM"},
        // The native build of the same module: inspect points at the camera's.
        {{DEMO_SO_PATH},
         1,
         "demo.so: ELF class 2 (ELF64), expected 1 (ELF32): this is a native "
         "build (ELF64 little-endian x86-64 shared object)"},
        {{DEMO_SO_PATH}, 1, "inspect reads the camera module, e.g. " DEMO_MO_PATH},
    };
    for (const auto &c : cases) {
        test_files::KvhostRun r = test_files::kvhost(test_files::concat({{"inspect"}, c.args}));
        // Labels a failure with the first argument, or "(none)" for the case without arguments,
        // where args[0] does not exist.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << shown << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << shown << "\n" << r.output;
    }
}

}   // namespace
