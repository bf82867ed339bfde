// native_guard.h - a native module that ends the process, or computes for
// ever, is stopped with a message and no temporary left behind.
//
// A native module runs in kvhost's own process, so whatever it does to the
// process happens to kvhost: exit(), abort(), a fault, a signal raised. While
// module code runs (between native_guard_enter and the matching leave, and
// outside the service it may be calling) a handler on an alternate stack
// and an exit hook catch each of them, say what happened and where (the
// instruction's address, named by the module's own symbols as the camera
// build names its faults: "0x... (draw(int)+0x1c)"), remove every temporary
// of the run (out_abandon_all) and end the process with status 1. The
// message is written straight to stderr: the process ends in the handler,
// which cannot hand it back to a front end.
//
// A module that computes without calling any service is stopped by a
// watchdog thread once it has done so for `max_compute_ms` of wall time:
// the watchdog signals the module's thread, whose handler reads its pc and
// ends the process as for a fault. Time the host spends in its own code
// (a paused window, a waiting encoder) is inside a service and never counts.
//
// Not caught: _exit() and SIGKILL end the process with no code of ours
// run; the temporaries they leave are removed by the next run that writes
// the same target (util/outfile.h).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A loaded module as a fault message names it, in run-time addresses.
struct NativeCode {
    struct Function {
        uintptr_t lo, hi;   // hi == lo for a symbol without a size
        std::string name;   // as its source spells it
    };
    std::string program;               // how messages begin: "kvhost run"
    std::string path;                  // for messages
    std::string file;                  // its base name: "demo.so+0x1234" for code with no symbol
    uintptr_t base = 0;                // the load bias: file addresses + base
    uintptr_t lo = 0, hi = 0;          // its loaded image
    std::vector<Function> functions;   // sorted by lo
    uint32_t max_compute_ms = 0;       // the watchdog's limit; 0 for none
};

// The service the module's thread is in now (its name); native_left once
// it has returned; null once the watchdog has seen that. Two plain stores
// of constants a call, no load and no locked instruction: only the
// module's own thread calls services (the host is not for other threads),
// and the watchdog alone turns native_left into null.
extern std::atomic<const char *> native_service;
extern const char native_left[];

inline bool native_in_service(const char *s) { return s && s != native_left; }

// In each service's thunk, for the length of the call.
struct NativeCall {
    explicit NativeCall(const char *name) { native_service.store(name, std::memory_order_relaxed); }
    ~NativeCall() { native_service.store(native_left, std::memory_order_relaxed); }
    NativeCall(const NativeCall &) = delete;
    NativeCall &operator=(const NativeCall &) = delete;
};

// Module code runs for the scope's length (its init, a select action, its
// deinit); `what` says which, for messages ("its select action"). The
// handlers, the exit hook and the watchdog are made at the first scope.
class NativeGuardScope {
public:
    NativeGuardScope(const NativeCode *code, const char *what);
    ~NativeGuardScope();
    NativeGuardScope(const NativeGuardScope &) = delete;
    NativeGuardScope &operator=(const NativeGuardScope &) = delete;

private:
    const NativeCode *prev_code;
    const char *prev_what;
};

// "0x00007f0012345678 (draw(int)+0x1c)": an address as messages give it,
// named by `code` where it lies in the module; for tests and for the
// handler alike (it allocates nothing).
void native_describe(const NativeCode *code, uintptr_t addr, char *buf, size_t size);
