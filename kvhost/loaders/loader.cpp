// loader.cpp - picks the loader for a module file by its first bytes.
#include "loaders/loader.h"

#include <cstring>
#include <vector>

#include "loaders/arm.h"
#include "loaders/native.h"
#include "util/files.h"

// The loaders this host has, most specific first.
static const ModuleLoader *const loaders[] = {
    &native_loader,
    &arm_loader,
};

const ModuleLoader *loader_for_file(const std::string &path, std::string *err)
{
    std::vector<uint8_t> head;
    std::string why;
    if (!file_read_head(path, 64, &head, &why)) {
        // why is "PATH: reason"; name the module as every other message does.
        *err = "module '" + path + "'" + why.substr(why.compare(0, path.size(), path) == 0 ? path.size() : 0);
        return nullptr;
    }
    size_t n = head.size();
    for (const ModuleLoader *l : loaders)
        if (l->claims(head.data(), n))
            return l;
    bool elf = n >= 4 && std::memcmp(head.data(), "\x7f" "ELF", 4) == 0;
    *err = "module '" + path + "': " +
           (elf ? "an ELF file of a kind no loader of this host takes (a native module is a shared "
                  "object for this machine; a camera module is an ARM relocatable object)"
                : "not a module file (neither a shared object nor a camera module)");
    return nullptr;
}

bool loader_symbol_address(HostModule *m, const std::string &name, ModAddr *addr)
{
    if (ArmModule *arm = arm_module_of(m)) {
        uint32_t a = 0;
        if (!arm_symbol_address(arm, name, &a))
            return false;
        *addr = a;
        return true;
    }
    return native_symbol_address(m, name, addr);
}

std::string loader_record_hint(const std::string &sym, const std::string &held, const char *ext)
{
    if (held.empty())
        return "has no record " + sym + ", nor any other __module_info_ record: it is not a module";
    return "has no record " + sym + ": a module's record is named after its file, and this file holds "
           "__module_info_" + held + ", so it must be named " + held + ext + "; rename it (or copy it) to " +
           held + ext;
}
