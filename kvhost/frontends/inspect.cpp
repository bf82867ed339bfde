// module_report.cpp - kvhost inspect: shows what a camera module file holds (its
// records, sections, relocations and undefined symbols), or with
// --extract-source writes back the module's sources from .module_hgdiff.
//
// The file is untrusted: everything it says goes through the checks of
// elf.h, and a record that points where it cannot is an error naming the
// section and offset, never a crash.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <zlib.h>

#include "frontends/commands.h"
#include "modfile/elf.h"
#include "kelvane.h"
#include "util/text.h"

namespace {

// Record layouts as the camera stores them: 32-bit words.
constexpr uint32_t INFO_SIZE = 20;
// A menu entry is 18 words. This size is both the step from one entry to the next and the divisor
// an array's size must meet, so a 144-byte object is two entries.
constexpr uint32_t MENU_ENTRY_SIZE = 72;
// Byte offsets within one entry. is_menu_entry_array compares them with an offset that goes up in
// steps of 4, so each must stay a multiple of 4 to be matched at all.
constexpr uint32_t MENU_NAME = 16, MENU_SELECT = 36, MENU_HELP = 52;
// Also the unit of the index into show_config's list of seen records: offset 32 in .config_vars is
// record 2.
constexpr uint32_t CONFIG_VAR_SIZE = 16;
// Two pointers, as used by both the config list and the metadata list. A pair of nulls ends either
// list, so an empty list still takes one pair, and that is the least size asked of its symbol.
constexpr uint32_t PAIR_SIZE = 8;
// A gunzipped source diff larger than this is not a module's source.
constexpr size_t MAX_SOURCE_BYTES = 64u << 20;

// What inspect prints, kept until the whole file has checked out, so that
// a bad file gets its error alone.
struct Report {
    std::string text;
    // The attribute counts the hidden this pointer as argument 1, so the format string is 2 and
    // the values start at 3. It lets the compiler check each call as it does for printf.
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        text += vformat(fmt, ap);
        va_end(ap);
    }
};

std::string hex(uint32_t v)
{
    // The longest result, 0xffffffff, takes 11 bytes with its terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

std::string place(const ElfFile &f, uint32_t section, uint32_t offset)
{
    return elf_section_label(f, section) + "+" + hex(offset);
}

// A text as C would write it: quoted, with anything unprintable escaped.
std::string c_quoted(const std::string &s)
{
    std::string out = "\"";
    // Taken as unsigned so that bytes from 0x80 up compare above 0x7f and print as two digits:
    // 0xe9 gives \xe9, and a newline gives \x0a. As a negative char, such a byte would be
    // sign-extended and overrun the two digits.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

// C++ names as the source wrote them. A long name stays mangled: the
// demangler recurses with the name's nesting, and the file is untrusted.
std::string demangled(const std::string &name)
{
    // The _Z test matters because the demangler also accepts bare type codes: a plain C symbol
    // named i would come back as int.
    if (name.compare(0, 2, "_Z") != 0 || name.size() > 256)
        return name;
    int status = 0;
    // With no buffer passed in, the result is allocated with malloc, so it is copied to a string
    // and released with free. A name that does not demangle is shown as it stands.
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return name;
    std::string out = d;
    std::free(d);
    return out;
}

// What a record's pointer at `offset` of `section` shows as: "(null)" for a
// null pointer, else what `show` makes of the place it resolves to.
template <class Show>
bool pointer_field(const ElfFile &f, uint32_t section, uint32_t offset, std::string *out,
                   std::string *error, Show show)
{
    // Three outcomes: a pointer that does not resolve is a failure with the error set, a null one
    // is a success shown as (null), and only a real target reaches the callback. The callback can
    // therefore use the target without testing for null, but must test undefined before it uses
    // the section.
    ElfTarget t;
    bool null;
    if (!elf_resolve_pointer(f, section, offset, &t, &null, error))
        return false;
    if (null) {
        *out = "(null)";
        return true;
    }
    return show(t);
}

// The text a record's pointer points at, quoted.
bool text_field(const ElfFile &f, uint32_t section, uint32_t offset, std::string *out,
                std::string *error)
{
    return pointer_field(f, section, offset, out, error, [&](const ElfTarget &t) {
        // An undefined symbol has no bytes in this file, so there is no text to read. symbol_field
        // accepts such a target because it needs only the name.
        if (t.undefined) {
            *error = f.path + ": " + place(f, section, offset) +
                     ": text pointer to undefined symbol " + f.symbols[t.symbol].name;
            return false;
        }
        std::string text;
        if (!elf_string_at(f, t.section, t.offset, &text, error))
            return false;
        *out = c_quoted(text);
        return true;
    });
}

// Where a pointer to code or data goes, by symbol name where there is one.
bool symbol_field(const ElfFile &f, uint32_t section, uint32_t offset, std::string *out,
                  std::string *error)
{
    return pointer_field(f, section, offset, out, error, [&](const ElfTarget &t) {
        // An undefined target shows its symbol and, when not zero, the offset from it, as in "name
        // (undefined, +0x4)". A defined one shows the symbol found at that place followed by
        // section and offset, or the place alone when no symbol is there.
        if (t.undefined) {
            *out = demangled(f.symbols[t.symbol].name) + " (undefined" +
                   (t.offset ? ", +" + hex(t.offset) : "") + ")";
        } else {
            std::string name = elf_symbol_at(f, t.section, t.offset);
            *out = name.empty() ? place(f, t.section, t.offset)
                                : demangled(name) + " (" + place(f, t.section, t.offset) + ")";
        }
        return true;
    });
}

// The one global __module_info_<name> names the module.
bool find_module_name(const ElfFile &f, std::string *name, std::string *error)
{
    static const char prefix[] = "__module_info_";
    int found = 0;
    for (const ElfSymbol &s : f.symbols) {
        // Local symbols and mere references do not count: only a global or weak definition can
        // name the module. The prefix length leaves out the array's terminating zero.
        if (s.bind == ELF_STB_LOCAL || s.shndx == ELF_SHN_UNDEF ||
            s.name.compare(0, sizeof prefix - 1, prefix) != 0)
            continue;
        // The count goes up after the test, so at the second match the name still holds the first
        // module and the message can give both.
        if (found++) {
            *error =
                f.path + ": two module info records, __module_info_" + *name + " and " + s.name;
            return false;
        }
        *name = s.name.substr(sizeof prefix - 1);
    }
    if (!found) {
        *error = f.path + ": no global __module_info_<name> symbol: not a module";
        return false;
    }
    return true;
}

// A defined global record symbol of the module, with room for `size` bytes.
bool record_symbol(const ElfFile &f, const std::string &name, uint32_t size, bool required,
                   const ElfSymbol **out, std::string *error)
{
    // A missing record and an undefined symbol are treated alike. For an optional record that is a
    // success with a null result, which show_config and show_metadata take to mean that there is
    // no list. Callers must therefore look at the pointer as well as the return value.
    int i = elf_find_symbol(f, name);
    *out = nullptr;
    if (i < 0 || f.symbols[i].shndx == ELF_SHN_UNDEF) {
        if (required)
            *error = f.path + ": no " + name + " record";
        return !required;
    }
    const ElfSymbol &s = f.symbols[i];
    // These two reserved indexes stand for no section. The callers use shndx as a section number
    // and value as an offset in it, which would be meaningless here.
    if (s.shndx == ELF_SHN_ABS || s.shndx == ELF_SHN_COMMON) {
        *error = f.path + ": " + name + " is not in a section";
        return false;
    }
    // A larger symbol is accepted, since the lists have any number of pairs. Only the fixed part
    // has to fit.
    if (s.size < size) {
        *error = f.path + ": " + name + " is " + std::to_string(s.size) + " bytes, expected " +
                 std::to_string(size);
        return false;
    }
    *out = &s;
    return true;
}

bool show_header(const ElfFile &f, Report *r, std::string *error)
{
    // The EABI version is the top byte of the ELF header's flags: 0x05000000 gives 5.
    uint32_t eabi = (f.flags & ELF_EF_ARM_EABIMASK) >> 24;
    if (eabi != 5) {
        *error = f.path + ": EABI version " + std::to_string(eabi) + ", expected 5";
        return false;
    }
    if (f.flags & ELF_EF_ARM_ABI_FLOAT_HARD) {
        *error = f.path + ": built for the hard-float ABI; the camera has no FPU";
        return false;
    }
    r->add("%s: ELF32 relocatable object, ARM, little-endian, EABI version 5, %s\n", f.path.c_str(),
           (f.flags & ELF_EF_ARM_ABI_FLOAT_SOFT) ? "soft float" : "float ABI unstated");
    return true;
}

// .ARM.attributes: the public "aeabi" file attributes this host cares
// about. Format: 'A', then vendor subsections (length, vendor name, then
// tagged sub-subsections of ULEB128 tag and value pairs).
void show_attributes(const ElfFile &f, Report *r)
{
    // If there are several such sections, the last one is used. A file without one, or with
    // malformed attributes, is not rejected: the function returns early and the report lacks this
    // line.
    int index = -1;
    for (size_t i = 1; i < f.sections.size(); i++)
        if (f.sections[i].type == ELF_SHT_ARM_ATTRIBUTES)
            index = (int)i;
    if (index < 0)
        return;
    const ElfSection &s = f.sections[index];
    const uint8_t *p = f.bytes.data() + s.offset, *end = p + s.size;
    if (p == end || *p++ != 'A')
        return;
    // Decodes one ULEB128 number and moves q past it: seven bits a byte, lowest first, with the
    // top bit set on all but the last. Bytes 0xe5 0x02 give 0x65 + (2 << 7) = 357. At most five
    // bytes are read; if the number has not ended by then, or by lim, ok is cleared and the
    // caller's loop stops.
    auto uleb = [&](const uint8_t *&q, const uint8_t *lim, bool *ok) {
        uint64_t v = 0;
        for (int shift = 0; q < lim && shift < 35; shift += 7) {
            uint8_t b = *q++;
            v |= (uint64_t)(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        *ok = false;
        return v;
    };
    std::map<uint64_t, uint64_t> tags;
    while (end - p >= 4) {
        // The length counts its own four bytes, so anything below 4 is malformed, and a zero would
        // keep the outer loop on the same spot forever. The top byte is widened before the shift
        // because 0x80 << 24 does not fit an int.
        uint32_t len = p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
        if (len < 4 || len > (size_t)(end - p))
            return;
        const uint8_t *sub_end = p + len, *q = p + 4;
        // The terminator is looked for inside the subsection before strcmp runs, so the comparison
        // cannot read past it.
        const uint8_t *nul = (const uint8_t *)std::memchr(q, 0, sub_end - q);
        if (!nul)
            return;
        bool aeabi = std::strcmp((const char *)q, "aeabi") == 0;
        q = nul + 1;
        // Five bytes are the kind and a 32-bit length, and the length counts them too. Subsections
        // of other vendors skip this loop, and p then moves past them as a whole.
        while (aeabi && sub_end - q >= 5) {
            uint8_t kind = *q;
            uint32_t slen = q[1] | q[2] << 8 | q[3] << 16 | (uint32_t)q[4] << 24;
            if (slen < 5 || slen > (size_t)(sub_end - q))
                return;
            const uint8_t *a = q + 5, *a_end = q + slen;
            bool ok = true;
            // Only kind 1, the attributes of the whole file, is decoded. Those for single sections
            // or symbols are stepped over by their length.
            while (kind == 1 && ok && a < a_end) {
                uint64_t tag = uleb(a, a_end, &ok);
                // Tags 4, 5, 67 and odd tags above 32 hold texts; 32 holds both.
                bool text = tag == 4 || tag == 5 || tag == 67 || (tag > 32 && (tag & 1));
                // This tag carries a number and then a text. The number is read and dropped, and
                // the text is skipped below like the others.
                if (tag == 32) {
                    uleb(a, a_end, &ok);
                    text = true;
                }
                // Texts are not kept, but their end must be found to reach the next tag. Reading
                // one as a number would put every later pair out of step.
                if (text) {
                    const uint8_t *z = (const uint8_t *)std::memchr(a, 0, a_end - a);
                    if (!z)
                        return;
                    a = z + 1;
                } else {
                    tags[tag] = uleb(a, a_end, &ok);
                }
            }
            q = a_end;
        }
        p = sub_end;
    }
    static const char *const arch[] = {"pre-v4", "v4",   "v4T",   "v5T",   "v5TE",
                                       "v5TEJ",  "v6",   "v6KZ",  "v6T2",  "v6K",
                                       "v7",     "v6-M", "v6S-M", "v7E-M", "v8"};
    // An absent architecture tag counts as 0, the first name in the table. A value of 4 gives
    // v5TE, and one past the end of the table prints as unknown.
    uint64_t cpu = tags.count(6) ? tags[6] : 0;
    r->add("  arch %s, ARM code %s, FP instructions %s\n",
           cpu < sizeof arch / sizeof arch[0] ? arch[cpu] : "unknown",
           tags.count(8) && tags[8] == 0 ? "not permitted" : "permitted",
           tags.count(10) && tags[10] ? "used" : "none");
}

bool show_module_info(const ElfFile &f, const ElfSymbol &info, Report *r, std::string *error)
{
    // In a relocatable object a symbol's value is its offset in its section, not an address, so
    // sec and at together say where the record lies.
    uint32_t sec = info.shndx, at = info.value;
    uint32_t magic, flags;
    std::string name, init, deinit;
    if (!elf_read_word(f, sec, at, &magic, error))
        return false;
    // Checked before the other fields, so that a record of another kind is reported by its magic
    // and not by whichever pointer happens to fail first.
    if (magic != MODULE_MAGIC) {
        *error = f.path + ": " + place(f, sec, at) + ": module info magic " + hex(magic) +
                 ", expected " + hex(MODULE_MAGIC);
        return false;
    }
    // The five words at 0, 4, 8, 12 and 16 make up INFO_SIZE, the room record_symbol has already
    // asked for. A new field here needs that constant raised as well.
    if (!text_field(f, sec, at + 4, &name, error) ||
        !elf_read_word(f, sec, at + 8, &flags, error) ||
        !symbol_field(f, sec, at + 12, &init, error) ||
        !symbol_field(f, sec, at + 16, &deinit, error))
        return false;
    r->add("\nmodule info %s, %s, %u bytes\n", info.name.c_str(), place(f, sec, at).c_str(),
           info.size);
    r->add("  magic   %s\n  name    %s\n  flags   %u\n  init    %s\n  deinit  %s\n",
           hex(magic).c_str(), name.c_str(), flags, init.c_str(), deinit.c_str());
    return true;
}

// Menu entries are found by their shape, since the host gets them from
// menu_add rather than by name: a data object of whole 72-byte entries in
// which only name, select and help may be set, and select is relocated.
bool is_menu_entry_array(const ElfFile &f, const ElfSymbol &s)
{
    // The section index is tested here because the loop below looks into that section. Reserved
    // indexes such as ABS and COMMON lie above the number of sections in an ordinary file and drop
    // out too.
    if (s.type != ELF_STT_OBJECT || s.size == 0 || s.size % MENU_ENTRY_SIZE ||
        s.shndx == ELF_SHN_UNDEF || s.shndx >= f.sections.size())
        return false;
    for (uint32_t e = 0; e < s.size; e += MENU_ENTRY_SIZE) {
        for (uint32_t w = 0; w < MENU_ENTRY_SIZE; w += 4) {
            uint32_t at = s.value + e + w, v;
            // A failed read means that the object is no menu array, not that the file is bad, so
            // its message is thrown away.
            std::string ignored;
            if (!elf_read_word(f, s.shndx, at, &v, &ignored))
                return false;
            // Both the stored word and its relocation are looked at: a pointer in an object file
            // may hold 0 and get its value from the relocation alone. Testing the word by itself
            // would take a set field for an empty one.
            bool relocated = elf_find_reloc(f, s.shndx, at) != nullptr;
            if (w == MENU_SELECT && !relocated)
                return false;
            if (w != MENU_NAME && w != MENU_SELECT && w != MENU_HELP && (v || relocated))
                return false;
        }
    }
    return true;
}

bool show_menu_entries(const ElfFile &f, Report *r, std::string *error)
{
    int shown = 0;
    for (const ElfSymbol &s : f.symbols) {
        // From here on an error counts. Once an object has the right shape, a name or help pointer
        // that cannot be read fails the whole report.
        if (!is_menu_entry_array(f, s))
            continue;
        for (uint32_t e = 0; e < s.size; e += MENU_ENTRY_SIZE) {
            uint32_t at = s.value + e;
            std::string name, select, help;
            if (!text_field(f, s.shndx, at + MENU_NAME, &name, error) ||
                !symbol_field(f, s.shndx, at + MENU_SELECT, &select, error) ||
                !text_field(f, s.shndx, at + MENU_HELP, &help, error))
                return false;
            r->add("\nmenu entry %s[%u], %s, %u bytes\n", demangled(s.name).c_str(),
                   e / MENU_ENTRY_SIZE, place(f, s.shndx, at).c_str(), MENU_ENTRY_SIZE);
            r->add("  name    %s\n  select  %s\n  help    %s\n", name.c_str(), select.c_str(),
                   help.c_str());
            shown++;
        }
    }
    // A module without a menu is valid, so this is a line in the report and not an error.
    if (!shown)
        r->add("\nmenu entry: none found\n");
    return true;
}

// One record of .config_vars: key, pointer to the int, two zero words.
bool describe_config_var(const ElfFile &f, uint32_t sec, uint32_t at, std::string *out,
                         std::string *error)
{
    std::string key, value;
    ElfTarget t;
    bool null;
    uint32_t r0, r1, initial;
    // The value pointer is followed twice: symbol_field turns it into text, and
    // elf_resolve_pointer gives the target from which the initial value is read below.
    if (!text_field(f, sec, at, &key, error) || !symbol_field(f, sec, at + 4, &value, error) ||
        !elf_resolve_pointer(f, sec, at + 4, &t, &null, error) ||
        !elf_read_word(f, sec, at + 8, &r0, error) || !elf_read_word(f, sec, at + 12, &r1, error))
        return false;
    *out = "key " + key + ", value " + value;
    // The default is an extra: if the word cannot be read it is left out, which is why no error
    // string is passed. The cast shows the word as the signed int it is, so 0xffffffff prints as
    // -1.
    if (!null && !t.undefined && elf_read_word(f, t.section, t.offset, &initial, nullptr))
        *out += ", default " + std::to_string((int32_t)initial);
    // Reserved words that are set are shown rather than refused.
    if (r0 || r1)
        *out += ", reserved words " + hex(r0) + " " + hex(r1);
    return true;
}

bool show_config(const ElfFile &f, const ElfSymbol *list, Report *r, std::string *error)
{
    // Negative when the file has no such section. The list of seen records is then empty, and a
    // list entry fails the section comparison below before sections[cv] is used.
    int cv = elf_find_section(f, ".config_vars");
    r->add("\nconfig variables");
    if (!list) {
        r->add(": no list\n");
        return true;
    }
    r->add(" %s, %s\n", list->name.c_str(), place(f, list->shndx, list->value).c_str());
    std::vector<bool> listed(cv > 0 ? f.sections[cv].size / CONFIG_VAR_SIZE : 0);
    // The list carries no count. The loop ends at a pair whose pointers are both null or at an
    // error; a pair with just one null does not end it.
    for (uint32_t at = list->value;; at += PAIR_SIZE) {
        ElfTarget key_t, var;
        bool key_null, var_null;
        if (!elf_resolve_pointer(f, list->shndx, at, &key_t, &key_null, error) ||
            !elf_resolve_pointer(f, list->shndx, at + 4, &var, &var_null, error))
            return false;
        if (key_null && var_null)
            break;
        std::string key, desc;
        if (!text_field(f, list->shndx, at, &key, error))
            return false;
        std::string where = place(f, list->shndx, at + 4);
        // The order of these tests matters: the target's section means something only for a
        // defined symbol, and sections[cv] may be used only once cv is known to match. The whole
        // record must fit: in a section of 40 bytes, offset 32 is refused because 32 + 16 is 48.
        // The sum is made in 64 bits so that a large offset cannot wrap round to a small one.
        if (var_null || var.undefined || (int)var.section != cv || var.offset % CONFIG_VAR_SIZE ||
            (uint64_t)var.offset + CONFIG_VAR_SIZE > f.sections[cv].size) {
            *error = f.path + ": " + where + ": config list entry " + key +
                     " does not point at a record of .config_vars";
            return false;
        }
        if (!describe_config_var(f, var.section, var.offset, &desc, error))
            return false;
        // In range because of the test above: the offset is a multiple of 16 and its record ends
        // within the section.
        listed[var.offset / CONFIG_VAR_SIZE] = true;
        r->add("  %s -> %s: %s\n", key.c_str(), place(f, var.section, var.offset).c_str(),
               desc.c_str());
    }
    // Records that no list entry reached are shown as well, marked as such. They are checked just
    // as strictly, so a bad one fails the report.
    for (size_t i = 0; i < listed.size(); i++) {
        if (listed[i])
            continue;
        std::string desc;
        uint32_t at = (uint32_t)i * CONFIG_VAR_SIZE;
        if (!describe_config_var(f, cv, at, &desc, error))
            return false;
        r->add("  (not listed) %s: %s\n", place(f, cv, at).c_str(), desc.c_str());
    }
    return true;
}

bool show_metadata(const ElfFile &f, const ElfSymbol *list, Report *r, std::string *error)
{
    r->add("\nmetadata");
    if (!list) {
        r->add(": none\n");
        return true;
    }
    r->add(" %s, %s\n", list->name.c_str(), place(f, list->shndx, list->value).c_str());
    for (uint32_t at = list->value;; at += PAIR_SIZE) {
        ElfTarget t;
        bool key_null, value_null;
        // Only the null flags are wanted here, so both calls share one target. The texts are read
        // afterwards, when the pair is known not to be the end of the list.
        if (!elf_resolve_pointer(f, list->shndx, at, &t, &key_null, error) ||
            !elf_resolve_pointer(f, list->shndx, at + 4, &t, &value_null, error))
            return false;
        if (key_null && value_null)
            break;
        std::string key, value;
        if (!text_field(f, list->shndx, at, &key, error) ||
            !text_field(f, list->shndx, at + 4, &value, error))
            return false;
        r->add("  %-14s %s\n", key.c_str(), value.c_str());
    }
    return true;
}

std::string section_type(uint32_t type)
{
    switch (type) {
    case ELF_SHT_NULL: return "NULL";
    case ELF_SHT_PROGBITS: return "PROGBITS";
    case ELF_SHT_SYMTAB: return "SYMTAB";
    case ELF_SHT_STRTAB: return "STRTAB";
    case ELF_SHT_NOBITS: return "NOBITS";
    case ELF_SHT_REL: return "REL";
    case ELF_SHT_ARM_EXIDX: return "ARM_EXIDX";
    case ELF_SHT_ARM_ATTRIBUTES: return "ARM_ATTRIBUTES";
    // A type without a name here is shown as its number, so unknown sections stay visible in the
    // table.
    default: return hex(type);
    }
}

std::string section_flags(uint32_t flags)
{
    static const struct {
        uint32_t bit;
        char letter;
    } names[] = {{ELF_SHF_WRITE, 'W'},      {ELF_SHF_ALLOC, 'A'},   {ELF_SHF_EXECINSTR, 'X'},
                 {ELF_SHF_MERGE, 'M'},      {ELF_SHF_STRINGS, 'S'}, {ELF_SHF_INFO_LINK, 'I'},
                 {ELF_SHF_LINK_ORDER, 'L'}, {ELF_SHF_GROUP, 'G'}};
    std::string out;
    for (const auto &n : names)
        if (flags & n.bit) {
            // Each bit that has a letter is cleared once written, which leaves only the unknown
            // ones for the number at the end. Alloc and exec with an extra 0x400 give AX+0x400,
            // and no flags at all give a dash.
            out += n.letter;
            flags &= ~n.bit;
        }
    if (flags)
        out += "+" + hex(flags);
    return out.empty() ? "-" : out;
}

void show_sections(const ElfFile &f, Report *r)
{
    r->add("\nsections\n  %-4s %-22s %-15s %-6s %-9s %s\n", "nr", "name", "type", "flags", "size",
           "align");
    // Index 0 is the empty section that ELF reserves. The numbers printed are the file's own
    // section indexes.
    for (size_t i = 1; i < f.sections.size(); i++) {
        const ElfSection &s = f.sections[i];
        r->add("  %-4zu %-22s %-15s %-6s 0x%-7x %u\n", i, s.name.c_str(),
               section_type(s.type).c_str(), section_flags(s.flags).c_str(), s.size, s.align);
    }
}

void show_relocations(const ElfFile &f, Report *r)
{
    // The map keeps the types in order of their number, so the output does not depend on the order
    // of the relocations in the file.
    std::map<uint32_t, size_t> counts;
    for (const ElfRelocSection &rs : f.relocations)
        for (const ElfReloc &r : rs.relocs)
            counts[r.type]++;
    r->add("\nrelocations\n");
    for (const auto &c : counts)
        r->add("  %-14s %zu\n", elf_reloc_name(c.first), c.second);
}

void show_undefined(const ElfFile &f, Report *r)
{
    std::vector<std::string> names;
    // Symbol 0 is ELF's reserved empty entry. The names are sorted so that two builds of a module
    // can be compared line by line.
    for (size_t i = 1; i < f.symbols.size(); i++)
        if (f.symbols[i].shndx == ELF_SHN_UNDEF && !f.symbols[i].name.empty())
            names.push_back(f.symbols[i].name);
    std::sort(names.begin(), names.end());
    r->add("\nundefined symbols (%zu)\n", names.size());
    for (const std::string &n : names)
        r->add("  %s\n", n.c_str());
}

int inspect(const ElfFile &f)
{
    Report r;
    std::string error, module;
    // These point into f.symbols, so f must not change while they are in use. After a successful
    // lookup info is set, while config and strings may be null.
    const ElfSymbol *info, *config, *strings;
    bool ok = show_header(f, &r, &error);
    if (ok) {
        show_attributes(f, &r);
        // The chain stops at the first failure, so error describes that one. The module name has
        // to come first because the names of the three records are built from it.
        ok = find_module_name(f, &module, &error) &&
             record_symbol(f, "__module_info_" + module, INFO_SIZE, true, &info, &error) &&
             record_symbol(f, "__module_config_" + module, PAIR_SIZE, false, &config, &error) &&
             record_symbol(f, "__module_strings_" + module, PAIR_SIZE, false, &strings, &error) &&
             show_module_info(f, *info, &r, &error) && show_menu_entries(f, &r, &error) &&
             show_config(f, config, &r, &error) && show_metadata(f, strings, &r, &error);
    }
    if (!ok) {
        std::fprintf(stderr, "kvhost inspect: %s\n", error.c_str());
        return 1;
    }
    // The last three cannot fail. The report goes to stdout only now, in one piece.
    show_sections(f, &r);
    show_relocations(f, &r);
    show_undefined(f, &r);
    std::fwrite(r.text.data(), 1, r.text.size(), stdout);
    return 0;
}

// ---- --extract-source ----------------------------------------------------

bool gunzip(const ElfFile &f, const ElfSection &s, std::string *out, std::string *error)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a bare zlib or
    // deflate stream is refused.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        *error = "zlib: inflateInit2 failed";
        return false;
    }
    // zlib's field is not const in its usual declaration, but inflate only reads the input.
    z.next_in = const_cast<Bytef *>(f.bytes.data() + s.offset);
    z.avail_in = s.size;
    char buf[65536];
    int rc;
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof buf;
        // All the input is handed over at once. If it runs out before the end of the stream,
        // inflate can make no progress and returns Z_BUF_ERROR, usually without a message, hence
        // the word truncated in the error.
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            *error = f.path + ": .module_hgdiff: not a valid gzip stream (" +
                     (z.msg ? z.msg : "truncated") + ")";
            inflateEnd(&z);
            return false;
        }
        out->append(buf, sizeof buf - z.avail_out);
        // Tested after each block, so a small section that unpacks to a huge text is stopped at no
        // more than 64 KiB over the limit.
        if (out->size() > MAX_SOURCE_BYTES) {
            *error = f.path + ": .module_hgdiff: unpacks to more than 64 MiB";
            inflateEnd(&z);
            return false;
        }
    } while (rc != Z_STREAM_END);
    // The loop ends with the first gzip member, so a second member counts as left-over bytes and
    // is refused like any other trailing data.
    uInt left = z.avail_in;
    inflateEnd(&z);
    if (left) {
        *error =
            f.path + ": .module_hgdiff: " + std::to_string(left) + " bytes after the gzip stream";
        return false;
    }
    return true;
}

// A path from the file may only name a place under the output directory:
// relative, no '..' component, nothing empty or unprintable. This is what
// keeps a hostile module file from writing outside DIR. (Extraction writes
// regular files only, so the file cannot plant a symlink to escape through;
// what DIR already holds is the user's.)
bool safe_path(const std::string &path, std::string *why)
{
    if (path.empty()) {
        *why = "empty path";
        return false;
    }
    // Joining an absolute path to DIR with the / of std::filesystem would drop DIR altogether.
    if (path[0] == '/') {
        *why = "absolute path";
        return false;
    }
    // Bytes from 0x80 up pass, so UTF-8 names are accepted.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) {
            *why = "control character in path";
            return false;
        }
    size_t start = 0;
    // The test is <= so that a trailing slash gives one more, empty, component: for "a/" the
    // second round starts at 2, the length of the path, and refuses it. "a//b" is refused in the
    // same way.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            *why = part.empty() ? "empty path component" : "'" + part + "' in path";
            return false;
        }
        start = end + 1;
    }
    return true;
}

// One file of the diff: its path relative to DIR, and its whole contents.
struct SourceFile {
    std::string path, text;
};

// The diff every file of which is new (see cmake/module_source_diff.cmake):
// "diff -r REV PATH", "--- /dev/null", "+++ b/PATH", then for a non-empty
// file "@@ -0,0 +1,N @@", N lines each starting with '+', and "\ No newline
// at end of file" when the last has none.
bool parse_diff(const std::string &diff, const std::string &who, std::vector<SourceFile> *files,
                std::string *error)
{
    std::vector<std::string> lines;
    // A newline at the very end does not add an empty last line: "a\nb\n" and "a\nb" both give two
    // lines.
    for (size_t at = 0; at < diff.size();) {
        size_t nl = diff.find('\n', at);
        if (nl == std::string::npos)
            nl = diff.size();
        lines.push_back(diff.substr(at, nl - at));
        at = nl + 1;
    }
    // Returns false so that a failed check can be written as one return statement. The index
    // counts from 0 and the message from 1; when the diff stops short, it names the line after the
    // last.
    auto bad = [&](size_t i, const std::string &what) {
        *error = who + ": line " + std::to_string(i + 1) + ": " + what;
        return false;
    };
    size_t i = 0;
    while (i < lines.size()) {
        const std::string &head = lines[i];
        if (head.compare(0, 8, "diff -r ") != 0)
            return bad(i, "expected 'diff -r REVISION PATH'");
        // The path is everything after the space that ends the revision, so it may hold spaces
        // itself. In "diff -r abc123 src/a b.c" that space is at 14 and the path is "src/a b.c". A
        // space at 8 means that the revision is empty.
        size_t sp = head.find(' ', 8);
        if (sp == std::string::npos || sp == 8)
            return bad(i, "expected 'diff -r REVISION PATH'");
        SourceFile file;
        file.path = head.substr(sp + 1);
        std::string why;
        if (!safe_path(file.path, &why))
            return bad(i, "refusing " + c_quoted(file.path) + ": " + why);
        if (i + 1 >= lines.size() || lines[i + 1] != "--- /dev/null")
            return bad(i + 1, "expected '--- /dev/null'");
        // The path must be the same as in the first line. That one has passed safe_path, and it is
        // the one the file is written under.
        if (i + 2 >= lines.size() || lines[i + 2] != "+++ b/" + file.path)
            return bad(i + 2, "expected '+++ b/" + file.path + "'");
        i += 3;
        // A header with no hunk after it is an empty file, which is kept with an empty text.
        if (i < lines.size() && lines[i].compare(0, 3, "@@ ") == 0) {
            const std::string &h = lines[i];
            static const char start[] = "@@ -0,0 +1";
            if (h.compare(0, sizeof start - 1, start) != 0)
                return bad(i, "expected a hunk '@@ -0,0 +1,N @@' adding the whole file");
            size_t p = sizeof start - 1;
            // A unified diff leaves out ",N" for a single line, so "@@ -0,0 +1 @@" means one.
            size_t count = 1;
            if (p < h.size() && h[p] == ',') {
                count = 0;
                size_t digits = 0;
                // Nine digits at most keep the number below 2^32. A tenth is left unread, and the
                // comparison with " @@" below then refuses the line.
                for (p++; p < h.size() && h[p] >= '0' && h[p] <= '9' && digits < 9; p++, digits++)
                    count = count * 10 + (size_t)(h[p] - '0');
                if (!digits)
                    return bad(i, "hunk without a line count");
            }
            if (h.compare(p, std::string::npos, " @@") != 0 || count == 0)
                return bad(i, "expected a hunk '@@ -0,0 +1,N @@' adding the whole file");
            // Cannot go below zero, since i is the index of a line that exists. With 10 lines and
            // the hunk header at index 3, up to 6 added lines fit; this bound keeps lines[i + k]
            // in range below.
            if (count > lines.size() - i - 1)
                return bad(i, "hunk of " + std::to_string(count) + " lines runs past the end");
            for (size_t k = 1; k <= count; k++) {
                if (lines[i + k].empty() || lines[i + k][0] != '+')
                    return bad(i + k, "expected an added line starting with '+'");
                // Drops the leading plus sign and puts back the newline that splitting took away.
                // An added blank line is a lone plus sign and gives just the newline.
                file.text.append(lines[i + k], 1, std::string::npos);
                file.text += '\n';
            }
            i += count + 1;
            if (i < lines.size() && lines[i] == "\\ No newline at end of file") {
                // The text has at least one line here, as a count of 0 was refused, so there is a
                // final newline to take off.
                file.text.pop_back();
                i++;
            }
        }
        files->push_back(std::move(file));
    }
    return true;
}

int extract_source(const ElfFile &f, const std::string &dir)
{
    std::string error, diff;
    std::vector<SourceFile> files;
    int index = elf_find_section(f, ".module_hgdiff");
    if (index < 0)
        error = f.path + ": no .module_hgdiff section";
    else if (f.sections[index].type == ELF_SHT_NOBITS)
        error = f.path + ": " + elf_section_label(f, index) + " has no contents";
    // The result of parse_diff is not needed: each of its failures sets error, which is tested
    // next. Files it had already collected by then are not written.
    if (error.empty() && gunzip(f, f.sections[index], &diff, &error))
        parse_diff(diff, f.path + ": .module_hgdiff", &files, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "kvhost inspect: %s\n", error.c_str());
        return 1;
    }
    // Every path is checked before the first file is written.
    namespace fs = std::filesystem;
    for (const SourceFile &file : files) {
        fs::path out = fs::path(dir) / file.path;
        std::error_code ec;
        // An error here is not tested by itself: if the folder is missing, the fopen below fails
        // and reports it.
        fs::create_directories(out.parent_path(), ec);
        FILE *fp = std::fopen(out.c_str(), "wb");
        bool ok = fp && std::fwrite(file.text.data(), 1, file.text.size(), fp) == file.text.size();
        // fclose writes out what is still buffered, so a full disk may show up only here.
        if (fp && std::fclose(fp) != 0)
            ok = false;
        // Files written before the failure stay in DIR.
        if (!ok) {
            std::fprintf(stderr, "kvhost inspect: %s: cannot write: %s\n", out.c_str(),
                         std::strerror(errno));
            return 1;
        }
        std::printf("%s (%zu bytes)\n", out.c_str(), file.text.size());
    }
    return 0;
}

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: kvhost inspect [--extract-source DIR] FILE.mo\n"
                 "\n"
                 "Shows a camera module file's records (module info, menu entry, config\n"
                 "variables, metadata), its sections, relocation types and undefined symbols.\n"
                 "\n"
                 "  --extract-source DIR  write the module's sources, kept in the file's\n"
                 "                        .module_hgdiff section, under DIR instead\n");
}

} // namespace

int inspect_main(int argc, char **argv)
{
    std::string file, dir;
    bool extract = false;
    // Starts at 0 because the arguments come without the command's name.
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--extract-source") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kvhost inspect: --extract-source needs a directory\n");
                return 2;
            }
            // The next argument is taken as the directory whatever it looks like, even with a
            // leading dash.
            dir = argv[++i];
            extract = true;
        } else if (a.compare(0, 17, "--extract-source=") == 0) {
            // 17 is the length of "--extract-source=".
            dir = a.substr(17);
            extract = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "kvhost inspect: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        } else if (file.empty()) {
            file = a;
        } else {
            std::fprintf(stderr, "kvhost inspect: one module file only ('%s')\n", a.c_str());
            return 2;
        }
    }
    // Also catches an --extract-source= with nothing after the equals sign.
    if (file.empty() || (extract && dir.empty())) {
        usage(stderr);
        return 2;
    }
    ElfFile f;
    std::string error;
    if (!elf_read_file(file, &f, &error)) {
        std::fprintf(stderr, "kvhost inspect: %s\n", error.c_str());
        return 1;
    }
    // With --extract-source the module's records are not checked, so the sources can be taken out
    // of a file whose report would fail.
    return extract ? extract_source(f, dir) : inspect(f);
}
