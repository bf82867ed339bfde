// loader_native.cpp - the native module loader: dlopen, records, checks.
#include "loaders/native.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

#include <vector>

#include "util/files.h"


std::string native_module_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

static unsigned native_init(void *user) { return ((NativeModule *)user)->info->init(); }

static unsigned native_deinit(void *user) { return ((NativeModule *)user)->info->deinit(); }

static void native_select(void *, ModAddr fn) { ((menu_select_fn)(uintptr_t)fn)(nullptr, 0); }

static void native_attach_host(void *, Host *h) { native_attach(h); }

// The process's own code as a module without a file: no init or deinit.
static unsigned no_call(void *) { return 0; }

HostModule native_process_module()
{
    HostModule m;
    m.mem = host_plain_memory();
    m.shutdown_requested = native_var_shutdown_requested();
    m.redraw_blocked = native_var_redraw_blocked();
    m.attach = native_attach_host;
    m.init = no_call;
    m.deinit = no_call;
    m.select = native_select;
    return m;
}

// Little-endian fields of the file.
static uint64_t le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// [off, off + len) lies inside a file of n bytes.
static bool within(uint64_t off, uint64_t len, size_t n) { return off <= n && len <= n - off; }

bool native_check_image(const uint8_t *f, size_t n, std::string *why)
{
    if (n < 64 || std::memcmp(f, "\x7f" "ELF", 4) != 0) {
        *why = "not an ELF file";
        return false;
    }
    if (f[4] != 2 || f[5] != 1) {
        *why = f[4] == 1 ? "a 32-bit ELF file: a camera module is run as build/demo.mo, by the ARM loader"
                         : "not a 64-bit little-endian ELF file";
        return false;
    }
    if (le(f + 16, 2) != 3) {
        *why = "not a shared object (ELF type " + std::to_string(le(f + 16, 2)) + ")";
        return false;
    }
    uint64_t phoff = le(f + 32, 8), shoff = le(f + 40, 8);
    uint64_t phentsize = le(f + 54, 2), phnum = le(f + 56, 2), shentsize = le(f + 58, 2),
             shnum = le(f + 60, 2);
    if (phentsize != 56 || phnum == 0 || !within(phoff, phnum * 56, n)) {
        *why = "its program headers lie outside the file (the file is truncated or damaged)";
        return false;
    }
    if (shnum && (shentsize != 64 || !within(shoff, shnum * 64, n))) {
        *why = "its section headers lie outside the file (the file is truncated)";
        return false;
    }
    for (uint64_t i = 0; i < phnum; i++) {
        const uint8_t *ph = f + phoff + i * 56;
        uint64_t type = le(ph, 4), off = le(ph + 8, 8), filesz = le(ph + 32, 8);
        if ((type == 1 || type == 2) && !within(off, filesz, n)) {   // PT_LOAD, PT_DYNAMIC
            *why = "segment " + std::to_string(i) + " lies outside the file (the file is truncated)";
            return false;
        }
    }
    return true;
}

bool native_load(const std::string &path, NativeModule *m, std::string *err)
{
    *m = NativeModule();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = "module '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = "module '" + path + "': not a regular file";
        return false;
    }
    // dlopen maps what the headers say; a truncated file would fault there.
    std::vector<uint8_t> bytes;
    std::string why;
    if (!file_read_all(path, (size_t)1 << 30, &bytes, &why)) {
        *err = "module '" + path + "': " + why;
        return false;
    }
    if (!native_check_image(bytes.data(), bytes.size(), &why)) {
        *err = "module '" + path + "' cannot be loaded: " + why;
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
    std::string name = native_module_name(path);
    std::string sym = "__module_info_" + name;
    dlerror();
    const module_info *info = (const module_info *)dlsym(m->handle, sym.c_str());
    if (!info) {
        *err = "module '" + path + "' has no record " + sym + " (a module's record is named after its file: " +
               name + ".so holds __module_info_" + name + "; was the file renamed?)";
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
    m->host = native_process_module();
    m->host.user = m;
    m->host.path = path;
    m->host.name = name;
    m->host.init = native_init;
    m->host.deinit = native_deinit;
    return true;
}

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
    for (const NativeService *s = native_services; s->name; s++) {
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

// ---- the loader record ---------------------------------------------------

// An ELF shared object for the machine and word size kvhost was built for.
static bool native_claims(const uint8_t *head, size_t n)
{
    if (n < 20 || std::memcmp(head, "\x7f" "ELF", 4) != 0)
        return false;
    const int host_class = sizeof(void *) == 8 ? 2 : 1;
#if defined(__x86_64__)
    const unsigned machine = 62;
#elif defined(__aarch64__)
    const unsigned machine = 183;
#elif defined(__i386__)
    const unsigned machine = 3;
#elif defined(__arm__)
    const unsigned machine = 40;
#else
    const unsigned machine = 0;
#endif
    unsigned type = head[16] | head[17] << 8, mach = head[18] | head[19] << 8;
    return head[4] == host_class && head[5] == 1 && type == 3 && (machine == 0 || mach == machine);
}

static HostModule *native_load_record(const std::string &path, const LoaderOptions &, std::string *err)
{
    if (!native_check_services(err))
        return nullptr;
    NativeModule *m = new NativeModule();
    if (!native_load(path, m, err)) {
        delete m;
        return nullptr;
    }
    return &m->host;
}

static void native_unload_record(HostModule *hm)
{
    NativeModule *m = (NativeModule *)hm->user;
    native_unload(m);
    delete m;
}

const ModuleLoader native_loader = {"native shared object", native_claims, native_load_record,
                                    native_unload_record, nullptr};
