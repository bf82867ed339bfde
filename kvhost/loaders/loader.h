// loader.h - the loader record: one per kind of module file.
//
// A loader reads a module file, places it, resolves its host services and
// finds its records; what it hands back is the HostModule the core runs
// (init, the menu entries through menu_add, select, deinit). Which loader
// takes a file is decided by what the file is, never by its name.
//
// Loaders never print: every failure comes back in *err, naming the file
// and the fault.
#pragma once
#include <cstdint>
#include <string>

#include "core/host.h"

// Settings a loader may honour; zero means its default.
struct LoaderOptions {
    uint64_t max_instructions = 0;   // emulated loaders: stop a run that never returns
};

struct ModuleLoader {
    const char *kind;   // what it loads, for messages: "native shared object", ...
    // True when the file's first bytes are this loader's kind of file.
    bool (*claims)(const uint8_t *head, size_t n);
    // Loads the module at `path`; null with *err set on failure.
    HostModule *(*load)(const std::string &path, const LoaderOptions &opt, std::string *err);
    // Releases what load made; the module must be detached from any host.
    void (*unload)(HostModule *m);
};

// The loader for the file at `path`, chosen by its first bytes; null with
// *err set when no loader takes it (or it cannot be read).
const ModuleLoader *loader_for_file(const std::string &path, std::string *err);
