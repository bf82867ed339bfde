// arm.cpp - the camera module loader's engine and record: the image the
// static linker built (arm_link.cpp) mapped into an ARM946E-S emulator,
// the hooks that count blocks, make host calls and report faults, and the
// calls into the module; the loader record and the profile's accessors of
// arm.h (see there for the memory map and the Thumb policy).
//
// The engine set-up (arm_engine) is a linear script over the Unicorn API:
// one comment per step, every error reported with the call's name.
#include "loaders/arm.h"

#include <algorithm>

#include "loaders/arm_bridge.h"
#include "loaders/arm_module.h"
#include "loaders/native.h"
#include "util/bytes.h"
#include "util/text.h"

namespace {

// ---- memory -------------------------------------------------------------

ArmRegion *region_at(ArmModule *m, uint64_t addr, uint64_t n)
{
    // Few regions; the last one (the newest block) is the likeliest.
    for (size_t i = m->regions.size(); i-- > 0;) {
        ArmRegion &r = m->regions[i];
        if (addr >= r.base && addr - r.base < r.size)
            return n <= r.size - (addr - r.base) ? &r : nullptr;
    }
    return nullptr;
}

void region_add(ArmModule *m, const ArmRegion &r)
{
    auto it = std::lower_bound(m->regions.begin(), m->regions.end(), r.base,
                               [](const ArmRegion &a, uint32_t b) { return a.base < b; });
    m->regions.insert(it, r);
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
        ArmRegion &r = m->regions[i];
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
    ArmRegion *r = region_at(m, addr, n);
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
    ArmRegion *r = region_at(m, addr, 1);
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
// ---- the engine ---------------------------------------------------------

bool uc_fail(std::string *err, const std::string &path, const char *call, uc_err e)
{
    *err = "module '" + path + "': " + call + ": " + uc_strerror(e);
    return false;
}

bool map_region(ArmModule *m, const ArmRegion &r, std::string *err)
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
    for (ArmRegion &r : m->regions)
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

// ELF32, little-endian, relocatable, ARM.
bool arm_claims(const uint8_t *head, size_t n)
{
    if (n < 20 || std::memcmp(head, "\x7f" "ELF", 4) != 0)
        return false;
    unsigned type = head[16] | head[17] << 8, mach = head[18] | head[19] << 8;
    return head[4] == 1 && head[5] == 1 && type == ELF_ET_REL && mach == ELF_EM_ARM;
}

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

const ModuleLoader arm_loader = {"camera module (ARM relocatable object)", arm_claims, arm_load, arm_unload};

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
    const ArmObject &o = m->objects[0];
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
