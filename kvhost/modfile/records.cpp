// records.cpp - reads a module's records out of an ElfFile: each record's
// words through elf_read_word and elf_resolve_pointer, texts through
// elf_string_at, so every offset is checked before it is read (see
// records.h).
#include "modfile/records.h"

#include <cstring>
#include <map>

#include "kelvane.h"
#include "util/bytes.h"
#include "util/text.h"

namespace {

// Gives messages such as "[3] .data+0x10" for offset 16 of section 3.
std::string place_text(const ElfFile &f, uint32_t section, uint32_t offset)
{
    return format("%s+0x%x", elf_section_label(f, section).c_str(), offset);
}

// The pointer at `offset` of `section`, to code or data.
bool read_pointer(const ElfFile &f, uint32_t section, uint32_t offset, ModPointer *out, std::string *error)
{
    // The output is reset only once the word resolves; a null pointer then leaves the default
    // Kind, Null, and still counts as success.
    ElfTarget t;
    bool null;
    if (!elf_resolve_pointer(f, section, offset, &t, &null, error))
        return false;
    *out = ModPointer();
    if (null)
        return true;
    // For an undefined symbol only the offset matters, as it holds the addend; the name comes from
    // the relocation's symbol. For a defined target the name is looked up by place and may be
    // empty.
    out->place = {t.section, t.offset};
    if (t.undefined) {
        out->kind = ModPointer::Undefined;
        out->symbol = f.symbols[t.symbol].name;
    } else {
        out->kind = ModPointer::Defined;
        out->symbol = elf_symbol_at(f, t.section, t.offset);
    }
    return true;
}

// The text a record's pointer at `offset` of `section` points at.
bool read_text(const ElfFile &f, uint32_t section, uint32_t offset, ModText *out, std::string *error)
{
    // A null pointer is success with out->null still true, so callers can tell a missing text from
    // an empty one.
    ElfTarget t;
    bool null;
    if (!elf_resolve_pointer(f, section, offset, &t, &null, error))
        return false;
    *out = ModText();
    if (null)
        return true;
    if (t.undefined) {
        *error = f.path + ": " + place_text(f, section, offset) + ": text pointer to undefined symbol " +
                 f.symbols[t.symbol].name;
        return false;
    }
    out->null = false;
    return elf_string_at(f, t.section, t.offset, &out->text, error);
}

bool check_header(const ElfFile &f, ModRecords *r, std::string *error)
{
    // The EABI version is the top byte of the flags: 0x05000200 gives 5 here and, with bit 0x200
    // set, soft_float below.
    uint32_t eabi = (f.flags & ELF_EF_ARM_EABIMASK) >> 24;
    if (eabi != 5) {
        *error = f.path + ": EABI version " + std::to_string(eabi) + ", expected 5";
        return false;
    }
    if (f.flags & ELF_EF_ARM_ABI_FLOAT_HARD) {
        *error = f.path + ": built for the hard-float ABI; the camera has no FPU";
        return false;
    }
    // Only recorded; a file without the soft-float flag is accepted as long as the hard-float one
    // is clear too.
    r->soft_float = (f.flags & ELF_EF_ARM_ABI_FLOAT_SOFT) != 0;
    return true;
}

// .ARM.attributes: 'A', then vendor subsections (length, vendor name, then
// tagged sub-subsections of ULEB128 tag and value pairs). A malformed
// section ends the reading where it goes wrong; it is only informative.
void read_attributes(const ElfFile &f, ModAttributes *out)
{
    int index = -1;
    // Starts at 1 to pass over the null section. If several sections have this type, the last is
    // the one read.
    for (size_t i = 1; i < f.sections.size(); i++)
        if (f.sections[i].type == ELF_SHT_ARM_ATTRIBUTES)
            index = (int)i;
    if (index < 0)
        return;
    out->present = true;
    const ElfSection &s = f.sections[index];
    const uint8_t *p = f.bytes.data() + s.offset, *end = p + s.size;
    std::map<uint64_t, uint64_t> tags;
    // Decodes seven bits per byte, low group first, and moves the caller's pointer on: 0x81 0x01
    // gives 1 + 128 = 129. It takes at most five bytes; a number that is longer or meets the limit
    // clears *ok.
    auto uleb = [](const uint8_t *&q, const uint8_t *lim, bool *ok) {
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
    // Each way out of the parse goes through here, so tags collected before a malformed part still
    // count. A missing tag 8 leaves ARM code permitted; only an explicit 0 denies it.
    auto finish = [&]() {
        out->cpu_arch = tags.count(6) ? tags[6] : 0;
        out->arm_code_permitted = !(tags.count(8) && tags[8] == 0);
        out->fp_used = tags.count(10) && tags[10];
    };
    if (p == end || *p++ != 'A')
        return finish();
    while (end - p >= 4) {
        uint32_t len = le32(p);
        // The length includes its own four bytes. Refusing less than 4 keeps the loop moving
        // forward, and the second test keeps sub_end inside the section.
        if (len < 4 || len > (size_t)(end - p))
            return finish();
        const uint8_t *sub_end = p + len, *q = p + 4;
        // Finding the terminator within the subsection first is what lets strcmp run on the vendor
        // name without leaving it.
        const uint8_t *nul = (const uint8_t *)std::memchr(q, 0, sub_end - q);
        if (!nul)
            return finish();
        bool aeabi = std::strcmp((const char *)q, "aeabi") == 0;
        q = nul + 1;
        // Five bytes are the smallest sub-subsection: one byte of kind and a four-byte length that
        // counts both.
        while (aeabi && sub_end - q >= 5) {
            uint8_t kind = *q;
            uint32_t slen = le32(q + 1);
            if (slen < 5 || slen > (size_t)(sub_end - q))
                return finish();
            const uint8_t *a = q + 5, *a_end = q + slen;
            bool ok = true;
            // Only kind 1, attributes for the whole file, is decoded; other kinds are stepped over
            // by their length. A bad number ends this loop alone, and reading goes on at a_end.
            while (kind == 1 && ok && a < a_end) {
                uint64_t tag = uleb(a, a_end, &ok);
                // Tags 4, 5, 67 and odd tags above 32 hold texts; 32 holds both.
                bool text = tag == 4 || tag == 5 || tag == 67 || (tag > 32 && (tag & 1));
                // Tag 32 carries a number and then a text. The number is consumed and dropped, and
                // the text is skipped like the others, or the next tag would be read from the
                // wrong byte.
                if (tag == 32) {
                    uleb(a, a_end, &ok);
                    text = true;
                }
                if (text) {
                    const uint8_t *z = (const uint8_t *)std::memchr(a, 0, a_end - a);
                    if (!z)
                        return finish();
                    a = z + 1;
                } else {
                    tags[tag] = uleb(a, a_end, &ok);
                }
            }
            q = a_end;
        }
        p = sub_end;
    }
    finish();
}

// The one global __module_info_<name> names the module.
bool find_module_name(const ElfFile &f, std::string *name, std::string *error)
{
    static const char prefix[] = "__module_info_";
    int found = 0;
    for (const ElfSymbol &s : f.symbols) {
        // sizeof counts the terminating NUL, so 14 characters are compared. A local or undefined
        // symbol with this prefix does not name a module.
        if (s.bind == ELF_STB_LOCAL || s.shndx == ELF_SHN_UNDEF || s.name.compare(0, sizeof prefix - 1, prefix) != 0)
            continue;
        // Zero for the first match, which falls through and sets *name; on a second match *name
        // still holds the first, for the message.
        if (found++) {
            *error = f.path + ": two module info records, __module_info_" + *name + " and " + s.name;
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
bool record_symbol(const ElfFile &f, const std::string &name, uint32_t size, bool required, const ElfSymbol **out,
                   std::string *error)
{
    // With `required` false, a missing or undefined symbol is success with *out null, which
    // read_config and read_metadata take as an absent list. On success *out points into f.symbols,
    // so it lasts only as long as that vector is unchanged.
    int i = elf_find_symbol(f, name);
    *out = nullptr;
    if (i < 0 || f.symbols[i].shndx == ELF_SHN_UNDEF) {
        if (required)
            *error = f.path + ": no " + name + " record";
        return !required;
    }
    const ElfSymbol &s = f.symbols[i];
    if (s.shndx == ELF_SHN_ABS || s.shndx == ELF_SHN_COMMON) {
        *error = f.path + ": " + name + " is not in a section";
        return false;
    }
    // A larger symbol passes; `size` is just the least the caller needs.
    if (s.size < size) {
        *error = f.path + ": " + name + " is " + std::to_string(s.size) + " bytes, expected " + std::to_string(size);
        return false;
    }
    *out = &s;
    return true;
}

bool read_module_info(const ElfFile &f, const ElfSymbol &sym, ModInfo *info, std::string *error)
{
    uint32_t sec = sym.shndx, at = sym.value;
    info->symbol = sym.name;
    info->place = {sec, at};
    info->size = sym.size;
    if (!elf_read_word(f, sec, at + KV_INFO_MAGIC * KV_CAMERA_WORD, &info->magic, error))
        return false;
    // The magic is tested before any other field, so that data which is not an info record gives
    // this message and not a confusing one about a pointer.
    if (info->magic != MODULE_MAGIC) {
        *error = f.path + ": " + place_text(f, sec, at) +
                 format(": module info magic 0x%x, expected 0x%x", info->magic, MODULE_MAGIC);
        return false;
    }
    constexpr uint32_t w = KV_CAMERA_WORD;
    // The chain stops at the first failure, so *error keeps the message of the field that caused
    // it.
    return read_text(f, sec, at + KV_INFO_NAME * w, &info->name, error) &&
           elf_read_word(f, sec, at + KV_INFO_FLAGS * w, &info->flags, error) &&
           read_pointer(f, sec, at + KV_INFO_INIT * w, &info->init, error) &&
           read_pointer(f, sec, at + KV_INFO_DEINIT * w, &info->deinit, error);
}

// Menu entries are found by their shape, since the host gets them from
// menu_add rather than by name: a data object of whole 72-byte entries in
// which only name, select and help may be set, and select is relocated.
bool is_menu_entry_array(const ElfFile &f, const ElfSymbol &s)
{
    // The section count test also turns away reserved indices such as ELF_SHN_ABS (0xfff1) in a
    // file with fewer sections, before the index is used to read words.
    if (s.type != ELF_STT_OBJECT || s.size == 0 || s.size % MOD_MENU_ENTRY_SIZE || s.shndx == ELF_SHN_UNDEF ||
        s.shndx >= f.sections.size())
        return false;
    for (uint32_t e = 0; e < s.size; e += MOD_MENU_ENTRY_SIZE) {
        for (uint32_t w = 0; w < MOD_MENU_ENTRY_SIZE; w += 4) {
            uint32_t at = s.value + e + w, v;
            // A word that cannot be read means the symbol is no menu array, not that the file is
            // bad.
            if (!elf_read_word(f, s.shndx, at, &v, nullptr))
                return false;
            // Looked up apart from the value because the addend is in place: a pointer straight to
            // a symbol can be stored as 0 and be told from null only by its relocation.
            bool relocated = elf_find_reloc(f, s.shndx, at) != nullptr;
            if (w == MOD_MENU_SELECT && !relocated)
                return false;
            // Name and help are let through whatever they hold; a nonzero one without a relocation
            // is then an error in read_menu_entries, which fails the whole read.
            if (w != MOD_MENU_NAME && w != MOD_MENU_SELECT && w != MOD_MENU_HELP && (v || relocated))
                return false;
        }
    }
    return true;
}

bool read_menu_entries(const ElfFile &f, std::vector<ModMenuEntry> *menu, std::string *error)
{
    for (const ElfSymbol &s : f.symbols) {
        if (!is_menu_entry_array(f, s))
            continue;
        for (uint32_t e = 0; e < s.size; e += MOD_MENU_ENTRY_SIZE) {
            uint32_t at = s.value + e;
            ModMenuEntry m;
            m.array = s.name;
            m.index = e / MOD_MENU_ENTRY_SIZE;
            m.place = {s.shndx, at};
            if (!read_text(f, s.shndx, at + MOD_MENU_NAME, &m.name, error) ||
                !read_pointer(f, s.shndx, at + MOD_MENU_SELECT, &m.select, error) ||
                !read_text(f, s.shndx, at + MOD_MENU_HELP, &m.help, error))
                return false;
            menu->push_back(std::move(m));
        }
    }
    return true;
}

bool read_config_var(const ElfFile &f, uint32_t sec, uint32_t at, ModConfigVar *out, std::string *error)
{
    out->place = {sec, at};
    if (!read_text(f, sec, at, &out->key, error) || !read_pointer(f, sec, at + 4, &out->value, error) ||
        !elf_read_word(f, sec, at + 8, &out->reserved[0], error) ||
        !elf_read_word(f, sec, at + 12, &out->reserved[1], error))
        return false;
    uint32_t initial;
    // The initial value is optional: an undefined target or an unreadable word leaves has_default
    // false without an error. A variable in a NOBITS section reads as 0 and does count as having a
    // default.
    if (out->value.kind == ModPointer::Defined &&
        elf_read_word(f, out->value.place.section, out->value.place.offset, &initial, nullptr)) {
        out->has_default = true;
        out->initial = (int32_t)initial;
    }
    return true;
}

// The list is pairs of (key text, pointer to a .config_vars record), ended
// by a pair of nulls; records no pair names are reported as unlisted.
bool read_config(const ElfFile &f, const ElfSymbol *list, ModConfig *config, std::string *error)
{
    if (!list)
        return true;
    int cv = elf_find_section(f, ".config_vars");
    config->present = true;
    config->symbol = list->name;
    config->place = {list->shndx, list->value};
    // One flag for each whole record in the section, or none when there is no such section; index
    // 0 is the null section, hence the test for above 0.
    std::vector<bool> listed(cv > 0 ? f.sections[cv].size / MOD_CONFIG_VAR_SIZE : 0);
    // The loop has no bound of its own: it ends at the pair of nulls or when a word of the list
    // fails to resolve.
    for (uint32_t at = list->value;; at += MOD_PAIR_SIZE) {
        ElfTarget key_t, var;
        bool key_null, var_null;
        if (!elf_resolve_pointer(f, list->shndx, at, &key_t, &key_null, error) ||
            !elf_resolve_pointer(f, list->shndx, at + KV_CAMERA_WORD, &var, &var_null, error))
            return false;
        if (key_null && var_null)
            break;
        ModConfig::Listed entry;
        if (!read_text(f, list->shndx, at, &entry.key, error))
            return false;
        // Short-circuit order matters: `cv` is known to be a real section before sections[cv] is
        // used. The remainder test accepts only the start of a record, so the division below gives
        // its exact index, and the 64-bit sum cannot wrap.
        if (var_null || var.undefined || cv <= 0 || (int)var.section != cv || var.offset % MOD_CONFIG_VAR_SIZE ||
            (uint64_t)var.offset + MOD_CONFIG_VAR_SIZE > f.sections[cv].size) {
            *error = f.path + ": " + place_text(f, list->shndx, at + 4) + ": config list entry " +
                     (entry.key.null ? std::string("(null)") : text_quoted(entry.key.text)) +
                     " does not point at a record of .config_vars";
            return false;
        }
        if (!read_config_var(f, var.section, var.offset, &entry.var, error))
            return false;
        listed[var.offset / MOD_CONFIG_VAR_SIZE] = true;
        config->listed.push_back(std::move(entry));
    }
    // With no .config_vars section `listed` is empty, so the cast of a negative `cv` is never
    // reached. A bad record fails the read even if no list entry names it.
    for (size_t i = 0; i < listed.size(); i++) {
        if (listed[i])
            continue;
        ModConfigVar var;
        if (!read_config_var(f, (uint32_t)cv, (uint32_t)i * MOD_CONFIG_VAR_SIZE, &var, error))
            return false;
        config->unlisted.push_back(std::move(var));
    }
    return true;
}

// Pairs of (key, value) texts, ended by a pair of nulls.
bool read_metadata(const ElfFile &f, const ElfSymbol *list, ModMetadata *meta, std::string *error)
{
    if (!list)
        return true;
    meta->present = true;
    meta->symbol = list->name;
    meta->place = {list->shndx, list->value};
    for (uint32_t at = list->value;; at += MOD_PAIR_SIZE) {
        // Only the null flags are wanted from this pass; `t` is overwritten by the second call,
        // and read_text resolves both words again for their texts.
        ElfTarget t;
        bool key_null, value_null;
        if (!elf_resolve_pointer(f, list->shndx, at, &t, &key_null, error) ||
            !elf_resolve_pointer(f, list->shndx, at + KV_CAMERA_WORD, &t, &value_null, error))
            return false;
        // Both must be null to end the list; a pair with one null is kept, with that ModText
        // marked null.
        if (key_null && value_null)
            break;
        std::pair<ModText, ModText> pair;
        if (!read_text(f, list->shndx, at, &pair.first, error) ||
            !read_text(f, list->shndx, at + KV_CAMERA_WORD, &pair.second, error))
            return false;
        meta->pairs.push_back(std::move(pair));
    }
    return true;
}

}   // namespace

bool mod_read_records(const ElfFile &f, ModRecords *out, std::string *error)
{
    // Everything is gathered in a local, so *out is untouched unless every step succeeds.
    ModRecords r;
    const ElfSymbol *info, *config, *strings;
    if (!check_header(f, &r, error))
        return false;
    read_attributes(f, &r.attributes);
    // The order is needed: find_module_name fills r.name, from which the three symbol names are
    // built, and record_symbol sets the pointers used after it. The info record is required, so
    // `info` is not null when dereferenced, while `config` and `strings` may be.
    if (!find_module_name(f, &r.name, error) ||
        !record_symbol(f, "__module_info_" + r.name, MOD_INFO_SIZE, true, &info, error) ||
        !record_symbol(f, "__module_config_" + r.name, MOD_PAIR_SIZE, false, &config, error) ||
        !record_symbol(f, "__module_strings_" + r.name, MOD_PAIR_SIZE, false, &strings, error) ||
        !read_module_info(f, *info, &r.info, error) || !read_menu_entries(f, &r.menu, error) ||
        !read_config(f, config, &r.config, error) || !read_metadata(f, strings, &r.metadata, error))
        return false;
    *out = std::move(r);
    return true;
}
