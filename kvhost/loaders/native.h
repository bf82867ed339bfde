// native.h - loads a module built as a shared object for this machine.
//
// The module's record is `__module_info_<name>`, where name is the file's
// base name without its extension (build/demo.so -> __module_info_demo).
// Its undefined host services resolve against the kvhost executable, which
// exports them and nothing else (the thunks of native_services.cpp);
// native_check_services makes sure that is what happened. A native module
// shares the host's address space: its memory is host_plain_memory and its
// host variables are kvhost's exported ones.
//
// All functions return false with *err naming the file and the fault.
#pragma once
#include <string>

#include "core/host.h"
#include "kelvane.h"
#include "loaders/loader.h"
#include "loaders/native_guard.h"

// The loader record for native modules.
extern const ModuleLoader native_loader;

struct NativeModule {
    void *handle = nullptr;
    const module_info *info = nullptr;
    HostModule host;   // what the core runs
    NativeCode code;   // its symbols and limits, for the guard
};

// dlopen(RTLD_NOW | RTLD_LOCAL), then finds and checks the module info
// record: magic MODULE_MAGIC, init and deinit present. Its init, select
// actions and deinit then run under the guard (native_guard.h), which
// stops it after opt.max_compute_ms of computing without a call (0: never)
// and names it in messages that begin with opt.program.
bool native_load(const std::string &path, NativeModule *m, std::string *err,
                 const LoaderOptions &opt = LoaderOptions());


// dlclose; safe on a module that failed to load.
void native_unload(NativeModule *m);

// The host as this process's own code calls it, with no module file: the
// services' thunks, plain memory and the exported variables. Tests drive
// the core through it.
HostModule native_process_module();

// Makes `h` the host the exported services act on (null: none).
void native_attach(Host *h);

// The exported services and variables, in services.def order; ends with a
// null name.
struct NativeService {
    const char *name;
    void *addr;
};
extern const NativeService native_services[];
int32_t *native_var_shutdown_requested();
int32_t *native_var_redraw_blocked();

// Checks that every service is the one the process resolves by that name,
// so a module binds to this host and not to a library's namesake (rand is
// also libc's). False lists the mismatches.
bool native_check_services(std::string *err);

// The module name for a file: base name up to the last '.'.
std::string native_module_name(const std::string &path);
