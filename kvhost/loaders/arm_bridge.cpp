// arm_bridge.cpp - the services' bridges for emulated modules, made from
// services.def (see arm_bridge.h).
#include "loaders/arm_bridge.h"

#include <cstring>

#include "core/services.h"
#include "util/bytes.h"

// Expands services.def twice: first into one bridge function per service, then into the table
// arm_services that pairs names with bridges. A bridge asks arm_call_arg for each argument word.
// Words 0 to 3 and sp come from the engine on first use and are then kept in the ArmCallArgs
// record; later words come from guest memory above sp. The record serves one call only, so its
// loaded and bad_stack fields must be cleared before the next.
static uint32_t call_reg(ArmCallArgs *a, int r)
{
    // Shift binds tighter than &, so this tests bit r alone; for sp, r is 4 and the bit is 0x10.
    if (!(a->loaded & 1u << r)) {
        a->reg[r] = a->read_reg(a->engine, r);
        a->loaded |= 1u << r;
    }
    return a->reg[r];
}

uint32_t arm_call_arg(ArmCallArgs *a, int i)
{
    if (i < 4)
        return call_reg(a, i);
    // Word 4 lies at sp itself: with sp at 0x00FFFF00, word 6 is read at 0x00FFFF08.
    ModAddr at = (ModAddr)call_reg(a, 4) + 4 * (ModAddr)(i - 4);
    const uint8_t *p = a->mem->at(a->mem->user, at, 4);
    if (!p) {
        // The service still runs, with 0 for this word, so the caller has to look at the flag
        // after the bridge returns.
        a->bad_stack = true;
        return 0;
    }
    return le32(p);
}

// Argument words into the kinds' core types: the ARM caller has already
// sign- or zero-extended narrow arguments to a word.
static inline int32_t arg_INT(ArmCallArgs *a, int i) { return (int32_t)arm_call_arg(a, i); }
static inline uint32_t arg_U32(ArmCallArgs *a, int i) { return arm_call_arg(a, i); }
static inline uint8_t arg_U8(ArmCallArgs *a, int i) { return (uint8_t)arm_call_arg(a, i); }
static inline ModAddr arg_addr(ArmCallArgs *a, int i) { return (ModAddr)arm_call_arg(a, i); }
// Pointer kinds hand the guest address itself to the service; no host pointer is made from it
// here.
#define arg_TEXT arg_addr
#define arg_ENTRIES arg_addr
#define arg_INT_OUT arg_addr
#define arg_BUF arg_addr
#define arg_VRAM arg_addr

// Variable arguments: every kind the formatter fetches is one word.
static uint32_t var_word(void *user)
{
    ArmCallArgs *a = (ArmCallArgs *)user;
    // Each fetch uses up one word, so the formatter must ask in the order of its format and once
    // per argument.
    return arm_call_arg(a, a->next++);
}
static ModAddr var_addr(void *user) { return (ModAddr)var_word(user); }

// Results into r0. Guest addresses fit in a word: the guest has no other.
#define RET_VOID(call) (call, 0u)
#define RET_INT(call) (uint32_t)(call)
#define RET_BUF(call) (uint32_t)(call)
#define RET_VRAM(call) (uint32_t)(call)
// Keeps the filler 0 of a void bridge apart from a real result of 0.
#define RETURNS_VOID false
#define RETURNS_INT true
#define RETURNS_BUF true
#define RETURNS_VRAM true

#define KV_FUNC0(r, name) \
    static uint32_t bridge_##name(Host *h, ArmCallArgs *) { return RET_##r(svc_##name(h)); }
#define KV_FUNC1(r, name, a) \
    static uint32_t bridge_##name(Host *h, ArmCallArgs *x) { return RET_##r(svc_##name(h, arg_##a(x, 0))); }
// C++ may evaluate the arguments in any order; that does no harm, as each is fetched by its fixed
// number.
#define KV_FUNC2(r, name, a, b)                                      \
    static uint32_t bridge_##name(Host *h, ArmCallArgs *x)           \
    {                                                                \
        return RET_##r(svc_##name(h, arg_##a(x, 0), arg_##b(x, 1))); \
    }
#define KV_FUNC3(r, name, a, b, c)                                                  \
    static uint32_t bridge_##name(Host *h, ArmCallArgs *x)                          \
    {                                                                               \
        return RET_##r(svc_##name(h, arg_##a(x, 0), arg_##b(x, 1), arg_##c(x, 2))); \
    }
#define KV_FUNC4(r, name, a, b, c, d)                                                              \
    static uint32_t bridge_##name(Host *h, ArmCallArgs *x)                                         \
    {                                                                                              \
        return RET_##r(svc_##name(h, arg_##a(x, 0), arg_##b(x, 1), arg_##c(x, 2), arg_##d(x, 3))); \
    }
#define KV_FUNC5(r, name, a, b, c, d, e)                                                                          \
    static uint32_t bridge_##name(Host *h, ArmCallArgs *x)                                                        \
    {                                                                                                             \
        return RET_##r(svc_##name(h, arg_##a(x, 0), arg_##b(x, 1), arg_##c(x, 2), arg_##d(x, 3), arg_##e(x, 4))); \
    }
// The four fixed arguments fill r0 to r3, so the variable ones start at word 4, on the stack. The
// HostArgs record lives in the bridge's own frame, so a service must not keep its address after
// returning.
#define KV_FUNCV(r, name, a, b, c, d)                                                                     \
    static uint32_t bridge_##name(Host *h, ArmCallArgs *x)                                                \
    {                                                                                                     \
        x->next = 4;                                                                                      \
        HostArgs rest = {x, var_word, var_addr};                                                          \
        return RET_##r(svc_##name(h, arg_##a(x, 0), arg_##b(x, 1), arg_##c(x, 2), arg_##d(x, 3), &rest)); \
    }
#define KV_VAR(name)
#include "services.def"

// The macros get new meanings for the second pass, which needs services.def to have undefined the
// first set.
#define KV_FUNC0(r, name) {#name, false, RETURNS_##r, bridge_##name},
#define KV_FUNC1(r, name, a) KV_FUNC0(r, name)
#define KV_FUNC2(r, name, a, b) KV_FUNC0(r, name)
#define KV_FUNC3(r, name, a, b, c) KV_FUNC0(r, name)
#define KV_FUNC4(r, name, a, b, c, d) KV_FUNC0(r, name)
#define KV_FUNC5(r, name, a, b, c, d, e) KV_FUNC0(r, name)
#define KV_FUNCV(r, name, a, b, c, d) KV_FUNC0(r, name)
// A variable still takes a row, so that row numbers match the order of services.def.
#define KV_VAR(name) {#name, true, false, nullptr},
const ArmService arm_services[] = {
#include "services.def"
    {nullptr, false, false, nullptr},
};
