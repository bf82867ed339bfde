// arm_link.cpp - the ARM loader's static linker: the module's sections
// checked and placed, the run-time helpers it needs taken from the
// helpers' archive and placed the same way, every symbol resolved and every
// relocation applied, all in host buffers before any emulator exists (see
// arm.h for what is accepted and refused, arm_module.h for the record).
#include <algorithm>
#include <map>
#include <unordered_map>

#include "loaders/arm_bridge.h"
#include "loaders/arm_module.h"
#include "modfile/ar.h"
#include "util/bytes.h"
#include "util/text.h"

#ifndef KV_LIBGCC_DEFAULT
// Used only when the build sets no path; a non-empty LoaderOptions.libgcc wins over either.
#define KV_LIBGCC_DEFAULT "/usr/lib/gcc/arm-none-eabi/12.2.1/libgcc.a"
#endif

// Turns one module file into a patched image, stage by stage, with arm_link as the driver.
// check_object assigns each loaded section an area, load_helpers extends the object list with
// archive members, layout gives sections their guest addresses and copies their bytes into host
// buffers, relocate patches those buffers, and read_info takes the entry points from the result.
// The stages share the ArmModule and a Linker record that lasts for one link. The first failure
// leaves its message through link_fail and ends the link with the ArmModule partly filled.
const char *arm_default_libgcc() { return KV_LIBGCC_DEFAULT; }

namespace {

// State of one link. Both maps store indexes into ArmModule.objects, so objects may be appended
// but not removed or reordered while it is in use.
struct Linker {
    ArmModule *m;
    std::string *err;
    ArFile lib;
    // Set at the first need for a helper: a module that needs none links without the archive being
    // read.
    bool lib_open = false;
    std::map<int, size_t> member_object;                                    // archive member -> objects index
    // Indexes rather than pointers, because appending to the objects vector may move every
    // ArmObject.
    std::unordered_map<std::string, std::pair<size_t, uint32_t>> globals;   // name -> (object, symbol)
};

// Returns false in every case, so that a failed check can store its message and leave in one
// statement.
bool link_fail(Linker *l, const std::string &what)
{
    *l->err = "module '" + l->m->host.path + "': " + what;
    return false;
}

// The index is also the trampoline slot in symbol_value. Host variables are found here too, so a
// caller that needs the difference must test is_var.
int service_index(const std::string &name)
{
    for (int i = 0; arm_services[i].name; i++)
        if (name == arm_services[i].name)
            return i;
    return -1;
}

// The text in why names the symbol that first needed a helper, so a missing archive is reported
// together with its cause.
bool open_helpers(Linker *l, const std::string &why)
{
    if (l->lib_open)
        return true;
    std::string path = l->m->opt.libgcc.empty() ? arm_default_libgcc() : l->m->opt.libgcc;
    std::string e;
    if (!ar_read_file(path, &l->lib, &e))
        return link_fail(l, why + " is a run-time helper, but the helpers cannot be read: " + e +
                                " (they come with the package gcc-arm-none-eabi; or pass --libgcc FILE)");
    l->lib_open = true;
    return true;
}

// Checks an object's sections and symbols for what the loader cannot place
// or the emulator cannot run, before any layout.
bool check_object(Linker *l, ArmObject *o)
{
    const ElfFile &f = o->elf;
    if (f.flags & ELF_EF_ARM_ABI_FLOAT_HARD)
        return link_fail(l, o->label + " is built for hard float; the camera has no FPU");
    size_t n = f.sections.size();
    // Area -1 means not loaded, and the later stages test for it; the addresses stay 0 until
    // layout.
    o->addr.assign(n, 0);
    o->area.assign(n, -1);
    // Section 0 is ELF's reserved null entry. An empty section keeps area -1, so a relocation
    // against a symbol in it is refused as not loaded.
    for (uint32_t i = 1; i < n; i++) {
        const ElfSection &s = f.sections[i];
        if (!(s.flags & ELF_SHF_ALLOC) || s.size == 0)
            continue;
        std::string label = o->label + " section " + elf_section_label(f, i);
        if (s.type != ELF_SHT_PROGBITS && s.type != ELF_SHT_NOBITS && s.type != ELF_SHT_ARM_EXIDX)
            return link_fail(l, format("%s: allocated section of type 0x%x, which this loader does not place",
                                       label.c_str(), s.type));
        // Each area has a single set of page permissions, so such a section would fit none of
        // them.
        if ((s.flags & ELF_SHF_WRITE) && (s.flags & ELF_SHF_EXECINSTR))
            return link_fail(l, label + ": both writable and executable");
        if (s.align > PAGE)
            return link_fail(l, format("%s: alignment %u is more than a page", label.c_str(), s.align));
        // Names the one section at fault; layout only notices that the running total has grown too
        // large.
        if (s.size > IMAGE_MAX)
            return link_fail(l, format("%s: size 0x%x is more than the image may hold", label.c_str(), s.size));
        // Execute is tested before write, and what has neither flag is read-only data.
        o->area[i] = (int8_t)(s.flags & ELF_SHF_EXECINSTR ? AREA_CODE
                              : s.flags & ELF_SHF_WRITE   ? AREA_DATA
                                                          : AREA_RODATA);
        // Two loaded sections from the same file bytes: one of them is not
        // what its name says.
        if (s.type == ELF_SHT_NOBITS)
            continue;
        // Looks at earlier sections only, so each pair is compared once.
        for (uint32_t j = 1; j < i; j++) {
            const ElfSection &t = f.sections[j];
            if (o->area[j] < 0 || t.type == ELF_SHT_NOBITS)
                continue;
            // The casts to 64 bits keep offset plus size from wrapping. Ranges that only touch
            // pass: a section at 0x100 of size 0x80 ends where one at 0x180 starts.
            if (s.offset < (uint64_t)t.offset + t.size && t.offset < (uint64_t)s.offset + s.size)
                return link_fail(l, format("%s overlaps section %s in the file (offsets 0x%x and 0x%x)", label.c_str(),
                                           elf_section_label(f, j).c_str(), s.offset, t.offset));
        }
    }
    for (size_t k = 1; k < f.symbols.size(); k++) {
        const ElfSymbol &y = f.symbols[k];
        // A common symbol has a size but no section, and nothing here sets memory aside for it.
        if (y.shndx == ELF_SHN_COMMON)
            return link_fail(l, format("%s: symbol %zu (%s) is a common symbol; build with -fno-common",
                                       o->label.c_str(), k, y.name.c_str()));
        // The range test must come before the area lookup; it also drops reserved section numbers,
        // such as that of absolute symbols.
        if (y.shndx == ELF_SHN_UNDEF || y.shndx >= n || o->area[y.shndx] != AREA_CODE)
            continue;
        // ARM mapping symbols mark where a run of one kind of code or data begins, and may carry a
        // suffix, as in $t.1.
        bool thumb_map = y.name == "$t" || y.name.compare(0, 3, "$t.") == 0;
        // Bit 0 of a function symbol marks Thumb code and is no part of the address, so the
        // message masks it: 0x21 is shown as 0x20.
        if (thumb_map || (y.type == ELF_STT_FUNC && (y.value & 1)))
            return link_fail(l, format("%s: Thumb code at 0x%x of section %s (symbol %zu, %s); this host runs "
                                       "ARM code only",
                                       o->label.c_str(), y.value & ~1u, elf_section_label(f, y.shndx).c_str(), k,
                                       y.name.c_str()));
    }
    return true;
}

// Adds the globals an object defines; the first definition wins (the
// module's before any helper's), except that a strong one overrides a
// weak one (libgcc's _arm_mulsf3.o defines __aeabi_fmul weakly, and
// _arm_muldivsf3.o, pulled in for __aeabi_fdiv, strongly).
void add_globals(Linker *l, size_t index)
{
    const ArmObject &o = l->m->objects[index];
    for (uint32_t k = 1; k < o.elf.symbols.size(); k++) {
        const ElfSymbol &y = o.elf.symbols[k];
        if ((y.bind != ELF_STB_GLOBAL && y.bind != ELF_STB_WEAK) || y.shndx == ELF_SHN_UNDEF)
            continue;
        // A definition in a section that is not loaded is left out, so that a helper can still
        // supply the name. Absolute symbols have no section and are kept.
        if (y.shndx != ELF_SHN_ABS && (y.shndx >= o.area.size() || o.area[y.shndx] < 0))
            continue;
        auto it = l->globals.find(y.name);
        if (it == l->globals.end())
            l->globals.emplace(y.name, std::make_pair(index, k));
        else if (y.bind == ELF_STB_GLOBAL &&
                 l->m->objects[it->second.first].elf.symbols[it->second.second].bind == ELF_STB_WEAK)
            it->second = std::make_pair(index, k);   // as a linker does: a strong definition overrides a weak one
    }
}

// Loads the helper members the objects' undefined symbols need, and what
// those need in turn.
bool load_helpers(Linker *l)
{
    // The size is read again on every pass, so members appended below are scanned in their turn,
    // which brings in what helpers need themselves. The loop ends because a member is loaded at
    // most once.
    for (size_t i = 0; i < l->m->objects.size(); i++) {
        for (uint32_t k = 1; k < l->m->objects[i].elf.symbols.size(); k++) {
            // This has to be a copy: push_back below may move the objects, and y is used after it.
            const ElfSymbol y = l->m->objects[i].elf.symbols[k];
            if (y.shndx != ELF_SHN_UNDEF || y.name.empty() || l->globals.count(y.name) || service_index(y.name) >= 0)
                continue;
            std::string who = format("symbol %u (%s) of %s", k, y.name.c_str(), l->m->objects[i].label.c_str());
            if (!l->lib_open) {
                if (!open_helpers(l, who))
                    return false;
            }
            int member = ar_find_symbol(l->lib, y.name);
            if (member < 0) {
                // A weak reference does load a helper if the archive has one; otherwise it stays
                // undefined and symbol_value gives it 0.
                if (y.bind == ELF_STB_WEAK)
                    continue;
                return link_fail(l, who +
                                        " is undefined, and it is neither a host service nor a run-time helper "
                                        "of " +
                                        l->lib.path);
            }
            // The member is already in and its globals still lack the name, so loading it a second
            // time could not help.
            if (l->member_object.count(member))
                return link_fail(l, who + ": its helper member " + l->lib.members[member].name + " does not define it");
            ArmObject o;
            o.helper = true;
            o.label = l->lib.path.substr(l->lib.path.find_last_of('/') + 1) + "(" + l->lib.members[member].name + ")";
            std::string e;
            if (!elf_parse(ar_member_bytes(l->lib, (uint32_t)member), o.label, &o.elf, &e))
                return link_fail(l, "run-time helper " + e);
            if (!check_object(l, &o))
                return false;
            // Taken before push_back, when the size is the index the new object is about to get.
            l->member_object[member] = l->m->objects.size();
            l->m->objects.push_back(std::move(o));
            // Must follow push_back, since add_globals reads the object from the list by index.
            add_globals(l, l->m->objects.size() - 1);
            if (!l->globals.count(y.name))
                return link_fail(l, who + ": its helper member " + l->lib.members[member].name + " does not define it");
        }
    }
    return true;
}

// Places every loaded section: all code first (the module's, then the
// helpers'), then read-only data, then writable data, each area on pages
// of its own with an unmapped page between.
bool layout(Linker *l)
{
    ArmModule *m = l->m;
    // Addresses are summed in 64 bits, so a total past 4 GiB is seen as too large instead of
    // wrapping to a small one.
    uint64_t at = IMAGE_BASE;
    for (int a = 0; a < AREA_COUNT; a++) {
        m->area_base[a] = (uint32_t)at;
        uint64_t end = at;
        // The module is the first object, so its code lies before that of the helpers;
        // module_code_end relies on this.
        for (ArmObject &o : m->objects) {
            for (uint32_t i = 1; i < o.elf.sections.size(); i++) {
                if (o.area[i] != a)
                    continue;
                const ElfSection &s = o.elf.sections[i];
                uint64_t align = s.align ? s.align : 1;
                // Rounds up by division, which also works for an alignment that is no power of
                // two. With align 4, 0x10006 becomes 0x10008.
                end = (end + align - 1) / align * align;
                o.addr[i] = (uint32_t)end;
                end += s.size;
                if (end > IMAGE_MAX)
                    return link_fail(l, "the sections do not fit below the stack");
            }
            // The border between module and helper code, used by read_info and list_functions.
            // Without any module code it stays at IMAGE_BASE, and read_info then refuses every
            // entry point.
            if (a == AREA_CODE && !o.helper)
                m->module_code_end = (uint32_t)end;
        }
        // With 4 KiB pages, 0x1234 bytes of code at 0x10000 take 0x2000, and the skipped page puts
        // read-only data at 0x13000.
        m->area_size[a] = page_up(end - at);
        at += m->area_size[a] + PAGE;
    }
    for (int a = 0; a < AREA_COUNT; a++) {
        // An empty area gets no buffer. No section carries its number, so neither the copy below
        // nor relocate looks for one.
        if (!m->area_size[a])
            continue;
        m->area_host[a] = buffer_new(m->area_size[a]);
        if (!m->area_host[a])
            return link_fail(l, "out of memory for the image");
    }
    for (ArmObject &o : m->objects)
        for (uint32_t i = 1; i < o.elf.sections.size(); i++) {
            const ElfSection &s = o.elf.sections[i];
            // A NOBITS section has an address but no bytes in the file; its memory stays as
            // buffer_new returned it.
            if (o.area[i] < 0 || s.type == ELF_SHT_NOBITS)
                continue;
            // A guest address less its area's base is the offset in the host buffer; relocate and
            // read_info translate the same way.
            uint8_t *dst = m->area_host[o.area[i]] + (o.addr[i] - m->area_base[o.area[i]]);
            std::memcpy(dst, o.elf.bytes.data() + s.offset, s.size);
        }
    return true;
}

// A symbol's value: a guest address, a service slot or a host variable.
bool symbol_value(Linker *l, const ArmObject &o, uint32_t k, uint32_t *value, const std::string &who)
{
    const ElfSymbol &y = o.elf.symbols[k];
    // Must come before the section lookup, because the absolute marker is a reserved number and
    // not an index into the areas.
    if (y.shndx == ELF_SHN_ABS) {
        *value = y.value;
        return true;
    }
    if (y.shndx != ELF_SHN_UNDEF) {
        if (y.shndx >= o.area.size() || o.area[y.shndx] < 0)
            return link_fail(l, format("%s: symbol %u (%s) is in section %s, which is not loaded", who.c_str(), k,
                                       y.name.c_str(), elf_section_label(o.elf, y.shndx).c_str()));
        *value = o.addr[y.shndx] + y.value;
        return true;
    }
    // Services are tried before globals, so an undefined reference to a service name reaches the
    // host even if another object defines that name.
    int s = service_index(y.name);
    if (s >= 0) {
        // Variables other than menu_redraw_blocked get the first word of the page, so a new one
        // needs its own case here. A function's address is its table row times four: row 3 is
        // TRAMP_BASE + 12.
        if (arm_services[s].is_var)
            *value = VARS_BASE + 4 * (uint32_t)(y.name == "menu_redraw_blocked");
        else
            *value = TRAMP_BASE + 4 * (uint32_t)s;
        return true;
    }
    auto g = l->globals.find(y.name);
    if (g == l->globals.end()) {
        // Data may hold this 0 as a null pointer, while a plain branch to it fails the in_code
        // test in relocate.
        if (y.bind == ELF_STB_WEAK) {
            *value = 0;
            return true;
        }
        return link_fail(l, format("%s: symbol %u (%s) is undefined", who.c_str(), k, y.name.c_str()));
    }
    // Recurses once at most: add_globals stores defined symbols only, so the call ends in the
    // absolute or the section case.
    return symbol_value(l, l->m->objects[g->second.first], g->second.second, value, who);
}

// Accepts the code area up to its last page's end, helpers included, and the trampolines below
// SENTINEL, where calls to host services land.
bool in_code(const ArmModule *m, uint32_t addr)
{
    return (addr >= m->area_base[AREA_CODE] && addr - m->area_base[AREA_CODE] < m->area_size[AREA_CODE]) ||
           (addr >= TRAMP_BASE && addr < SENTINEL);
}

// Moves the field's top bit to bit 31 and shifts back with the sign: 0xFFFFFE in 24 bits becomes
// 0xFFFFFE00, then -2. The count must be from 1 to 32.
int32_t sign_extend(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

bool relocate(Linker *l, ArmObject &o)
{
    ArmModule *m = l->m;
    for (const ElfRelocSection &rs : o.elf.relocations) {
        if (o.area[rs.target] < 0)
            continue;   // debug information and the like: never loaded
        int area = o.area[rs.target];
        uint8_t *base = m->area_host[area] + (o.addr[rs.target] - m->area_base[area]);
        for (size_t k = 0; k < rs.relocs.size(); k++) {
            const ElfReloc &r = rs.relocs[k];
            std::string who = format("%s section %s, relocation %zu (%s at 0x%x)", o.label.c_str(),
                                     elf_section_label(o.elf, rs.index).c_str(), k, elf_reloc_name(r.type), r.offset);
            if (r.type == ELF_R_ARM_NONE || r.type == ELF_R_ARM_V4BX)
                continue;   // V4BX marks a `bx` an ARMv4 linker could rewrite; ARMv5 keeps it
            if (r.type != ELF_R_ARM_ABS32 && r.type != ELF_R_ARM_CALL && r.type != ELF_R_ARM_JUMP24 &&
                r.type != ELF_R_ARM_PREL31)
                return link_fail(l, who + ": relocation type " + elf_reloc_name(r.type) +
                                        " is not one this loader applies");
            uint32_t s;
            if (!symbol_value(l, o, r.symbol, &s, who))
                return false;
            uint8_t *p = base + r.offset;
            // The addend is what the section already holds at this place, so an object must be
            // relocated exactly once: a second pass would take the patched word for an addend.
            uint32_t word = le32(p), place = o.addr[rs.target] + r.offset;
            if (r.type == ELF_R_ARM_ABS32) {
                put_le32(p, s + word);
            } else if (r.type == ELF_R_ARM_PREL31) {
                // A 31-bit distance from the patched place; bit 31 is not part of it and is kept.
                // With s at 0x10100, addend 0 and the place at 0x13000, v is -0x2F00 and the low
                // bits become 0x7FFFD100.
                uint32_t v = s + (uint32_t)sign_extend(word, 31) - place;
                put_le32(p, (word & 0x80000000u) | (v & 0x7fffffffu));
            } else {
                if (area != AREA_CODE)
                    return link_fail(l, who + ": a branch outside the code");
                // A condition field of 0xF makes this branch encoding a BLX, which would switch
                // the core to Thumb state.
                if ((word >> 28) == 0xf)
                    return link_fail(l, who + ": a BLX to Thumb code; this host runs ARM code only");
                // Comes before the alignment test, which would stop the same branch with a less
                // telling message.
                if (r.symbol && (o.elf.symbols[r.symbol].type == ELF_STT_FUNC) && (s & 1))
                    return link_fail(l, who + ": a branch to Thumb code; this host runs ARM code only");
                // An ARM branch counts words from its own address plus 8. A usual bl holds
                // 0xFFFFFE, that is -2 words or -8 bytes, which cancels the 8 and leaves s as the
                // target.
                uint32_t target = s + (uint32_t)(sign_extend(word & 0xffffff, 24) * 4) + 8;
                if (target & 3)
                    return link_fail(l, who + format(": branch target 0x%08x is not word-aligned", target));
                if (!in_code(m, target))
                    return link_fail(l, who + format(": branch target 0x%08x is outside the code", target));
                // Back to the form the instruction stores: a branch at 0x10000 to 0x10100 gives
                // 0xF8, kept as 0x3E words under the unchanged condition and opcode byte.
                int64_t off = (int64_t)target - (int64_t)place - 8;
                // A signed 24-bit count of words reaches 32 MiB either way.
                if (off < -(1 << 25) || off >= (1 << 25))
                    return link_fail(l, who + ": branch target out of range");
                put_le32(p, (word & 0xff000000u) | (((uint32_t)off >> 2) & 0xffffffu));
            }
        }
    }
    return true;
}

// The functions for profiles and messages, and the table from each word
// of the code area to its function.
void list_functions(ArmModule *m)
{
    // The three catch-all entries go in first. The word table stores indexes into this list, so
    // named functions may only be appended after them.
    m->functions.push_back({"(host services)", TRAMP_BASE, PAGE, ARM_CODE_HOST});
    m->code_fallback_module = (uint32_t)m->functions.size();
    m->functions.push_back({"(module code)", IMAGE_BASE, m->module_code_end - IMAGE_BASE, ARM_CODE_MODULE});
    m->code_fallback_helper = (uint32_t)m->functions.size();
    m->functions.push_back({"(helper code)", m->module_code_end, 0, ARM_CODE_HELPER});
    std::vector<ArmFunction> found;
    for (const ArmObject &o : m->objects)
        for (const ElfSymbol &y : o.elf.symbols) {
            if (y.shndx == ELF_SHN_UNDEF || y.shndx >= o.area.size() || o.area[y.shndx] != AREA_CODE)
                continue;
            // Assembly helpers may have labels without a type, so global ones count as functions.
            // Mapping symbols are untyped too, but local, and stay out.
            if (y.type != ELF_STT_FUNC && !(o.helper && y.bind != ELF_STB_LOCAL && y.type == ELF_STT_NOTYPE))
                continue;
            // Code behind a local helper label is counted with the listed function before it.
            if (o.helper && y.bind == ELF_STB_LOCAL)
                continue;
            found.push_back({y.name, o.addr[y.shndx] + y.value, y.size, o.helper ? ARM_CODE_HELPER : ARM_CODE_MODULE});
        }
    // Aliases: the EABI name first (__aeabi_fadd over __addsf3), then the
    // first listed.
    std::stable_sort(found.begin(), found.end(), [](const ArmFunction &a, const ArmFunction &b) {
        if (a.addr != b.addr)
            return a.addr < b.addr;
        // True ranks above false, so a goes first only if it alone has the prefix. Otherwise the
        // two tie, and the stable sort keeps their listed order.
        return (a.name.compare(0, 8, "__aeabi_") == 0) > (b.name.compare(0, 8, "__aeabi_") == 0);
    });
    uint32_t words = m->area_size[AREA_CODE] / 4;
    m->function_of_word.assign(words, 0);
    // Fills in the catch-alls before the named functions overwrite their own ranges, so words in
    // the gaps between functions still have an owner.
    for (uint32_t w = 0; w < words; w++)
        m->function_of_word[w] =
            IMAGE_BASE + 4 * w < m->module_code_end ? m->code_fallback_module : m->code_fallback_helper;
    // Needs the sort above: std::unique drops neighbours only and keeps the first, which is the
    // preferred alias.
    found.erase(std::unique(found.begin(), found.end(),
                            [](const ArmFunction &a, const ArmFunction &b) { return a.addr == b.addr; }),
                found.end());
    uint32_t code_end = m->area_base[AREA_CODE] + m->area_size[AREA_CODE];
    for (size_t i = 0; i < found.size(); i++) {
        ArmFunction f = found[i];
        // Assembly helpers have no sizes: a function runs to the next one.
        uint32_t end = i + 1 < found.size() ? found[i + 1].addr : code_end;
        if (f.kind == ARM_CODE_MODULE) {
            // The size can only shorten the range, so functions do not overlap. One at 0x10000 of
            // size 0x2C with the next at 0x10040 ends at 0x1002C, and the padding stays with the
            // catch-all.
            if (f.size && f.addr + f.size < end)
                end = f.addr + f.size;
            // Without this, the last module function would run on into the helpers when it has no
            // size.
            end = std::min(end, m->module_code_end);
        }
        // The test keeps the unsigned subtraction from wrapping when the limit lies at or before
        // the start.
        f.size = end > f.addr ? end - f.addr : 0;
        uint32_t index = (uint32_t)m->functions.size();
        m->functions.push_back(f);
        for (uint32_t a = f.addr & ~3u; a < end; a += 4)
            m->function_of_word[(a - IMAGE_BASE) / 4] = index;
    }
}

// __module_scenes_<name>, when the module has one (the core reads it).
void find_scenes(ArmModule *m)
{
    uint32_t addr = 0;
    // The record is optional: without the symbol, host.scenes keeps the value it had.
    if (arm_symbol_address(m, "__module_scenes_" + m->host.name, &addr))
        m->host.scenes = addr;
}

// __module_info_<name>: the magic, then init and deinit at words 3 and 4,
// each a word-aligned entry point in the module's own code.
bool read_info(Linker *l)
{
    ArmModule *m = l->m;
    // Only the module itself is searched, so a helper cannot supply the record.
    const ArmObject &o = m->objects[0];
    std::string sym = "__module_info_" + m->host.name;
    int k = elf_find_symbol(o.elf, sym);
    if (k < 0 || o.elf.symbols[k].shndx == ELF_SHN_UNDEF) {
        std::string held;   // the record a renamed copy holds
        for (const ElfSymbol &y : o.elf.symbols)
            if (y.shndx != ELF_SHN_UNDEF && y.name.size() > 14 && y.name.compare(0, 14, "__module_info_") == 0) {
                // Cuts the 14 characters of the prefix, leaving the name the record was built
                // under.
                held = y.name.substr(14);
                break;
            }
        return link_fail(l, loader_record_hint(sym, held, ".mo"));
    }
    const ElfSymbol &y = o.elf.symbols[k];
    if (y.shndx >= o.area.size() || o.area[y.shndx] < 0)
        return link_fail(l, sym + " is not in a loaded section");
    // Five words are needed, as deinit ends at byte 20: a record at 0x10 in a section of 0x20
    // bytes has 16 left and is refused. Comparing value with size first keeps the subtraction from
    // wrapping.
    if (y.value > o.elf.sections[y.shndx].size || o.elf.sections[y.shndx].size - y.value < 20)
        return link_fail(
            l, format("%s runs past the end of section %s", sym.c_str(), elf_section_label(o.elf, y.shndx).c_str()));
    int area = o.area[y.shndx];
    const uint8_t *p = m->area_host[area] + (o.addr[y.shndx] + y.value - m->area_base[area]);
    if (le32(p) != MODULE_MAGIC)
        return link_fail(l, format("%s has magic 0x%X, not 0x%X", sym.c_str(), le32(p), (unsigned)MODULE_MAGIC));
    // Read from the image after relocate has run, so both words are final guest addresses and not
    // the addends stored in the file.
    m->init = le32(p + 12);
    m->deinit = le32(p + 16);
    const char *names[2] = {"init", "deinit"};
    uint32_t entries[2] = {m->init, m->deinit};
    for (int i = 0; i < 2; i++) {
        if (!entries[i])
            return link_fail(l, sym + " has no " + names[i] + " routine");
        if (entries[i] & 3)
            return link_fail(l,
                             format("%s: %s routine at 0x%08x is %s", sym.c_str(), names[i], entries[i],
                                    entries[i] & 1 ? "Thumb code; this host runs ARM code only" : "not word-aligned"));
        // The limit is the end of the module's code, not of the area, so an entry point inside a
        // helper is refused.
        if (entries[i] < IMAGE_BASE || entries[i] >= m->module_code_end)
            return link_fail(
                l, format("%s: %s routine at 0x%08x is outside the module's code", sym.c_str(), names[i], entries[i]));
    }
    return true;
}

}   // namespace

// With bytes given, the vector is moved from and path only names the module; with null, the file
// at path is read.
bool arm_link(ArmModule *m, const std::string &path, std::vector<uint8_t> *bytes, std::string *err)
{
    Linker l{m, err, {}, false, {}, {}};
    ArmObject mod;
    mod.label = path.substr(path.find_last_of('/') + 1);
    std::string e;
    if (bytes ? !elf_parse(std::move(*bytes), path, &mod.elf, &e) : !elf_read_file(path, &mod.elf, &e)) {
        // The reader names the file first ("PATH: why"): name it once.
        if (e.compare(0, path.size() + 2, path + ": ") == 0)
            e.erase(0, path.size() + 2);
        *err = "module '" + path + "': " + e;
        return false;
    }
    if (!check_object(&l, &mod))
        return false;
    // The module must be object 0: layout, read_info and the precedence of its globals depend on
    // it.
    m->objects.push_back(std::move(mod));
    add_globals(&l, 0);
    // Each && stops at the first failure and fixes the order. Every object needs its address
    // before any is relocated, since references cross objects, and read_info needs relocated
    // words. The comma expressions let the two steps that return nothing join the chain as true.
    return load_helpers(&l) && layout(&l) &&
           std::all_of(m->objects.begin(), m->objects.end(), [&](ArmObject &o) { return relocate(&l, o); }) &&
           read_info(&l) && (list_functions(m), true) && (find_scenes(m), true);
}
