// native.cpp - the native module loader: dlopen, records, checks, and
// every call into the module's code made under the guard.
#include "loaders/native.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#ifndef __EMSCRIPTEN__
#include <link.h>
#endif
#include <sys/stat.h>

#include <vector>

#include "loaders/loader.h"
#include "modfile/elf_identity.h"
#include "util/files.h"
#include "util/text.h"


// Turns a shared object into a HostModule the core can run. native_load vets the file's bytes
// before dlopen maps it, finds the record by the name derived from the path, then fills the host's
// fields and the symbol ranges the guard uses. The core's later calls come back through small
// trampolines that recover the NativeModule from the user pointer and hold a guard scope while
// module code runs. The loader record at the end wraps this with a service check before loading
// and owns the heap object until unload.
std::string native_module_name(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only the last dot ends the name, so "build/demo.v2.so" gives "demo.v2". A leading dot is no
    // extension: ".so" stays ".so".
    size_t dot = base.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

static unsigned native_init(void *user)
{
    NativeModule *m = (NativeModule *)user;
    // The scope lasts until the return value has been computed, so the whole call is covered, and
    // its destructor then restores the previous module code.
    NativeGuardScope guard(&m->code, "its init");
    return m->info->init();
}

static unsigned native_deinit(void *user)
{
    NativeModule *m = (NativeModule *)user;
    NativeGuardScope guard(&m->code, "its deinit");
    return m->info->deinit();
}

static void native_module_select(void *user, ModAddr fn)
{
    NativeGuardScope guard(&((NativeModule *)user)->code, "its select action");
    ((menu_select_fn)(uintptr_t)fn)(nullptr, 0);
}

// There is no NativeCode to describe the process's own functions, so this runs without a guard;
// native_load replaces it with native_module_select.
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
    // Starts at the highest byte and shifts down: the bytes 34 12 (hex) give 0x12, then 0x1234.
    // Working by bytes also avoids misaligned reads.
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// [off, off + len) lies inside a file of n bytes.
static bool within(uint64_t off, uint64_t len, size_t n) { return off <= n && len <= n - off; }

// The <name> of the first defined __module_info_<name> among the file's
// dynamic symbols, or "": which record a renamed copy holds. Every offset
// is checked against the file (elf_check_native_bounds has checked the headers).
static std::string record_held(const uint8_t *f, size_t n)
{
    static const char prefix[] = "__module_info_";
    // ELF64 header fields: the section table's offset at byte 40 and its entry count at byte 60.
    // Each section header is 64 bytes.
    uint64_t shoff = le(f + 40, 8), shnum = le(f + 60, 2);
    for (uint64_t i = 0; i < shnum; i++) {
        const uint8_t *sh = f + shoff + i * 64;
        if (le(sh + 4, 4) != 11)   // SHT_DYNSYM
            continue;
        // A symbol table's link field is the index of the section holding its strings, so it must
        // be below shnum before it is used to find a header.
        uint64_t off = le(sh + 24, 8), size = le(sh + 32, 8), link = le(sh + 40, 4);
        if (link >= shnum || !within(off, size, n))
            return "";
        const uint8_t *str = f + shoff + link * 64;
        uint64_t soff = le(str + 24, 8), ssize = le(str + 32, 8);
        if (!within(soff, ssize, n))
            return "";
        // An ELF64 symbol is 24 bytes; a partial one at the end of the table is not read.
        for (uint64_t k = 0; k + 24 <= size; k += 24) {
            const uint8_t *y = f + off + k;
            uint64_t name = le(y, 4);
            // Section index 0 marks an undefined symbol, one the module imports and does not hold.
            if (le(y + 6, 2) == 0 || name >= ssize)
                continue;
            const char *s = (const char *)f + soff + name;
            // The search for the terminator stops at the end of the string table. A length equal
            // to the space left means there was none, and the name is skipped; a bare prefix with
            // no name after it is skipped too.
            size_t len = strnlen(s, ssize - name);
            if (len < ssize - name && len > sizeof prefix - 1 && std::strncmp(s, prefix, sizeof prefix - 1) == 0)
                return std::string(s + sizeof prefix - 1, len - (sizeof prefix - 1));
        }
    }
    return "";
}

// The module's image and functions in run-time addresses, from the file
// and the load bias the system's loader chose.
static void native_code(NativeModule *m, const std::vector<uint8_t> &bytes, const LoaderOptions &opt)
{
    NativeCode &c = m->code;
    c.path = m->host.path;
    size_t slash = c.path.find_last_of('/');
    c.file = slash == std::string::npos ? c.path : c.path.substr(slash + 1);
    c.program = opt.program;
    c.max_compute_ms = opt.max_compute_ms;
#ifdef __EMSCRIPTEN__
    (void)bytes;
#else
    struct link_map *lm = nullptr;
    ElfNativeImage image;
    if (dlinfo(m->handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !elf_native_image(bytes.data(), bytes.size(), &image))
        return;
    // l_addr is the difference between the file's addresses and the run-time ones: with a bias of
    // 0x7f0000000000, a function at 0x1130 is listed at 0x7f0000001130.
    c.base = (uintptr_t)lm->l_addr;
    c.lo = c.base + (uintptr_t)image.lo;
    c.hi = c.base + (uintptr_t)image.hi;
    for (const ElfNativeFunction &f : image.functions)
        c.functions.push_back(
            {c.base + (uintptr_t)f.addr, c.base + (uintptr_t)(f.addr + f.size), text_source_name(f.name)});
#endif
}

bool native_load(const std::string &path, NativeModule *m, std::string *err, const LoaderOptions &opt)
{
    *m = NativeModule();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = "module '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Tested before the read, since a directory has no contents to load and opening a pipe could
    // block.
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
    // modfile checks the headers' bounds: dlopen would map what they say.
    if (!elf_check_native_bounds(bytes.data(), bytes.size(), &why)) {
        *err = "module '" + path + "' cannot be loaded: " + why;
        return false;
    }
    // Without a slash dlopen would search the library path instead.
    std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved symbol fail here, with a message, rather than in the middle of
    // a later call. RTLD_LOCAL keeps this module's symbols from satisfying another's references.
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
        *err = "module '" + path + "' " + loader_record_hint(sym, record_held(bytes.data(), bytes.size()), ".so");
        native_unload(m);
        return false;
    }
    // info points into the mapped object, so the magic is copied into the message before
    // native_unload unmaps it.
    if (info->magic != MODULE_MAGIC) {
        char s[96];
        std::snprintf(s, sizeof s, " has magic 0x%X, not 0x%X", (unsigned)info->magic, (unsigned)MODULE_MAGIC);
        *err = "module '" + path + "': " + sym + s;
        native_unload(m);
        return false;
    }
    if (!info->init || !info->deinit) {
        *err = "module '" + path + "': " + sym + " has no " + (!info->init ? "init" : "deinit") + " routine";
        native_unload(m);
        return false;
    }
    m->info = info;
    // This assignment overwrites the whole HostModule, so the module's own fields must be set
    // after it. native_code reads host.path and so comes later still.
    m->host = native_process_module();
    // The callbacks get this pointer back, so the NativeModule must stay at the same address while
    // the host is in use.
    m->host.user = m;
    m->host.path = path;
    m->host.name = name;
    m->host.init = native_init;
    m->host.deinit = native_deinit;
    m->host.select = native_module_select;
    native_code(m, bytes, opt);
    // Optional: a module need not name its scenes.
    m->host.scenes = (ModAddr)(uintptr_t)dlsym(m->handle, ("__module_scenes_" + name).c_str());
    return true;
}

void native_unload(NativeModule *m)
{
    // Clearing the handle afterwards makes a second call do nothing.
    if (m->handle)
        dlclose(m->handle);
    m->handle = nullptr;
    m->info = nullptr;
}

bool native_check_services(std::string *err)
{
    std::string bad;
    for (const NativeService *s = native_services; s->name; s++) {
        // RTLD_DEFAULT searches in the global order, which is how a module's undefined reference
        // finds its definition; an earlier namesake therefore shows up as a different address.
        void *found = dlsym(RTLD_DEFAULT, s->name);
        if (found != s->addr)
            bad +=
                std::string(bad.empty() ? "" : ", ") + s->name + (found ? " resolves elsewhere" : " is not exported");
    }
    if (bad.empty())
        return true;
    *err = "the host's services are not what a module would bind to (" + bad +
           "); kvhost must be linked with its symbols exported";
    return false;
}

// ---- the loader record ---------------------------------------------------

static HostModule *native_load_record(const std::string &path, const LoaderOptions &opt, std::string *err)
{
    if (!native_check_services(err))
        return nullptr;
    // Allocated on the heap because host.user points back at it; the caller gets only the embedded
    // host, and native_unload_record frees the whole object.
    NativeModule *m = new NativeModule();
    if (!native_load(path, m, err, opt)) {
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

const ModuleLoader native_loader = {"native shared object", ELF_FILE_NATIVE, native_load_record, native_unload_record,
                                    nullptr};
