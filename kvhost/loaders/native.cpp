// loader_native.cpp - the native module loader: dlopen, records, checks.
#include "loaders/native.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

#include "core/host.h"

std::string native_module_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

bool native_load(const std::string &path, NativeModule *m, std::string *err)
{
    *m = NativeModule();
    m->path = path;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = "module '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = "module '" + path + "': not a regular file";
        return false;
    }
    // Without a slash dlopen would search the library path instead.
    std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
    m->handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle) {
        const char *e = dlerror();
        *err = "module '" + path + "' cannot be loaded: " + (e ? e : "unknown dlopen error");
        return false;
    }
    m->name = native_module_name(path);
    std::string sym = "__module_info_" + m->name;
    dlerror();
    const module_info *info = (const module_info *)dlsym(m->handle, sym.c_str());
    if (!info) {
        *err = "module '" + path + "' has no record " + sym;
        native_unload(m);
        return false;
    }
    if (info->magic != MODULE_MAGIC) {
        char s[96];
        std::snprintf(s, sizeof s, " has magic 0x%X, not 0x%X", (unsigned)info->magic,
                      (unsigned)MODULE_MAGIC);
        *err = "module '" + path + "': " + sym + s;
        native_unload(m);
        return false;
    }
    if (!info->init || !info->deinit) {
        *err = "module '" + path + "': " + sym + " has no " + (!info->init ? "init" : "deinit") +
               " routine";
        native_unload(m);
        return false;
    }
    m->info = info;
    return true;
}

void native_init(const NativeModule *m, unsigned *result) { *result = m->info->init(); }

void native_deinit(const NativeModule *m, unsigned *result) { *result = m->info->deinit(); }

void native_unload(NativeModule *m)
{
    if (m->handle)
        dlclose(m->handle);
    m->handle = nullptr;
    m->info = nullptr;
}

bool native_check_services(std::string *err)
{
    std::string bad;
    for (const HostService *s = host_services; s->name; s++) {
        void *found = dlsym(RTLD_DEFAULT, s->name);
        if (found != s->addr)
            bad += std::string(bad.empty() ? "" : ", ") + s->name +
                   (found ? " resolves elsewhere" : " is not exported");
    }
    if (bad.empty())
        return true;
    *err = "the host's services are not what a module would bind to (" + bad +
           "); kvhost must be linked with its symbols exported";
    return false;
}
