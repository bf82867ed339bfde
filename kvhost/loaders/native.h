// loader_native.h - loads a module built as a shared object for this machine.
//
// The module's record is `__module_info_<name>`, where name is the file's
// base name without its extension (build/demo.so -> __module_info_demo).
// Its undefined host services resolve against the kvhost executable, which
// exports them; native_check_services makes sure that is what happened.
//
// All functions return false with *err naming the file and the fault.
#pragma once
#include <string>

#include "kelvane.h"

struct NativeModule {
    void *handle = nullptr;
    std::string path;
    std::string name;                   // from the file name
    const module_info *info = nullptr;
};

// dlopen(RTLD_NOW | RTLD_LOCAL), then finds and checks the module info
// record: magic MODULE_MAGIC, init and deinit present.
bool native_load(const std::string &path, NativeModule *m, std::string *err);

// Calls the module's init routine; *result gets what it returned.
void native_init(const NativeModule *m, unsigned *result);
void native_deinit(const NativeModule *m, unsigned *result);

// dlclose; safe on a module that failed to load.
void native_unload(NativeModule *m);

// Checks that every service of host_services is the one the process
// resolves by that name, so a module binds to this host and not to a
// library's namesake (rand is also libc's). False lists the mismatches.
bool native_check_services(std::string *err);

// The module name for a file: base name up to the last '.'.
std::string native_module_name(const std::string &path);
