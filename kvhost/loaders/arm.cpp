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
    region_add(m, {m->heap_next, bytes, p, UC_PROT_READ | UC_PROT_WRITE, format("block %d", ++m->blocks), true, true});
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

// Below the stack and above the image nothing is mapped: an access there
// is a frame that went past the stack's end.
bool below_stack(const ArmModule *m, uint64_t addr)
{
    return addr < m->stack_base && addr >= m->area_base[AREA_DATA] + m->area_size[AREA_DATA];
}

// "0x00010234 (draw_pixel(int, int, int)+0x14)": how messages name a guest
// address.
std::string describe(ArmModule *m, uint64_t addr)
{
    std::string s = format("0x%08llx", (unsigned long long)addr);
    const ArmFunction *f = function_at(m, addr);
    if (f && f->addr <= addr)
        return s + format(" (%s+0x%llx)", text_source_name(f->name).c_str(), (unsigned long long)(addr - f->addr));
    ArmRegion *r = region_at(m, addr, 1);
    if (r)
        return s + " (" + r->what + ")";
    if (addr < PAGE)
        return s + " (the null page)";
    if (below_stack(m, addr))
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

// ---- what the camera's core does differently --------------------------------

// LDRD or STRD (ARMv5TE): cond 000P UIW0 Rn Rt xxxx 11S1 xxxx.
bool is_pair(uint32_t insn) { return (insn & 0x0e1000d0) == 0x000000d0 && (insn >> 28) != 0xf; }

// The engine keeps the guest's registers in its own memory up to date at
// every load and store, but not its pc, which it writes only at a block's
// end: a memory hook knows the block and the registers, not the
// instruction. The one that made an access is found by decoding the
// block's loads and stores and working out each one's address from the
// registers as they stand.

// What a load or store instruction accesses.
struct Access {
    uint32_t first = 0;   // the lowest address
    uint32_t bytes = 0;   // how many from there
    int size = 0;         // of each access: 1, 2 or 4
    bool load = false, store = false;
    bool pair = false;       // LDRD or STRD: two words, the first on an 8-byte boundary
    bool multiple = false;   // LDM or STM: words from the lowest address up
    const char *kind = "";
};

uint32_t arm_reg(ArmModule *m, uint32_t pc, unsigned r)
{
    static const int regs[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                 UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                 UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    return r == 15 ? pc + 8 : reg(m, regs[r]);
}

// A register offset: Rm shifted by an immediate (bits 11-7, type 6-5).
uint32_t shifted_rm(ArmModule *m, uint32_t pc, uint32_t insn)
{
    uint32_t v = arm_reg(m, pc, insn & 15), n = (insn >> 7) & 31;
    switch ((insn >> 5) & 3) {
    case 0: return v << n;
    case 1: return n ? v >> n : 0;
    case 2: return (uint32_t)((int32_t)v >> (n ? n : 31));
    default: return n ? v >> n | v << (32 - n) : (v >> 1) | (reg(m, UC_ARM_REG_CPSR) & 0x20000000u) << 2;
    }
}

// The access the instruction at pc makes with the registers as they stand
// before it; false for one that makes none (or none this decoder knows).
bool decode_access(ArmModule *m, uint32_t pc, uint32_t insn, Access *a)
{
    if ((insn >> 28) == 0xf)
        return false;
    bool load = insn & (1u << 20), up = insn & (1u << 23), pre = insn & (1u << 24);
    uint32_t rn = arm_reg(m, pc, (insn >> 16) & 15);
    if ((insn & 0x0c000000) == 0x04000000) {   // LDR, STR, LDRB, STRB
        uint32_t off = insn & (1u << 25) ? shifted_rm(m, pc, insn) : insn & 0xfff;
        a->first = pre ? (up ? rn + off : rn - off) : rn;
        a->size = insn & (1u << 22) ? 1 : 4;
        a->kind = load ? (a->size == 1 ? "byte load (LDRB)" : "word load (LDR)")
                       : (a->size == 1 ? "byte store (STRB)" : "word store (STR)");
    } else if ((insn & 0x0e000000) == 0x08000000) {   // LDM, STM
        uint32_t n = (uint32_t)__builtin_popcount(insn & 0xffff);
        a->first = up ? (pre ? rn + 4 : rn) : (pre ? rn - 4 * n : rn - 4 * n + 4);
        a->size = 4;
        a->bytes = 4 * n;
        a->multiple = true;
        a->kind = load ? "load multiple (LDM, POP)" : "store multiple (STM, PUSH)";
    } else if ((insn & 0x0fb00ff0) == 0x01000090) {   // SWP, SWPB
        a->first = rn;
        a->size = insn & (1u << 22) ? 1 : 4;
        a->load = a->store = true;
        a->kind = a->size == 1 ? "byte swap (SWPB)" : "swap (SWP)";
    } else if ((insn & 0x0e000090) == 0x00000090 && (insn & 0x60)) {   // the halfword and doubleword forms
        uint32_t off = insn & (1u << 22) ? ((insn >> 4) & 0xf0) | (insn & 15) : arm_reg(m, pc, insn & 15);
        a->first = pre ? (up ? rn + off : rn - off) : rn;
        unsigned sh = (insn >> 5) & 3;
        if (load) {
            a->size = sh == 2 ? 1 : 2;
            a->kind = sh == 1   ? "halfword load (LDRH)"
                      : sh == 2 ? "signed byte load (LDRSB)"
                                : "signed halfword load (LDRSH)";
        } else if (sh == 1) {
            a->size = 2;
            a->kind = "halfword store (STRH)";
        } else {
            a->size = 4;
            a->bytes = 8;
            a->pair = true;
            load = sh == 2;
            a->kind = load ? "doubleword load (LDRD)" : "doubleword store (STRD)";
        }
    } else {
        return false;
    }
    if (!a->bytes)
        a->bytes = (uint32_t)a->size;
    if (!a->load && !a->store)
        (load ? a->load : a->store) = true;
    return true;
}

uint32_t code_word(const ArmModule *m, uint32_t pc)
{
    return le32(m->area_host[AREA_CODE] + (pc - m->area_base[AREA_CODE]));
}

bool in_code_area(const ArmModule *m, uint64_t addr)
{
    return addr >= m->area_base[AREA_CODE] && addr - m->area_base[AREA_CODE] < m->area_size[AREA_CODE];
}

// The instruction of the running block that makes an access of `size`
// bytes at addr, the block's access number `k` (from 0), and what it
// accesses; 0 when none matches. An earlier instruction can seem to match
// through a register written since; it is passed over when all its
// accesses, had every one before it been made, come before the k-th (a
// skipped conditional instruction only moves the real one later).
// `pair_only` looks at LDRD and STRD alone.
uint32_t find_access(ArmModule *m, uint32_t addr, int size, bool store, uint64_t k, bool pair_only, Access *out)
{
    uint64_t before = 0;   // accesses of the block's instructions so far
    for (uint32_t pc = m->block_addr; pc < m->block_addr + m->block_size; pc += 4) {
        if (!in_code_area(m, pc))
            return 0;
        uint32_t insn = code_word(m, pc);
        Access a;
        if (!decode_access(m, pc, insn, &a))
            continue;
        uint64_t count = a.bytes / (uint32_t)a.size * (a.load && a.store ? 2 : 1);
        before += count;
        if (before <= k || (pair_only && !a.pair))
            continue;
        if (a.size != size || !(store ? a.store : a.load) || addr - a.first >= a.bytes || (addr - a.first) % 4)
            continue;
        *out = a;
        return pc;
    }
    return 0;
}

uint32_t guest_word(ArmModule *m, uint32_t addr)
{
    uint8_t b[4] = {};
    uc_mem_read(m->uc, addr, b, 4);
    return le32(b);
}

// The first access off its boundary: stop, saying what the emulator gives
// (the plain unaligned access, as later ARM cores make it) and what the
// camera's ARMv5 core gives: a word load reads the aligned word and
// rotates it right by 8 bits a byte of misalignment, LDM, STM and a word
// store ignore the low bits, a halfword access at an odd address and a
// doubleword access off an 8-byte boundary are unpredictable.
void unaligned(ArmModule *m, bool store, uint32_t addr, int size, uint32_t value, bool pair)
{
    Access a;
    uint32_t pc = find_access(m, addr, size, store, m->accesses - 1 - m->block_access0, pair, &a);
    std::string where =
        pc ? a.kind + std::string(" at ") + describe(m, pc) : "access in the block at " + describe(m, m->block_addr);
    uint32_t aligned = addr & ~3u, rot = 8 * (addr & 3);
    std::string camera;
    if (!pc)
        camera = "the camera's ARMv5 core does not make an unaligned access as the emulator does";
    else if (a.pair && store)
        camera = format("the emulator writes 0x%08x to 0x%08x-0x%08x and the next word after it; on the "
                        "camera's ARMv5 core a doubleword off an 8-byte boundary is unpredictable",
                        value, addr, addr + 3);
    else if (a.pair)
        camera = format("the emulator gives 0x%08x and 0x%08x; on the camera's ARMv5 core a doubleword off an "
                        "8-byte boundary is unpredictable",
                        guest_word(m, addr), guest_word(m, addr + 4));
    else if (size == 2 && store)
        camera = format("the emulator writes 0x%04x to 0x%08x-0x%08x; on the camera's ARMv5 core a halfword "
                        "at an odd address is unpredictable",
                        value & 0xffff, addr, addr + 1);
    else if (size == 2)
        camera = format("the emulator gives 0x%04x; on the camera's ARMv5 core a halfword at an odd address is "
                        "unpredictable",
                        guest_word(m, addr) & 0xffff);
    else if (store)
        camera = format("the emulator writes 0x%08x to 0x%08x-0x%08x, the camera's ARMv5 core writes it to the "
                        "word at 0x%08x",
                        value, addr, addr + 3, aligned);
    else if (!a.multiple) {
        uint32_t w = guest_word(m, aligned);
        camera = format("the emulator gives 0x%08x, the camera's ARMv5 core gives 0x%08x (the word at 0x%08x "
                        "rotated right by %u bits)",
                        guest_word(m, addr), w >> rot | w << (32 - rot), aligned, rot);
    } else {
        camera = format("the emulator gives 0x%08x, the camera's ARMv5 core gives 0x%08x (the word at 0x%08x: "
                        "it ignores the low bits)",
                        guest_word(m, addr), guest_word(m, aligned), aligned);
    }
    fault(m, format("an unaligned %s, %s 0x%08x: %s", where.c_str(), store ? "to" : "from", addr, camera.c_str()));
}

// Every load and store the guest makes, before it is made. Kept lean: the
// demo makes some 700 million.
bool on_access(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t value, void *user)
{
    ArmModule *m = (ArmModule *)user;
    m->accesses++;
    if (addr < m->stack_low && addr >= m->stack_base && type == UC_MEM_WRITE) {
        m->stack_low = (uint32_t)addr;
        m->stack_low_block = m->block_addr;
    }
    if (addr & (uint64_t)(size - 1)) {
        unaligned(m, type == UC_MEM_WRITE, (uint32_t)addr, size, (uint32_t)value, false);
    } else if (m->in_pair_block && size == 4 && (addr & 4)) {
        // LDRD and STRD are two word accesses; the first must be on an
        // 8-byte boundary.
        Access a;
        if (find_access(m, (uint32_t)addr, 4, type == UC_MEM_WRITE, m->accesses - 1 - m->block_access0, true, &a) &&
            a.first == addr)
            unaligned(m, type == UC_MEM_WRITE, (uint32_t)addr, 4, (uint32_t)value, true);
    }
    return true;
}

// Does the block at [addr, addr + size) hold an LDRD or STRD? Worked out
// at its first run and kept.
bool block_has_pair(ArmModule *m, uint64_t addr, uint32_t size)
{
    if (!in_code_area(m, addr))
        return false;
    uint32_t w = (uint32_t)(addr - m->area_base[AREA_CODE]) / 4;
    if (!m->pair_block[w]) {
        m->pair_block[w] = 2;
        for (uint32_t i = w; i < w + size / 4 && i < m->pair_at.size(); i++)
            if (m->pair_at[i])
                m->pair_block[w] = 1;
    }
    return m->pair_block[w] == 1;
}

// ---- hooks --------------------------------------------------------------

// Virtual time has moved, or a call into the module begins: the count of
// instructions while it stands still starts again. The block hook makes
// one compare for both limits.
void still_restart(ArmModule *m)
{
    m->still_from = m->instructions;
    m->still_elapsed = m->h ? m->h->elapsed : 0;
    m->still_next = m->instructions + m->max_still;
    m->limit = std::min(m->max_instructions, m->still_next);
}

// Past max_still instructions with the clock standing still (a loop that
// calls nothing): the host hears of it at the loop's address, and again
// after as many more; it asks the module to shut down, then stops it.
void still_stall(ArmModule *m, uint64_t addr)
{
    m->still_next += m->max_still;
    m->limit = std::min(m->max_instructions, m->still_next);
    if (m->h)
        host_stalled(m->h, HOST_STALL_INSTRUCTIONS, m->instructions - m->still_from, describe(m, addr));
}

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
    // What the memory hook needs to tell an access's instruction.
    if (!m->opt.skip_alignment_check) {
        m->block_addr = (uint32_t)addr;
        m->block_size = size;
        m->block_access0 = m->accesses;
        m->in_pair_block = m->any_pair && block_has_pair(m, addr, size);
    }
    if (m->instructions > m->limit) {
        if (m->instructions > m->max_instructions) {
            fault(m, format("no return after %llu instructions (at %s); see --max-instructions",
                            (unsigned long long)m->max_instructions, describe(m, addr).c_str()));
            return;
        }
        still_stall(m, addr);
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
        fault(m, format("a jump into the host's trampolines at %s, which is no service", describe(m, addr).c_str()));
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
    m->in_service = true;
    uint32_t r = s->bridge(m->h, &a);
    m->in_service = false;
    if (m->h->elapsed != m->still_elapsed)
        still_restart(m);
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
    // The engine's pc is the block's start; the access's own instruction,
    // where it can be told.
    uint32_t pc = reg(m, UC_ARM_REG_PC);
    Access a;
    bool store = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    if (type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT && !m->opt.skip_alignment_check) {
        uint32_t at = find_access(m, (uint32_t)addr, size, store, m->accesses - m->block_access0, false, &a);
        pc = at ? at : pc;
    }
    if ((type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) && below_stack(m, addr))
        fault(m, format("the stack overflowed: %s 0x%08llx, %llu bytes deep in a stack of %u bytes "
                        "(--stack-bytes), by the code at %s",
                        type == UC_MEM_WRITE_UNMAPPED ? "a write to" : "a read of", (unsigned long long)addr,
                        (unsigned long long)(m->stack_base + m->stack_bytes - addr), m->stack_bytes,
                        describe(m, pc).c_str()));
    else if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT)
        fault(m, format("%s %s (lr %s)", what, describe(m, addr).c_str(), describe(m, reg(m, UC_ARM_REG_LR)).c_str()));
    else
        fault(m, format("%s %s, %d bytes, by the code at %s", what, describe(m, addr).c_str(), size,
                        describe(m, pc).c_str()));
    return false;
}

void on_interrupt(uc_engine *, uint32_t intno, void *user)
{
    ArmModule *m = (ArmModule *)user;
    static const char *const names[] = {
        "",          "undefined instruction", "supervisor call", "prefetch abort", "data abort",
        "interrupt", "fast interrupt",        "breakpoint"};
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
    m->stack = buffer_new(page_up(m->stack_bytes));
    if (!m->tramp || !m->vars || !m->stack) {
        *err = "module '" + path + "': out of memory";
        return false;
    }
    while (arm_services[m->services].name)
        m->services++;
    for (uint32_t i = 0; i < PAGE / 4; i++)
        put_le32(m->tramp + 4 * i, ARM_BX_LR);
    put_le32(m->tramp + (SENTINEL - TRAMP_BASE), ARM_UDF);
    if (!map_region(
            m, {TRAMP_BASE, PAGE, m->tramp, UC_PROT_READ | UC_PROT_EXEC, "the host's trampolines", false, false}, err))
        return false;

    // 3. The host variables, the image's three areas and the stack.
    if (!map_region(m, {VARS_BASE, PAGE, m->vars, UC_PROT_READ | UC_PROT_WRITE, "the host variables", false, true},
                    err))
        return false;
    const char *area_name[AREA_COUNT] = {"code", "read-only data", "data"};
    const uint32_t area_prot[AREA_COUNT] = {UC_PROT_READ | UC_PROT_EXEC, UC_PROT_READ, UC_PROT_READ | UC_PROT_WRITE};
    for (int a = 0; a < AREA_COUNT; a++)
        if (m->area_size[a] && !map_region(m,
                                           {m->area_base[a], m->area_size[a], m->area_host[a], area_prot[a],
                                            area_name[a], false, a != AREA_CODE},
                                           err))
            return false;
    // The stack: stack_bytes from a page boundary, the unmapped page
    // below it the guard; every word the pattern, so the deepest write
    // shows at the end.
    m->stack_base = STACK_TOP - page_up(m->stack_bytes);
    m->stack_low = m->stack_base + m->stack_bytes;
    for (uint32_t i = 0; i < page_up(m->stack_bytes); i += 4)
        put_le32(m->stack + i, STACK_PATTERN);
    if (!map_region(
            m,
            {m->stack_base, page_up(m->stack_bytes), m->stack, UC_PROT_READ | UC_PROT_WRITE, "the stack", false, true},
            err))
        return false;

    // 4. The first pass over the code: where the LDRD and STRD are, whose
    // pair of word accesses must start on an 8-byte boundary.
    uint32_t words = m->area_size[AREA_CODE] / 4;
    m->pair_at.assign(words, 0);
    m->pair_block.assign(words, 0);
    for (uint32_t w = 0; w < words; w++)
        if (is_pair(le32(m->area_host[AREA_CODE] + 4 * w)))
            m->pair_at[w] = 1, m->any_pair = true;

    // 5. Hooks, all before the first instruction runs: a translated block
    // never picks up a hook added later. The block hook counts; the code
    // hook covers the trampoline page only, so no other instruction pays
    // for it; the memory hook checks every load and store (any memory
    // hook sends every access down the engine's slow path, so it is one
    // hook or none).
    uc_hook hk;
    if ((e = uc_hook_add(m->uc, &hk, UC_HOOK_BLOCK, (void *)on_block, m, 1, 0)) != UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (blocks)", e);
    if ((e = uc_hook_add(m->uc, &hk, UC_HOOK_CODE, (void *)on_trampoline, m, TRAMP_BASE, TRAMP_BASE + PAGE - 1)) !=
        UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (trampolines)", e);
    if (!m->opt.skip_alignment_check &&
        (e = uc_hook_add(m->uc, &hk, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, (void *)on_access, m, 1, 0)) != UC_ERR_OK)
        return uc_fail(err, path, "uc_hook_add (loads and stores)", e);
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
    uint32_t sp = m->stack_base + m->stack_bytes, lr = SENTINEL, cpsr = 0x1d3;   // supervisor, IRQ/FIQ off
    uc_reg_write(m->uc, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_write(m->uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(m->uc, UC_ARM_REG_LR, &lr);
    uc_reg_write(m->uc, UC_ARM_REG_R0, &a0);
    uc_reg_write(m->uc, UC_ARM_REG_R1, &a1);
    still_restart(m);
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

// During a service call, the module code that made it (its return address).
std::string hm_where(void *user)
{
    ArmModule *m = (ArmModule *)user;
    return m->in_service ? describe(m, reg(m, UC_ARM_REG_LR)) : std::string();
}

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

void arm_footprint(const HostModule *hm, LoaderFootprint *out)
{
    const ArmModule *m = (const ArmModule *)hm->user;
    LoaderFootprint f;
    for (const ArmObject &o : m->objects)
        for (uint32_t i = 1; i < o.elf.sections.size(); i++) {
            const ElfSection &sec = o.elf.sections[i];
            if (o.area[i] < 0)
                continue;
            uint32_t &to = sec.type == ELF_SHT_NOBITS ? f.bss : o.area[i] == AREA_DATA ? f.data : f.text;
            to += sec.size;
            if (o.helper && o.area[i] == AREA_CODE)
                f.helpers_text += sec.size;
        }
    f.stack_bytes = m->stack_bytes;
    // The deepest word no longer the pattern; a write of the pattern itself
    // is the deepest write the hook saw.
    uint32_t top = m->stack_base + m->stack_bytes, low = top;
    for (uint32_t a = m->stack_base; a < top; a += 4)
        if (le32(m->stack + (a - m->stack_base)) != STACK_PATTERN) {
            low = a;
            break;
        }
    low = std::min(low, m->stack_low & ~3u);
    f.stack_used = top - low;
    const ArmFunction *fn = f.stack_used ? function_at(m, m->stack_low_block) : nullptr;
    f.stack_deepest = fn ? text_source_name(fn->name) : "";
    f.accesses = m->accesses;
    f.alignment_checked = !m->opt.skip_alignment_check;
    *out = f;
}

// ---- the loader record --------------------------------------------------

HostModule *arm_load_from(const std::string &path, std::vector<uint8_t> *bytes, const LoaderOptions &opt,
                          std::string *err)
{
    ArmModule *m = new ArmModule();
    m->opt = opt;
    m->max_instructions = opt.max_instructions ? opt.max_instructions : DEFAULT_MAX_INSTRUCTIONS;
    m->max_still = opt.max_still_instructions ? opt.max_still_instructions : ARM_DEFAULT_MAX_STILL_INSTRUCTIONS;
    m->limit = m->max_instructions;
    m->stack_bytes = opt.stack_bytes ? opt.stack_bytes : ARM_DEFAULT_STACK_BYTES;
    if (m->stack_bytes > ARM_MAX_STACK_BYTES || m->stack_bytes % 8) {
        *err = format("module '%s': a stack of %u bytes: it must be a multiple of 8 up to %u", path.c_str(),
                      m->stack_bytes, ARM_MAX_STACK_BYTES);
        delete m;
        return nullptr;
    }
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
    m->host.where = hm_where;
    return &m->host;
}

HostModule *arm_load(const std::string &path, const LoaderOptions &opt, std::string *err)
{
    return arm_load_from(path, nullptr, opt, err);
}

void arm_unload(HostModule *hm) { arm_free((ArmModule *)hm->user); }

}   // namespace

const ModuleLoader arm_loader = {"camera module (ARM relocatable object)", ELF_FILE_CAMERA, arm_load, arm_unload,
                                 arm_footprint};

HostModule *arm_load_memory(std::vector<uint8_t> bytes, const std::string &path, const LoaderOptions &opt,
                            std::string *err)
{
    return arm_load_from(path, &bytes, opt, err);
}

ArmModule *arm_module_of(HostModule *m) { return m && m->attach == hm_attach ? (ArmModule *)m->user : nullptr; }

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
