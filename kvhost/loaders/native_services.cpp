// native_services.cpp - the services as the exported C functions a native
// module binds to: one-line thunks into the core, made from services.def.
//
// Each thunk turns its arguments into the kind's core type (pointers into
// module addresses, which for a native module are host pointers) and calls
// svc_<name> on the attached host. Including kelvane.h here makes the
// compiler hold every thunk to the declaration the module was built with.
#include <cassert>
#include <cstdarg>

#include "core/services.h"
#include "kelvane.h"
#include "loaders/native.h"
#include "loaders/native_guard.h"

extern "C" {
// These two are defined with C linkage, so a module binds to them under their plain names. A
// module reads or writes them directly, with no thunk in between, so native_service does not
// change when it does.
int menu_redraw_blocked;
// Being volatile, it is loaded from memory at each read, so a loop that polls it sees a change
// made outside the loop.
volatile int kv_shutdown_requested;
}

// One host for the whole process, since the C signatures leave no room for a host argument. Null
// until native_attach is called.
static Host *g_host;

// Stores the pointer and takes no ownership: the host must outlive the module's calls, and must be
// attached before the first of them.
void native_attach(Host *h) { g_host = h; }

static Host *attached()
{
    // The string is never null, so it only adds text to the failed assertion. With NDEBUG defined
    // the check is gone, and attaching first rests on the caller alone.
    assert(g_host && "a host service was called with no host attached");
    return g_host;
}

// The C types of the kinds, as kelvane.h declares them.
typedef void kvc_VOID;
// The macros below paste a kind from services.def onto kvc_. A new kind needs a typedef here, a
// to_core that accepts it if it is an argument, and a KV_RET_ form if it is a result.
typedef int kvc_INT;
typedef uint32_t kvc_U32;
typedef uint8_t kvc_U8;
typedef const char *kvc_TEXT;
typedef struct menu_entry *kvc_ENTRIES;
typedef int *kvc_INT_OUT;
typedef void *kvc_BUF;
typedef uint8_t *kvc_VRAM;

// Arguments into core types: ints stay, pointers become module addresses.
static inline int32_t to_core(int v) { return v; }
static inline uint32_t to_core(uint32_t v) { return v; }
// Without this overload a uint8_t would promote to int and reach the service as an int32_t.
static inline uint8_t to_core(uint8_t v) { return v; }
// Takes every pointer kind, const or not, by deducing T.
template <typename T> static inline ModAddr to_core(T *p) { return (ModAddr)(uintptr_t)p; }

// A native module's variable arguments, read from its va_list.
static uint32_t va_word(void *user) { return (uint32_t)va_arg(*(va_list *)user, int); }
// Both readers advance the one va_list behind `user`, so a service must ask for words and
// addresses in the order the module passed them. A word of -1 arrives as 0xffffffff.
static ModAddr va_addr(void *user) { return (ModAddr)(uintptr_t)va_arg(*(va_list *)user, void *); }

#define KV_RET_VOID(call) call
#define KV_RET_INT(call) return call
// The reverse of to_core for pointers: the service's module address becomes a host pointer again.
#define KV_RET_BUF(call) return (kvc_BUF)(uintptr_t)(call)
#define KV_RET_VRAM(call) return (kvc_VRAM)(uintptr_t)(call)

extern "C" {
// The NativeCall comes first and is destroyed after the result is computed, so the whole service
// call is marked. #name is a string literal, so the stored pointer stays valid after the thunk
// returns.
#define KV_FUNC0(r, name)                   \
    kvc_##r name(void) KV_NOTHROW           \
    {                                       \
        NativeCall call(#name);             \
        KV_RET_##r(svc_##name(attached())); \
    }
// With r INT and a TEXT this gives int name(const char *x1), which returns svc_name(attached(),
// to_core(x1)) through the pointer overload.
#define KV_FUNC1(r, name, a)                             \
    kvc_##r name(kvc_##a x1) KV_NOTHROW                  \
    {                                                    \
        NativeCall call(#name);                          \
        KV_RET_##r(svc_##name(attached(), to_core(x1))); \
    }
#define KV_FUNC2(r, name, a, b)                                       \
    kvc_##r name(kvc_##a x1, kvc_##b x2) KV_NOTHROW                   \
    {                                                                 \
        NativeCall call(#name);                                       \
        KV_RET_##r(svc_##name(attached(), to_core(x1), to_core(x2))); \
    }
#define KV_FUNC3(r, name, a, b, c)                                                 \
    kvc_##r name(kvc_##a x1, kvc_##b x2, kvc_##c x3) KV_NOTHROW                    \
    {                                                                              \
        NativeCall call(#name);                                                    \
        KV_RET_##r(svc_##name(attached(), to_core(x1), to_core(x2), to_core(x3))); \
    }
#define KV_FUNC4(r, name, a, b, c, d)                                                           \
    kvc_##r name(kvc_##a x1, kvc_##b x2, kvc_##c x3, kvc_##d x4) KV_NOTHROW                     \
    {                                                                                           \
        NativeCall call(#name);                                                                 \
        KV_RET_##r(svc_##name(attached(), to_core(x1), to_core(x2), to_core(x3), to_core(x4))); \
    }
#define KV_FUNC5(r, name, a, b, c, d, e)                                                                     \
    kvc_##r name(kvc_##a x1, kvc_##b x2, kvc_##c x3, kvc_##d x4, kvc_##e x5) KV_NOTHROW                      \
    {                                                                                                        \
        NativeCall call(#name);                                                                              \
        KV_RET_##r(svc_##name(attached(), to_core(x1), to_core(x2), to_core(x3), to_core(x4), to_core(x5))); \
    }
// `rest` points at this frame's va_list, so the service must finish with it before returning. No
// KV_RET_ is used, so this form suits only services of kind VOID.
#define KV_FUNCV(r, name, a, b, c, d)                                                      \
    kvc_##r name(kvc_##a x1, kvc_##b x2, kvc_##c x3, kvc_##d x4, ...) KV_NOTHROW           \
    {                                                                                      \
        NativeCall call(#name);                                                            \
        va_list ap;                                                                        \
        va_start(ap, x4);                                                                  \
        HostArgs rest = {&ap, va_word, va_addr};                                           \
        svc_##name(attached(), to_core(x1), to_core(x2), to_core(x3), to_core(x4), &rest); \
        va_end(ap);                                                                        \
    }
// Variables need no thunk; they are defined by hand above.
#define KV_VAR(name)
#include "services.def"
}

// The same list is read again, now giving one table row for each entry. The macros are redefined
// with no #undef here, so services.def has to drop them itself after use.
#define KV_FUNC0(r, name) {#name, (void *)&name},
#define KV_FUNC1(r, name, a) {#name, (void *)&name},
#define KV_FUNC2(r, name, a, b) {#name, (void *)&name},
#define KV_FUNC3(r, name, a, b, c) {#name, (void *)&name},
#define KV_FUNC4(r, name, a, b, c, d) {#name, (void *)&name},
#define KV_FUNC5(r, name, a, b, c, d, e) {#name, (void *)&name},
#define KV_FUNCV(r, name, a, b, c, d) {#name, (void *)&name},
// A variable's row holds the address of its storage, so each one listed needs a definition above.
#define KV_VAR(name) {#name, (void *)&name},
// Rows keep the order of services.def, and the null name ends a walk of the table.
const NativeService native_services[] = {
#include "services.def"
    {nullptr, nullptr},
};

// Gives the address of the variable itself, not a copy, so host and module share one value.
int32_t *native_var_shutdown_requested() { return (int32_t *)&kv_shutdown_requested; }
int32_t *native_var_redraw_blocked() { return (int32_t *)&menu_redraw_blocked; }
