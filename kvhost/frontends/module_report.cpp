// module_report.cpp - kvhost inspect: shows what a camera module file holds (its
// records, sections, relocations and undefined symbols), or with
// --extract-source writes back the module's sources from .module_hgdiff.
//
// Everything read from the file comes from modfile/ (elf.h, records.h,
// source_diff.h), which checks it; this file prints and writes only, and a
// bad file gets its error alone, never half a report.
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

#include "frontends/cli.h"
#include "frontends/commands.h"
#include "modfile/elf.h"
#include "modfile/elf_identity.h"
#include "modfile/records.h"
#include "modfile/source_diff.h"
#include "util/files.h"
#include "util/outfile.h"
#include "util/text.h"

namespace {

// What inspect prints, kept until the whole file has checked out, so that
// a bad file gets its error alone.
struct Report {
    std::string text;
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
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

std::string place(const ElfFile &f, const ModPlace &p) { return elf_section_label(f, p.section) + "+" + hex(p.offset); }

// C++ names as the source wrote them. A long name stays mangled: the
// demangler recurses with the name's nesting, and the file is untrusted.
std::string demangled(const std::string &name)
{
    if (name.compare(0, 2, "_Z") != 0 || name.size() > 256)
        return name;
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d)
        return name;
    std::string out = d;
    std::free(d);
    return out;
}

std::string show_text(const ModText &t) { return t.null ? "(null)" : text_quoted(t.text); }

// Where a pointer to code or data goes, by symbol name where there is one.
std::string show_pointer(const ElfFile &f, const ModPointer &p)
{
    switch (p.kind) {
    case ModPointer::Null: return "(null)";
    case ModPointer::Undefined:
        return demangled(p.symbol) + " (undefined" + (p.place.offset ? ", +" + hex(p.place.offset) : "") + ")";
    case ModPointer::Defined: break;
    }
    return p.symbol.empty() ? place(f, p.place) : demangled(p.symbol) + " (" + place(f, p.place) + ")";
}

void show_header(const ElfFile &f, const ModRecords &m, Report *r)
{
    r->add("%s: ELF32 relocatable object, ARM, little-endian, EABI version 5, %s\n", f.path.c_str(),
           m.soft_float ? "soft float" : "float ABI unstated");
    if (!m.attributes.present)
        return;
    static const char *const arch[] = {"pre-v4", "v4",  "v4T", "v5T",  "v5TE",  "v5TEJ", "v6", "v6KZ",
                                       "v6T2",   "v6K", "v7",  "v6-M", "v6S-M", "v7E-M", "v8"};
    uint64_t cpu = m.attributes.cpu_arch;
    r->add("  arch %s, ARM code %s, FP instructions %s\n", cpu < sizeof arch / sizeof arch[0] ? arch[cpu] : "unknown",
           m.attributes.arm_code_permitted ? "permitted" : "not permitted", m.attributes.fp_used ? "used" : "none");
}

void show_module_info(const ElfFile &f, const ModInfo &i, Report *r)
{
    r->add("\nmodule info %s, %s, %u bytes\n", i.symbol.c_str(), place(f, i.place).c_str(), i.size);
    r->add("  magic   %s\n  name    %s\n  flags   %u\n  init    %s\n  deinit  %s\n", hex(i.magic).c_str(),
           show_text(i.name).c_str(), i.flags, show_pointer(f, i.init).c_str(), show_pointer(f, i.deinit).c_str());
}

void show_menu_entries(const ElfFile &f, const std::vector<ModMenuEntry> &menu, Report *r)
{
    for (const ModMenuEntry &m : menu) {
        r->add("\nmenu entry %s[%u], %s, %u bytes\n", demangled(m.array).c_str(), m.index, place(f, m.place).c_str(),
               MOD_MENU_ENTRY_SIZE);
        r->add("  name    %s\n  select  %s\n  help    %s\n", show_text(m.name).c_str(),
               show_pointer(f, m.select).c_str(), show_text(m.help).c_str());
    }
    if (menu.empty())
        r->add("\nmenu entry: none found\n");
}

std::string describe_config_var(const ElfFile &f, const ModConfigVar &v)
{
    std::string out = "key " + show_text(v.key) + ", value " + show_pointer(f, v.value);
    if (v.has_default)
        out += ", default " + std::to_string(v.initial);
    if (v.reserved[0] || v.reserved[1])
        out += ", reserved words " + hex(v.reserved[0]) + " " + hex(v.reserved[1]);
    return out;
}

void show_config(const ElfFile &f, const ModConfig &c, Report *r)
{
    r->add("\nconfig variables");
    if (!c.present) {
        r->add(": no list\n");
        return;
    }
    r->add(" %s, %s\n", c.symbol.c_str(), place(f, c.place).c_str());
    for (const ModConfig::Listed &l : c.listed)
        r->add("  %s -> %s: %s\n", show_text(l.key).c_str(), place(f, l.var.place).c_str(),
               describe_config_var(f, l.var).c_str());
    for (const ModConfigVar &v : c.unlisted)
        r->add("  (not listed) %s: %s\n", place(f, v.place).c_str(), describe_config_var(f, v).c_str());
}

void show_metadata(const ElfFile &f, const ModMetadata &m, Report *r)
{
    r->add("\nmetadata");
    if (!m.present) {
        r->add(": none\n");
        return;
    }
    r->add(" %s, %s\n", m.symbol.c_str(), place(f, m.place).c_str());
    for (const auto &p : m.pairs)
        r->add("  %-14s %s\n", show_text(p.first).c_str(), show_text(p.second).c_str());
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
    default: return hex(type);
    }
}

std::string section_flags(uint32_t flags)
{
    static const struct {
        uint32_t bit;
        char letter;
    } names[] = {{ELF_SHF_WRITE, 'W'},   {ELF_SHF_ALLOC, 'A'},     {ELF_SHF_EXECINSTR, 'X'},  {ELF_SHF_MERGE, 'M'},
                 {ELF_SHF_STRINGS, 'S'}, {ELF_SHF_INFO_LINK, 'I'}, {ELF_SHF_LINK_ORDER, 'L'}, {ELF_SHF_GROUP, 'G'}};
    std::string out;
    for (const auto &n : names)
        if (flags & n.bit) {
            out += n.letter;
            flags &= ~n.bit;
        }
    if (flags)
        out += "+" + hex(flags);
    return out.empty() ? "-" : out;
}

void show_sections(const ElfFile &f, Report *r)
{
    r->add("\nsections\n  %-4s %-22s %-15s %-6s %-9s %s\n", "nr", "name", "type", "flags", "size", "align");
    for (size_t i = 1; i < f.sections.size(); i++) {
        const ElfSection &s = f.sections[i];
        r->add("  %-4zu %-22s %-15s %-6s 0x%-7x %u\n", i, s.name.c_str(), section_type(s.type).c_str(),
               section_flags(s.flags).c_str(), s.size, s.align);
    }
}

void show_relocations(const ElfFile &f, Report *r)
{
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
    for (size_t i = 1; i < f.symbols.size(); i++)
        if (f.symbols[i].shndx == ELF_SHN_UNDEF && !f.symbols[i].name.empty())
            names.push_back(f.symbols[i].name);
    std::sort(names.begin(), names.end());
    r->add("\nundefined symbols (%zu)\n", names.size());
    for (const std::string &n : names)
        r->add("  %s\n", n.c_str());
}

int inspect(const CLI::App &app, const ElfFile &f)
{
    std::string text, error;
    if (!inspect_report(f, &text, &error))
        return cli_fail(app, error);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return CLI_OK;
}

// The sources go into a new folder, made beside DIR and moved into place
// once every file is written (util/outfile.h): a failure part way leaves
// no half-extracted folder, and an earlier extraction stays as it was. A
// path that appears twice in the archive is refused, not written twice.
int extract_source(const CLI::App &app, const ElfFile &f, const std::string &dir)
{
    std::string error;
    std::vector<SourceFile> files;
    // Every path is checked before the first file is written.
    if (!source_read(f, &files, &error))
        return cli_fail(app, error);
    if (!out_check_apart({{"--extract-source", dir, true}}, {{"the module file", f.path}}, &error))
        return cli_fail(app, error);
    OutFile o;
    if (!out_begin(&o, "--extract-source", dir, true, &error))
        return cli_fail(app, error);
    namespace fs = std::filesystem;
    // Each file is written beneath the new folder, never through a link.
    for (const SourceFile &file : files) {
        if (!out_dir_write(&o, file.path, file.text.data(), file.text.size(), &error)) {
            error = "--extract-source: " + out_user_text(o, error);
            out_abandon(&o);
            return cli_fail(app, error);
        }
    }
    if (!out_commit(&o, &error))
        return cli_fail(app, error);
    for (const SourceFile &file : files)
        std::printf("%s (%zu bytes)\n", (fs::path(dir) / file.path).c_str(), file.text.size());
    return CLI_OK;
}

// Why `path` is no module file, when its first bytes already say so: a
// native build names the camera build to inspect instead.
std::string wrong_kind(const std::string &path, const std::vector<uint8_t> &bytes, const std::string &error)
{
    ElfIdentity id = elf_identify(bytes.data(), bytes.size());
    if (id.kind == ELF_FILE_NOT_ELF)
        return error + "; a camera module file (.mo) is an ELF32 ARM relocatable object";
    if (id.kind != ELF_FILE_NATIVE)
        return id.kind == ELF_FILE_OTHER ? error + ": this is " + id.why : error;
    std::string mo = path;
    size_t dot = mo.find_last_of("./");
    if (dot != std::string::npos && mo[dot] == '.')
        mo.erase(dot);
    mo += ".mo";
    // Only what the native loader takes is called a native build: a shared
    // object for this machine whose headers lie inside the file (modfile
    // checks both, for 'kvhost run' as here).
    std::string why;
    if (elf_check_native_bounds(bytes.data(), bytes.size(), &why))
        return error + ": this is a native build (" + id.what + "), which 'kvhost run' loads; " +
               "inspect reads the camera module, e.g. " + mo;
    return error + ": this is an " + id.what + ", which neither command takes ('kvhost run' refuses it: " + why +
           "); inspect reads the camera module, e.g. " + mo;
}

}   // namespace

bool inspect_report(const ElfFile &f, std::string *text, std::string *error)
{
    ModRecords m;
    if (!mod_read_records(f, &m, error))
        return false;
    Report r;
    show_header(f, m, &r);
    show_module_info(f, m.info, &r);
    show_menu_entries(f, m.menu, &r);
    show_config(f, m.config, &r);
    show_metadata(f, m.metadata, &r);
    show_sections(f, &r);
    show_relocations(f, &r);
    show_undefined(f, &r);
    text->swap(r.text);
    return true;
}

// With `work` false the command stops once its command line has checked
// out (see inspect_parse_only).
static int inspect_command(int argc, char **argv, bool work)
{
    CLI::App app{"Shows a camera module file's records (module info, menu entry, config\n"
                 "variables, metadata), its sections, relocation types and undefined symbols.",
                 "kvhost inspect"};
    cli_setup(app);
    std::string file, dir;
    app.add_option("FILE.mo", file, "the camera module file, e.g. build/demo.mo")->required()->type_name("");
    CLI::Option *extract =
        app.add_option("--extract-source", dir,
                       "write the module's sources, kept in the file's .module_hgdiff section, under DIR "
                       "instead");
    extract->type_name("DIR");
    int rc = cli_parse(app, argc, argv);
    if (rc != CLI_GO_ON)
        return rc;
    if (extract->count() && dir.empty())
        return cli_usage_error(app, "--extract-source: needs a folder, not an empty path");
    if (!work)
        return CLI_GO_ON;

    // A larger file holds bytes no ELF32 offset can reach.
    std::vector<uint8_t> bytes;
    std::string error;
    if (!file_read_all(file, UINT32_MAX, &bytes, &error))
        return cli_fail(app, error);
    ElfFile f;
    if (!elf_parse(bytes, file, &f, &error))
        return cli_fail(app, wrong_kind(file, bytes, error));
    return extract->count() ? extract_source(app, f, dir) : inspect(app, f);
}

int inspect_main(int argc, char **argv) { return inspect_command(argc, argv, true); }

int inspect_parse_only(int argc, char **argv) { return inspect_command(argc, argv, false); }
