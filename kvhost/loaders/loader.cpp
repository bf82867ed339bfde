// loader.cpp - picks the loader for a module file by what its first bytes
// say it is (modfile/elf_identity.h).
#include "loaders/loader.h"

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
    ElfIdentity id = elf_identify(head.data(), head.size());
    for (const ModuleLoader *l : loaders)
        if (l->takes == id.kind)
            return l;
    *err = "module '" + path + "': " + id.why;
    return nullptr;
}

std::string loader_record_hint(const std::string &sym, const std::string &held, const char *ext)
{
    if (held.empty())
        return "has no record " + sym + ", nor any other __module_info_ record: it is not a module";
    return "has no record " + sym +
           ": a module's record is named after its file, and this file holds "
           "__module_info_" +
           held + ", so it must be named " + held + ext + "; rename it (or copy it) to " + held + ext;
}
