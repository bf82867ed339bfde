// arm.cpp - the camera module loader: places a .mo and the run-time helpers
// it needs in guest memory, links them, and runs them in the emulator
// (see arm.h for the memory map and the Thumb policy).
//
// Loading is in two halves. The link (arm_link) reads the files through
// the bounds-checked readers, checks every section, symbol and relocation
// and builds the image in host buffers; nothing of the emulator exists yet.
// The engine set-up (arm_engine) is a linear script over the Unicorn API:
// one comment per step, every error reported with the call's name.
#include "loaders/arm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include <unicorn/unicorn.h>

#include "loaders/arm_bridge.h"
#include "loaders/native.h"
#include "modfile/ar.h"
#include "modfile/elf.h"
#include "util/bytes.h"
#include "util/text.h"

#ifndef KV_LIBGCC_DEFAULT
#define KV_LIBGCC_DEFAULT "/usr/lib/gcc/arm-none-eabi/12.2.1/libgcc.a"
#endif

const char *arm_default_libgcc() { return KV_LIBGCC_DEFAULT; }

namespace {

constexpr uint32_t PAGE = (uint32_t)HOST_PAGE;
constexpr uint32_t TRAMP_BASE = 0x1000;
constexpr uint32_t SENTINEL = TRAMP_BASE + PAGE - 4;   // the return address of every call in
constexpr uint32_t VARS_BASE = 0x2000;
constexpr uint32_t IMAGE_BASE = 0x10000;
constexpr uint32_t STACK_BASE = 0x00f00000, STACK_SIZE = 0x00100000;
constexpr uint32_t HEAP_BASE = 0x10000000, HEAP_END = 0xf0000000;
constexpr uint32_t IMAGE_MAX = 0x00e00000;             // image must end below the stack
constexpr uint32_t ARM_BX_LR = 0xe12fff1e;
constexpr uint32_t ARM_UDF = 0xe7f000f0;               // permanently undefined
constexpr uint64_t DEFAULT_MAX_INSTRUCTIONS = 1000000000000ull;   // far above the demo's ~7e9

uint32_t page_up(uint64_t n) { return (uint32_t)((n + PAGE - 1) / PAGE * PAGE); }

// Guest memory the module can see, backed by a host buffer of ours.
struct Region {
    uint32_t base, size;
    uint8_t *host;
    uint32_t prot;        // UC_PROT_*
    std::string what;     // for messages: "code", "stack", "block 3" ...
    bool heap;            // from mem.alloc: released through mem.release
    bool visible;         // the core may reach it through mem.at
};

enum Area { AREA_CODE, AREA_RODATA, AREA_DATA, AREA_COUNT };

// One object of the image: the module or a helper member.
struct Object {
    ElfFile elf;
    std::string label;               // "demo.mo", "libgcc.a(_divsi3.o)"
    bool helper = false;
    std::vector<uint32_t> addr;      // per section: its guest address, 0 when not loaded
    std::vector<int8_t> area;        // per section: its Area, -1 when not loaded
};

// Where a symbol resolved to.
enum Resolved { RES_ADDR, RES_SERVICE, RES_VAR };

} // namespace

struct ArmModule {
    HostModule host;
    LoaderOptions opt;
    Host *h = nullptr;
    uc_engine *uc = nullptr;
    std::vector<Region> regions;   // sorted by base
    uint32_t heap_next = HEAP_BASE;
    int blocks = 0;

    std::vector<Object> objects;   // [0] the module
    uint32_t area_base[AREA_COUNT] = {}, area_size[AREA_COUNT] = {};
    uint32_t module_code_end = 0;  // the module's code is [IMAGE_BASE, module_code_end)
    uint8_t *tramp = nullptr, *vars = nullptr, *stack = nullptr, *area_host[AREA_COUNT] = {};
    uint32_t init = 0, deinit = 0;

    std::vector<ArmFunction> functions;
    std::vector<uint32_t> function_of_word;   // per word of the code area
    uint32_t code_fallback_module = 0, code_fallback_helper = 0;

    uint64_t instructions = 0, instructions_each = 0, max_instructions = 0;
    uint32_t services = 0;         // entries of arm_services, each a trampoline slot
    bool stopped = false;          // a fault ended the emulation
};

namespace {

// ---- memory -------------------------------------------------------------

Region *region_at(ArmModule *m, uint64_t addr, uint64_t n)
{
    // Few regions; the last one (the newest block) is the likeliest.
    for (size_t i = m->regions.size(); i-- > 0;) {
        Region &r = m->regions[i];
        if (addr >= r.base && addr - r.base < r.size)
            return n <= r.size - (addr - r.base) ? &r : nullptr;
    }
    return nullptr;
}

void region_add(ArmModule *m, const Region &r)
{
    auto it = std::lower_bound(m->regions.begin(), m->regions.end(), r.base,
                               [](const Region &a, uint32_t b) { return a.base < b; });
    m->regions.insert(it, r);
}

uint8_t *buffer_new(uint32_t bytes)
{
    void *p = std::aligned_alloc(PAGE, bytes);
    if (p)
        std::memset(p, 0, bytes);
    return (uint8_t *)p;
}

uint8_t *mem_alloc(void *user, size_t n, ModAddr *addr)
{
    ArmModule *m = (ArmModule *)user;
    if (n == 0 || n > HEAP_END - HEAP_BASE)
        return nullptr;
    uint32_t bytes = page_up(n);
    // A guard page after each block: an overrun faults instead of reaching
    // the next block.
    if ((uint64_t)m->heap_next + bytes + PAGE > HEAP_END)
        return nullptr;
    uint8_t *p = buffer_new(bytes);
    if (!p)
        return nullptr;
    if (uc_mem_map_ptr(m->uc, m->heap_next, bytes, UC_PROT_READ | UC_PROT_WRITE, p) != UC_ERR_OK) {
        std::free(p);
        return nullptr;
    }
    region_add(m, {m->heap_next, bytes, p, UC_PROT_READ | UC_PROT_WRITE, format("block %d", ++m->blocks),
                   true, true});
    *addr = m->heap_next;
    m->heap_next += bytes + PAGE;
    return p;
}

void mem_release(void *user, uint8_t *p)
{
    ArmModule *m = (ArmModule *)user;
    for (size_t i = 0; i < m->regions.size(); i++) {
        Region &r = m->regions[i];
        if (r.heap && r.host == p) {
            uc_mem_unmap(m->uc, r.base, r.size);
            std::free(r.host);
            m->regions.erase(m->regions.begin() + (ptrdiff_t)i);
            return;
        }
    }
}

uint8_t *mem_at(void *user, ModAddr addr, size_t n)
{
    ArmModule *m = (ArmModule *)user;
    if (addr == 0 || addr > UINT32_MAX)
        return nullptr;
    Region *r = region_at(m, addr, n);
    return r && r->visible ? r->host + (addr - r->base) : nullptr;
}

// ---- names for messages -------------------------------------------------

const ArmFunction *function_at(const ArmModule *m, uint64_t addr)
{
    if (addr >= TRAMP_BASE && addr < TRAMP_BASE + PAGE)
        return &m->functions[0];
    uint64_t code = m->area_base[AREA_CODE];
    if (addr < code || addr - code >= m->area_size[AREA_CODE])
        return nullptr;
    return &m->functions[m->function_of_word[(addr - code) / 4]];
}

// "0x00010234 (draw_pixel+0x14, code)": how messages name a guest address.
std::string describe(ArmModule *m, uint64_t addr)
{
    std::string s = format("0x%08llx", (unsigned long long)addr);
    const ArmFunction *f = function_at(m, addr);
    if (f && f->addr <= addr)
        return s + format(" (%s+0x%llx)", f->name.c_str(), (unsigned long long)(addr - f->addr));
    Region *r = region_at(m, addr, 1);
    if (r)
        return s + " (" + r->what + ")";
    if (addr < PAGE)
        return s + " (the null page)";
    if (addr < STACK_BASE && addr >= STACK_BASE - PAGE)
        return s + " (just below the stack: it overflowed)";
    return s + " (unmapped)";
}

void fault(ArmModule *m, const std::string &what)
{
    if (m->host.fault.empty())
        m->host.fault = "module '" + m->host.path + "': " + what;
    m->stopped = true;
    if (m->uc)
        uc_emu_stop(m->uc);
}

uint32_t reg(ArmModule *m, int r)
{
    uint32_t v = 0;
    uc_reg_read(m->uc, r, &v);
    return v;
}

// ---- hooks --------------------------------------------------------------

// Every block, before it runs: the count, the limit and the probe. An ARM
// block starts on a word and is whole words long; anything else is Thumb
// code or a jump to an unaligned address.
void on_block(uc_engine *, uint64_t addr, uint32_t size, void *user)
{
    ArmModule *m = (ArmModule *)user;
    if ((addr | size) & 3) {
        fault(m, format("code at %s is not ARM code on a word boundary (a Thumb or unaligned jump target)",
                        describe(m, addr).c_str()));
        return;
    }
    m->instructions += size >> 2;
    if (m->instructions > m->max_instructions) {
        fault(m, format("no return after %llu instructions (at %s); see --max-instructions",
                        (unsigned long long)m->max_instructions, describe(m, addr).c_str()));
        return;
    }
    if (m->opt.probe_block) {
        uint64_t code = m->area_base[AREA_CODE];
        uint32_t fn = addr - code < m->area_size[AREA_CODE] ? m->function_of_word[(addr - code) / 4] : 0;
        m->opt.probe_block(m->opt.probe_user, fn, size >> 2);
    }
}

void on_instruction(uc_engine *, uint64_t, uint32_t, void *user) { ((ArmModule *)user)->instructions_each++; }

// The bridge's register reader.
uint32_t read_arg_reg(void *engine, int r)
{
    static const int regs[5] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_SP};
    uint32_t v = 0;
    uc_reg_read((uc_engine *)engine, regs[r], &v);
    return v;
}

// A profile's reader of a call's argument words r0-r3.
uint32_t probe_arg(void *call, int i) { return arm_call_arg((ArmCallArgs *)call, i); }

// A trampoline slot is about to run its `bx lr`: make the call first.
void on_trampoline(uc_engine *uc, uint64_t addr, uint32_t size, void *user)
{
    ArmModule *m = (ArmModule *)user;
    uint32_t slot = (uint32_t)(addr - TRAMP_BASE) / 4;
    if (addr == SENTINEL)
        return;
    const ArmService *s = slot < m->services ? &arm_services[slot] : nullptr;
    if (!s || s->is_var || !m->h) {
        fault(m, format("a jump into the host's trampolines at %s, which is no service",
                        describe(m, addr).c_str()));
        return;
    }
    // An ARM instruction is 4 bytes; in Thumb state this `bx lr` would be two.
    if (size != 4) {
        fault(m, format("%s called in Thumb state (from %s)", s->name, describe(m, reg(m, UC_ARM_REG_LR)).c_str()));
        return;
    }
    ArmCallArgs a = {uc, read_arg_reg, {}, 0, &m->host.mem, 0, false};
    if (m->opt.probe_service)
        m->opt.probe_service(m->opt.probe_user, (int)slot, probe_arg, &a);
    uint32_t r = s->bridge(m->h, &a);
    if (a.bad_stack) {
        fault(m, format("%s called with its stack arguments outside the stack (sp %s)", s->name,
                        describe(m, reg(m, UC_ARM_REG_SP)).c_str()));
        return;
    }
    if (s->returns)
        uc_reg_write(uc, UC_ARM_REG_R0, &r);
}

bool on_bad_memory(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *user)
{
    ArmModule *m = (ArmModule *)user;
    const char *what = "an access to";
    switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "a read of unmapped"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "a write to unmapped"; break;
    case UC_MEM_FETCH_UNMAPPED: what = "a jump to unmapped"; break;
    case UC_MEM_WRITE_PROT: what = "a write to read-only"; break;
    case UC_MEM_READ_PROT: what = "a read of unreadable"; break;
    case UC_MEM_FETCH_PROT: what = "a jump outside the code, to"; break;
    default: break;
    }
    uint32_t pc = reg(m, UC_ARM_REG_PC);
    if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT)
        fault(m, format("%s %s (lr %s)", what, describe(m, addr).c_str(),
                        describe(m, reg(m, UC_ARM_REG_LR)).c_str()));
    else
        fault(m, format("%s %s, %d bytes, by the code at %s", what, describe(m, addr).c_str(), size,
                        describe(m, pc).c_str()));
    return false;
}

void on_interrupt(uc_engine *, uint32_t intno, void *user)
{
    ArmModule *m = (ArmModule *)user;
    static const char *const names[] = {"", "undefined instruction", "supervisor call", "prefetch abort",
                                        "data abort", "interrupt", "fast interrupt", "breakpoint"};
    const char *name = intno < sizeof names / sizeof names[0] && intno ? names[intno] : "exception";
    fault(m, format("%s (exception %u) at %s", name, intno, describe(m, reg(m, UC_ARM_REG_PC)).c_str()));
}

// ---- the link -------------------------------------------------------------

struct Linker {
    ArmModule *m;
    std::string *err;
    ArFile lib;
    bool lib_open = false;
    std::map<int, size_t> member_object;                    // archive member -> objects index
    std::unordered_map<std::string, std::pair<size_t, uint32_t>> globals;   // name -> (object, symbol)
};

bool link_fail(Linker *l, const std::string &what)
{
    *l->err = "module '" + l->m->host.path + "': " + what;
    return false;
}

int service_index(const std::string &name)
{
    for (int i = 0; arm_services[i].name; i++)
        if (name == arm_services[i].name)
            return i;
    return -1;
}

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
bool check_object(Linker *l, Object *o)
{
    const ElfFile &f = o->elf;
    if (f.flags & ELF_EF_ARM_ABI_FLOAT_HARD)
        return link_fail(l, o->label + " is built for hard float; the camera has no FPU");
    size_t n = f.sections.size();
    o->addr.assign(n, 0);
    o->area.assign(n, -1);
    for (uint32_t i = 1; i < n; i++) {
        const ElfSection &s = f.sections[i];
        if (!(s.flags & ELF_SHF_ALLOC) || s.size == 0)
            continue;
        std::string label = o->label + " section " + elf_section_label(f, i);
        if (s.type != ELF_SHT_PROGBITS && s.type != ELF_SHT_NOBITS && s.type != ELF_SHT_ARM_EXIDX)
            return link_fail(l, format("%s: allocated section of type 0x%x, which this loader does not place",
                                       label.c_str(), s.type));
        if ((s.flags & ELF_SHF_WRITE) && (s.flags & ELF_SHF_EXECINSTR))
            return link_fail(l, label + ": both writable and executable");
        if (s.align > PAGE)
            return link_fail(l, format("%s: alignment %u is more than a page", label.c_str(), s.align));
        if (s.size > IMAGE_MAX)
            return link_fail(l, format("%s: size 0x%x is more than the image may hold", label.c_str(), s.size));
        o->area[i] = (int8_t)(s.flags & ELF_SHF_EXECINSTR ? AREA_CODE
                              : s.flags & ELF_SHF_WRITE  ? AREA_DATA
                                                         : AREA_RODATA);
        // Two loaded sections from the same file bytes: one of them is not
        // what its name says.
        if (s.type == ELF_SHT_NOBITS)
            continue;
        for (uint32_t j = 1; j < i; j++) {
            const ElfSection &t = f.sections[j];
            if (o->area[j] < 0 || t.type == ELF_SHT_NOBITS)
                continue;
            if (s.offset < (uint64_t)t.offset + t.size && t.offset < (uint64_t)s.offset + s.size)
                return link_fail(l, format("%s overlaps section %s in the file (offsets 0x%x and 0x%x)",
                                           label.c_str(), elf_section_label(f, j).c_str(), s.offset, t.offset));
        }
    }
    for (size_t k = 1; k < f.symbols.size(); k++) {
        const ElfSymbol &y = f.symbols[k];
        if (y.shndx == ELF_SHN_COMMON)
            return link_fail(l, format("%s: symbol %zu (%s) is a common symbol; build with -fno-common",
                                       o->label.c_str(), k, y.name.c_str()));
        if (y.shndx == ELF_SHN_UNDEF || y.shndx >= n || o->area[y.shndx] != AREA_CODE)
            continue;
        bool thumb_map = y.name == "$t" || y.name.compare(0, 3, "$t.") == 0;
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
    const Object &o = l->m->objects[index];
    for (uint32_t k = 1; k < o.elf.symbols.size(); k++) {
        const ElfSymbol &y = o.elf.symbols[k];
        if ((y.bind != ELF_STB_GLOBAL && y.bind != ELF_STB_WEAK) || y.shndx == ELF_SHN_UNDEF)
            continue;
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
    for (size_t i = 0; i < l->m->objects.size(); i++) {
        for (uint32_t k = 1; k < l->m->objects[i].elf.symbols.size(); k++) {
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
                if (y.bind == ELF_STB_WEAK)
                    continue;
                return link_fail(l, who + " is undefined, and it is neither a host service nor a run-time helper "
                                          "of " + l->lib.path);
            }
            if (l->member_object.count(member))
                return link_fail(l, who + ": its helper member " + l->lib.members[member].name +
                                        " does not define it");
            Object o;
            o.helper = true;
            o.label = l->lib.path.substr(l->lib.path.find_last_of('/') + 1) + "(" + l->lib.members[member].name + ")";
            std::string e;
            if (!elf_parse(ar_member_bytes(l->lib, (uint32_t)member), o.label, &o.elf, &e))
                return link_fail(l, "run-time helper " + e);
            if (!check_object(l, &o))
                return false;
            l->member_object[member] = l->m->objects.size();
            l->m->objects.push_back(std::move(o));
            add_globals(l, l->m->objects.size() - 1);
            if (!l->globals.count(y.name))
                return link_fail(l, who + ": its helper member " + l->lib.members[member].name +
                                        " does not define it");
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
    uint64_t at = IMAGE_BASE;
    for (int a = 0; a < AREA_COUNT; a++) {
        m->area_base[a] = (uint32_t)at;
        uint64_t end = at;
        for (Object &o : m->objects) {
            for (uint32_t i = 1; i < o.elf.sections.size(); i++) {
                if (o.area[i] != a)
                    continue;
                const ElfSection &s = o.elf.sections[i];
                uint64_t align = s.align ? s.align : 1;
                end = (end + align - 1) / align * align;
                o.addr[i] = (uint32_t)end;
                end += s.size;
                if (end > IMAGE_MAX)
                    return link_fail(l, "the sections do not fit below the stack");
            }
            if (a == AREA_CODE && !o.helper)
                m->module_code_end = (uint32_t)end;
        }
        m->area_size[a] = page_up(end - at);
        at += m->area_size[a] + PAGE;
    }
    for (int a = 0; a < AREA_COUNT; a++) {
        if (!m->area_size[a])
            continue;
        m->area_host[a] = buffer_new(m->area_size[a]);
        if (!m->area_host[a])
            return link_fail(l, "out of memory for the image");
    }
    for (Object &o : m->objects)
        for (uint32_t i = 1; i < o.elf.sections.size(); i++) {
            const ElfSection &s = o.elf.sections[i];
            if (o.area[i] < 0 || s.type == ELF_SHT_NOBITS)
                continue;
            uint8_t *dst = m->area_host[o.area[i]] + (o.addr[i] - m->area_base[o.area[i]]);
            std::memcpy(dst, o.elf.bytes.data() + s.offset, s.size);
        }
    return true;
}

// A symbol's value: a guest address, a service slot or a host variable.
bool symbol_value(Linker *l, const Object &o, uint32_t k, uint32_t *value, const std::string &who)
{
    const ElfSymbol &y = o.elf.symbols[k];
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
    int s = service_index(y.name);
    if (s >= 0) {
        if (arm_services[s].is_var)
            *value = VARS_BASE + 4 * (uint32_t)(y.name == "menu_redraw_blocked");
        else
            *value = TRAMP_BASE + 4 * (uint32_t)s;
        return true;
    }
    auto g = l->globals.find(y.name);
    if (g == l->globals.end()) {
        if (y.bind == ELF_STB_WEAK) {
            *value = 0;
            return true;
        }
        return link_fail(l, format("%s: symbol %u (%s) is undefined", who.c_str(), k, y.name.c_str()));
    }
    return symbol_value(l, l->m->objects[g->second.first], g->second.second, value, who);
}

bool in_code(const ArmModule *m, uint32_t addr)
{
    return (addr >= m->area_base[AREA_CODE] && addr - m->area_base[AREA_CODE] < m->area_size[AREA_CODE]) ||
           (addr >= TRAMP_BASE && addr < SENTINEL);
}

int32_t sign_extend(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

bool relocate(Linker *l, Object &o)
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
            uint32_t word = le32(p), place = o.addr[rs.target] + r.offset;
            if (r.type == ELF_R_ARM_ABS32) {
                put_le32(p, s + word);
            } else if (r.type == ELF_R_ARM_PREL31) {
                uint32_t v = s + (uint32_t)sign_extend(word, 31) - place;
                put_le32(p, (word & 0x80000000u) | (v & 0x7fffffffu));
            } else {
                if (area != AREA_CODE)
                    return link_fail(l, who + ": a branch outside the code");
                if ((word >> 28) == 0xf)
                    return link_fail(l, who + ": a BLX to Thumb code; this host runs ARM code only");
                if (r.symbol && (o.elf.symbols[r.symbol].type == ELF_STT_FUNC) && (s & 1))
                    return link_fail(l, who + ": a branch to Thumb code; this host runs ARM code only");
                uint32_t target = s + (uint32_t)(sign_extend(word & 0xffffff, 24) * 4) + 8;
                if (target & 3)
                    return link_fail(l, who + format(": branch target 0x%08x is not word-aligned", target));
                if (!in_code(m, target))
                    return link_fail(l, who + format(": branch target 0x%08x is outside the code", target));
                int64_t off = (int64_t)target - (int64_t)place - 8;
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
    m->functions.push_back({"(host services)", TRAMP_BASE, PAGE, ARM_CODE_HOST});
    m->code_fallback_module = (uint32_t)m->functions.size();
    m->functions.push_back({"(module code)", IMAGE_BASE, m->module_code_end - IMAGE_BASE, ARM_CODE_MODULE});
    m->code_fallback_helper = (uint32_t)m->functions.size();
    m->functions.push_back({"(helper code)", m->module_code_end, 0, ARM_CODE_HELPER});
    std::vector<ArmFunction> found;
    for (const Object &o : m->objects)
        for (const ElfSymbol &y : o.elf.symbols) {
            if (y.shndx == ELF_SHN_UNDEF || y.shndx >= o.area.size() || o.area[y.shndx] != AREA_CODE)
                continue;
            if (y.type != ELF_STT_FUNC && !(o.helper && y.bind != ELF_STB_LOCAL && y.type == ELF_STT_NOTYPE))
                continue;
            if (o.helper && y.bind == ELF_STB_LOCAL)
                continue;
            found.push_back({y.name, o.addr[y.shndx] + y.value, y.size, o.helper ? ARM_CODE_HELPER : ARM_CODE_MODULE});
        }
    // Aliases: the EABI name first (__aeabi_fadd over __addsf3), then the
    // first listed.
    std::stable_sort(found.begin(), found.end(), [](const ArmFunction &a, const ArmFunction &b) {
        if (a.addr != b.addr)
            return a.addr < b.addr;
        return (a.name.compare(0, 8, "__aeabi_") == 0) > (b.name.compare(0, 8, "__aeabi_") == 0);
    });
    uint32_t words = m->area_size[AREA_CODE] / 4;
    m->function_of_word.assign(words, 0);
    for (uint32_t w = 0; w < words; w++)
        m->function_of_word[w] = IMAGE_BASE + 4 * w < m->module_code_end ? m->code_fallback_module
                                                                           : m->code_fallback_helper;
    found.erase(std::unique(found.begin(), found.end(),
                            [](const ArmFunction &a, const ArmFunction &b) { return a.addr == b.addr; }),
                found.end());
    uint32_t code_end = m->area_base[AREA_CODE] + m->area_size[AREA_CODE];
    for (size_t i = 0; i < found.size(); i++) {
        ArmFunction f = found[i];
        // Assembly helpers have no sizes: a function runs to the next one.
        uint32_t end = i + 1 < found.size() ? found[i + 1].addr : code_end;
        if (f.kind == ARM_CODE_MODULE) {
            if (f.size && f.addr + f.size < end)
                end = f.addr + f.size;
            end = std::min(end, m->module_code_end);
        }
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
    if (arm_symbol_address(m, "__module_scenes_" + m->host.name, &addr))
        m->host.scenes = addr;
}

// __module_info_<name>: the magic, then init and deinit at words 3 and 4,
// each a word-aligned entry point in the module's own code.
bool read_info(Linker *l)
{
    ArmModule *m = l->m;
    const Object &o = m->objects[0];
    std::string sym = "__module_info_" + m->host.name;
    int k = elf_find_symbol(o.elf, sym);
    if (k < 0 || o.elf.symbols[k].shndx == ELF_SHN_UNDEF) {
        std::string held;   // the record a renamed copy holds
        for (const ElfSymbol &y : o.elf.symbols)
            if (y.shndx != ELF_SHN_UNDEF && y.name.size() > 14 && y.name.compare(0, 14, "__module_info_") == 0) {
                held = y.name.substr(14);
                break;
            }
        return link_fail(l, loader_record_hint(sym, held, ".mo"));
    }
    const ElfSymbol &y = o.elf.symbols[k];
    if (y.shndx >= o.area.size() || o.area[y.shndx] < 0)
        return link_fail(l, sym + " is not in a loaded section");
    if (y.value > o.elf.sections[y.shndx].size || o.elf.sections[y.shndx].size - y.value < 20)
        return link_fail(l, format("%s runs past the end of section %s", sym.c_str(),
                                   elf_section_label(o.elf, y.shndx).c_str()));
    int area = o.area[y.shndx];
    const uint8_t *p = m->area_host[area] + (o.addr[y.shndx] + y.value - m->area_base[area]);
    if (le32(p) != MODULE_MAGIC)
        return link_fail(l, format("%s has magic 0x%X, not 0x%X", sym.c_str(), le32(p), (unsigned)MODULE_MAGIC));
    m->init = le32(p + 12);
    m->deinit = le32(p + 16);
    const char *names[2] = {"init", "deinit"};
    uint32_t entries[2] = {m->init, m->deinit};
    for (int i = 0; i < 2; i++) {
        if (!entries[i])
            return link_fail(l, sym + " has no " + names[i] + " routine");
        if (entries[i] & 3)
            return link_fail(l, format("%s: %s routine at 0x%08x is %s", sym.c_str(), names[i], entries[i],
                                       entries[i] & 1 ? "Thumb code; this host runs ARM code only" : "not word-aligned"));
        if (entries[i] < IMAGE_BASE || entries[i] >= m->module_code_end)
            return link_fail(l, format("%s: %s routine at 0x%08x is outside the module's code", sym.c_str(), names[i],
                                       entries[i]));
    }
    return true;
}

// The module file from `bytes`, or read from `path` when null.
bool arm_link(ArmModule *m, const std::string &path, std::vector<uint8_t> *bytes, std::string *err)
{
    Linker l{m, err, {}, false, {}, {}};
    Object mod;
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
    m->objects.push_back(std::move(mod));
    add_globals(&l, 0);
    return load_helpers(&l) && layout(&l) &&
           std::all_of(m->objects.begin(), m->objects.end(), [&](Object &o) { return relocate(&l, o); }) &&
           read_info(&l) && (list_functions(m), true) && (find_scenes(m), true);
}

// ---- the engine ---------------------------------------------------------

bool uc_fail(std::string *err, const std::string &path, const char *call, uc_err e)
{
    *err = "module '" + path + "': " + call + ": " + uc_strerror(e);
    return false;
}

bool map_region(ArmModule *m, const Region &r, std::string *err)
{
    uc_err e = uc_mem_map_ptr(m->uc, r.base, r.size, r.prot, r.host);
    if (e != UC_ERR_OK)
        return uc_fail(err, m->host.path, ("uc_mem_map_ptr (" + r.what + ")").c_str(), e);
    region_add(m, r);
    return true;
}

bool arm_engine(ArmModule *m, std::string *err)
{
    const std::string &path = m->host.path;
    uc_err e;
    // 1. An ARM engine in ARM state, as the camera's ARM946E-S.
    if ((e = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &m->uc)) != UC_ERR_OK) {
        m->uc = nullptr;
        return uc_fail(err, path, "uc_open", e);
    }
    if ((e = uc_ctl_set_cpu_model(m->uc, UC_CPU_ARM_946)) != UC_ERR_OK)
        return uc_fail(err, path, "uc_ctl_set_cpu_model (ARM946)", e);

    // 2. The trampolines: `bx lr` in every service slot, an undefined
    // instruction at the sentinel the calls into the module return to.
    m->tramp = buffer_new(PAGE);
    m->vars = buffer_new(PAGE);
    m->stack = buffer_new(STACK_SIZE);
    if (!m->tramp || !m->vars || !m->stack) {
        *err = "module '" + path + "': out of memory";
        return false;
    }
    while (arm_services[m->services].name)
        m->services++;
    for (uint32_t i = 0; i < PAGE / 4; i++)
        put_le32(m->tramp + 4 * i, ARM_BX_LR);
    put_le32(m->tramp + (SENTINEL - TRAMP_BASE), ARM_UDF);
    if (!map_region(m, {TRAMP_BASE, PAGE, m->tramp, UC_PROT_READ | UC_PROT_EXEC, "the host's trampolines", false, false},
                    err))
        return false;

    // 3. The host variables, the image's three areas and the stack.
    if (!map_region(m, {VARS_BASE, PAGE, m->vars, UC_PROT_READ | UC_PROT_WRITE, "the host variables", false, true}, err))
        return false;
    const char *area_name[AREA_COUNT] = {"code", "read-only data", "data"};
    const uint32_t area_prot[AREA_COUNT] = {UC_PROT_READ | UC_PROT_EXEC, UC_PROT_READ, UC_PROT_READ | UC_PROT_WRITE};
    for (int a = 0; a < AREA_COUNT; a++)
        if (m->area_size[a] &&
            !map_region(m, {m->area_base[a], m->area_size[a], m->area_host[a], area_prot[a], area_name[a], false,
                            a != AREA_CODE},
                        err))
            return false;
    if (!map_region(m, {STACK_BASE, STACK_SIZE, m->stack, UC_PROT_READ | UC_PROT_WRITE, "the stack", false, true}, err))
        return false;

    // 4. Hooks, all before the first instruction runs: a translated block
    // never picks up a hook added later. The block hook counts; the code
    // hook covers the trampoline page only, so no other instruction pays
    // for it.
    uc_hook hk;
    if ((e = uc_hook_add(m->uc, &hk, UC_HOOK_BLOCK, (void *)on_block, m, 1, 0)) != UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (blocks)", e);
    if ((e = uc_hook_add(m->uc, &hk, UC_HOOK_CODE, (void *)on_trampoline, m, TRAMP_BASE, TRAMP_BASE + PAGE - 1)) !=
        UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (trampolines)", e);
    if ((e = uc_hook_add(m->uc, &hk, UC_HOOK_MEM_INVALID, (void *)on_bad_memory, m, 1, 0)) != UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (invalid memory)", e);
    if ((e = uc_hook_add(m->uc, &hk, UC_HOOK_INTR, (void *)on_interrupt, m, 1, 0)) != UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (exceptions)", e);
    if (m->opt.count_each_instruction &&
        (e = uc_hook_add(m->uc, &hk, UC_HOOK_CODE, (void *)on_instruction, m, 1, 0)) != UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (every instruction)", e);
    return true;
}

// Runs the guest from `fn` with r0, r1 until it returns to the sentinel.
// Returns r0, or 0 after a fault.
uint32_t arm_call(ArmModule *m, uint32_t fn, uint32_t a0, uint32_t a1)
{
    if (m->stopped)
        return 0;
    // A fresh stack and a return to the sentinel, in ARM state.
    uint32_t sp = STACK_BASE + STACK_SIZE, lr = SENTINEL, cpsr = 0x1d3;   // supervisor, IRQ/FIQ off
    uc_reg_write(m->uc, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_write(m->uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(m->uc, UC_ARM_REG_LR, &lr);
    uc_reg_write(m->uc, UC_ARM_REG_R0, &a0);
    uc_reg_write(m->uc, UC_ARM_REG_R1, &a1);
    // Run until the sentinel; a fault stops it earlier.
    uc_err e = uc_emu_start(m->uc, fn, SENTINEL, 0, 0);
    if (m->stopped)
        return 0;
    uint32_t pc = reg(m, UC_ARM_REG_PC);
    if (e != UC_ERR_OK) {
        fault(m, format("uc_emu_start: %s, at %s", uc_strerror(e), describe(m, pc).c_str()));
        return 0;
    }
    if (pc != SENTINEL) {
        fault(m, format("the emulation stopped at %s instead of returning", describe(m, pc).c_str()));
        return 0;
    }
    if (reg(m, UC_ARM_REG_CPSR) & 0x20) {
        fault(m, "returned in Thumb state; this host runs ARM code only");
        return 0;
    }
    return reg(m, UC_ARM_REG_R0);
}

unsigned hm_init(void *user)
{
    ArmModule *m = (ArmModule *)user;
    return arm_call(m, m->init, 0, 0);
}

unsigned hm_deinit(void *user)
{
    ArmModule *m = (ArmModule *)user;
    return arm_call(m, m->deinit, 0, 0);
}

void hm_select(void *user, ModAddr fn)
{
    ArmModule *m = (ArmModule *)user;
    if ((fn & 3) || fn < IMAGE_BASE || fn >= m->module_code_end) {
        fault(m, format("the menu entry's select action 0x%08llx is %s", (unsigned long long)fn,
                        fn & 1 ? "Thumb code; this host runs ARM code only" : "not a word in the module's code"));
        return;
    }
    arm_call(m, (uint32_t)fn, 0, 0);
}

void hm_attach(void *user, Host *h) { ((ArmModule *)user)->h = h; }

void arm_free(ArmModule *m)
{
    if (m->uc)
        uc_close(m->uc);
    for (Region &r : m->regions)
        if (r.heap)
            std::free(r.host);
    std::free(m->tramp);
    std::free(m->vars);
    std::free(m->stack);
    for (uint8_t *p : m->area_host)
        std::free(p);
    delete m;
}

// ---- the loader record --------------------------------------------------

HostModule *arm_load_from(const std::string &path, std::vector<uint8_t> *bytes, const LoaderOptions &opt,
                          std::string *err)
{
    ArmModule *m = new ArmModule();
    m->opt = opt;
    m->max_instructions = opt.max_instructions ? opt.max_instructions : DEFAULT_MAX_INSTRUCTIONS;
    m->host.user = m;
    m->host.path = path;
    m->host.name = native_module_name(path);
    if (!arm_link(m, path, bytes, err) || !arm_engine(m, err)) {
        arm_free(m);
        return nullptr;
    }
    m->host.mem.user = m;
    m->host.mem.word_bytes = 4;
    m->host.mem.alloc = mem_alloc;
    m->host.mem.release = mem_release;
    m->host.mem.at = mem_at;
    m->host.shutdown_requested = (int32_t *)m->vars;
    m->host.redraw_blocked = (int32_t *)(m->vars + 4);
    m->host.attach = hm_attach;
    m->host.init = hm_init;
    m->host.deinit = hm_deinit;
    m->host.select = hm_select;
    return &m->host;
}

HostModule *arm_load(const std::string &path, const LoaderOptions &opt, std::string *err)
{
    return arm_load_from(path, nullptr, opt, err);
}

void arm_unload(HostModule *hm) { arm_free((ArmModule *)hm->user); }

} // namespace

const ModuleLoader arm_loader = {"camera module (ARM relocatable object)", ELF_FILE_CAMERA, arm_load, arm_unload};

HostModule *arm_load_memory(std::vector<uint8_t> bytes, const std::string &path, const LoaderOptions &opt,
                            std::string *err)
{
    return arm_load_from(path, &bytes, opt, err);
}

ArmModule *arm_module_of(HostModule *m)
{
    return m && m->attach == hm_attach ? (ArmModule *)m->user : nullptr;
}

const std::vector<ArmFunction> &arm_functions(const ArmModule *m) { return m->functions; }

bool arm_symbol_address(const ArmModule *m, const std::string &name, uint32_t *addr)
{
    const Object &o = m->objects[0];
    int k = elf_find_symbol(o.elf, name);
    if (k < 0)
        return false;
    const ElfSymbol &y = o.elf.symbols[k];
    if (y.shndx == ELF_SHN_UNDEF || y.shndx >= o.area.size() || o.area[y.shndx] < 0)
        return false;
    *addr = o.addr[y.shndx] + y.value;
    return true;
}

uint64_t arm_instructions(const ArmModule *m) { return m->instructions; }
uint64_t arm_instructions_each(const ArmModule *m) { return m->instructions_each; }
