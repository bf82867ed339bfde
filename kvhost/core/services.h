// services.h - the host services as procedures on the Host record, declared
// from host/services.def.
//
// svc_<name>(Host *h, ...) is what a module's call of <name> does; the
// native thunks and the emulator's bridge both end here. Arguments come in
// their kinds' core types (kvsvc_<KIND>): module addresses for everything
// the module points at, and a HostArgs reader for variable arguments.
#pragma once
#include <cstdint>

#include "core/host.h"

// The variable arguments of one call, fetched in order through the loader:
// a native module's va_list, or an emulated module's registers and stack.
struct HostArgs {
    void *user;
    uint32_t (*next_word)(void *user);   // an int, unsigned or char argument
    ModAddr (*next_addr)(void *user);    // a pointer argument
};

// Core types of the kinds.
typedef void kvsvc_VOID;
typedef int32_t kvsvc_INT;
typedef uint32_t kvsvc_U32;
typedef uint8_t kvsvc_U8;
typedef ModAddr kvsvc_TEXT;
typedef ModAddr kvsvc_ENTRIES;
typedef ModAddr kvsvc_INT_OUT;
typedef ModAddr kvsvc_BUF;
typedef ModAddr kvsvc_VRAM;

#define KV_FUNC0(r, name) kvsvc_##r svc_##name(Host *h);
#define KV_FUNC1(r, name, a) kvsvc_##r svc_##name(Host *h, kvsvc_##a);
#define KV_FUNC2(r, name, a, b) kvsvc_##r svc_##name(Host *h, kvsvc_##a, kvsvc_##b);
#define KV_FUNC3(r, name, a, b, c) kvsvc_##r svc_##name(Host *h, kvsvc_##a, kvsvc_##b, kvsvc_##c);
#define KV_FUNC4(r, name, a, b, c, d) kvsvc_##r svc_##name(Host *h, kvsvc_##a, kvsvc_##b, kvsvc_##c, kvsvc_##d);
#define KV_FUNC5(r, name, a, b, c, d, e) \
    kvsvc_##r svc_##name(Host *h, kvsvc_##a, kvsvc_##b, kvsvc_##c, kvsvc_##d, kvsvc_##e);
#define KV_FUNCV(r, name, a, b, c, d) \
    kvsvc_##r svc_##name(Host *h, kvsvc_##a, kvsvc_##b, kvsvc_##c, kvsvc_##d, HostArgs *rest);
#define KV_VAR(name)
#include "services.def"

// Each line of services.def by its place in the list, as host_services
// and the emulator's trampolines index them: SVC_LINE_msleep, ...
#define KV_FUNC0(r, name) SVC_LINE_##name,
#define KV_FUNC1(r, name, a) SVC_LINE_##name,
#define KV_FUNC2(r, name, a, b) SVC_LINE_##name,
#define KV_FUNC3(r, name, a, b, c) SVC_LINE_##name,
#define KV_FUNC4(r, name, a, b, c, d) SVC_LINE_##name,
#define KV_FUNC5(r, name, a, b, c, d, e) SVC_LINE_##name,
#define KV_FUNCV(r, name, a, b, c, d) SVC_LINE_##name,
#define KV_VAR(name) SVC_LINE_##name,
enum ServiceLine {
#include "services.def"
    SVC_LINES
};
static_assert(SVC_LINES <= HOST_SERVICE_LINES, "Host.still_by has a counter for every line of services.def");

// The lines of services.def in its order, for listings, checks and the
// profile's charges; ends with a null name.
struct HostService {
    const char *name;
    bool is_var;
    int format_arg;      // the argument a KV_FUNCV's format is (its last listed), or -1
    uint32_t per_call;   // instructions a call costs the camera
    uint32_t per_char;   // and for each character of its format
    bool draws;          // draws into a bitmap
    const char *why;     // what the cost is made of
};
extern const HostService host_services[];

// The host's own formatter for bmp_printf: the conversions %d %i %u %x %X
// %c %s %%, with an optional '-' or '0' flag and a width up to 99; each
// argument is fetched through `args`, texts through the module's memory.
// Anything else is copied as it stands. At most `max` bytes are produced.
std::string host_format(const Host *h, const std::string &fmt, HostArgs *args, size_t max);
