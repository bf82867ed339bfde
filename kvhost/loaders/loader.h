// loader.h - the loader record: one per kind of module file.
//
// A loader reads a module file, places it, resolves its host services and
// finds its records; what it hands back is the HostModule the core runs
// (init, the menu entries through menu_add, select, deinit). Which loader
// takes a file is decided by what the file is (modfile's elf_identify),
// never by its name.
//
// Loaders never print: every failure comes back in *err, naming the file
// and the fault.
#pragma once
#include <cstdint>
#include <string>

#include "core/host.h"
#include "modfile/elf_identity.h"

// Settings a loader may honour; zero means its default.
struct LoaderOptions {
    // How a message the loader writes itself begins (a native module that
    // ends the process): the command the user typed.
    std::string program = "kvhost run";
    uint64_t max_instructions = 0;   // emulated loaders: stop a run that never returns
    // Emulated loaders: instructions while virtual time stands still after
    // which the host hears of a stall (HOST_STALL_INSTRUCTIONS), and again
    // at every further multiple.
    uint64_t max_still_instructions = 0;
    uint32_t stack_bytes = 0;   // emulated loaders: the stack the module runs on
    // Native loader: stop a module that has computed this long, in wall
    // time, without calling a service (0: never).
    uint32_t max_compute_ms = 0;
    // Emulated loaders: no memory hook, so no load or store is checked for
    // the camera's alignment (nor the stack's deepest function named): the
    // hook costs the emulator a slow path for every access.
    bool skip_alignment_check = false;
    std::string libgcc;   // the ARM loader's run-time helpers archive
    // Emulated loaders, for profiles: called before each block of guest
    // code runs with the index of its function (the loader's own list) and
    // its instruction count, and at each host service call with the
    // service's index in services.def and a reader of its argument words
    // r0-r3, arg(call, i), for a probe that needs one (most need none, and
    // a read costs the emulator a register fetch). Hooks exist before the
    // first instruction runs, so nothing escapes them.
    void *probe_user = nullptr;
    void (*probe_block)(void *user, uint32_t function, uint32_t instructions) = nullptr;
    void (*probe_service)(void *user, int service, uint32_t (*arg)(void *call, int i), void *call) = nullptr;
    // Emulated loaders: also count every instruction with a hook on each
    // (slow), to cross-check the block count.
    bool count_each_instruction = false;
};

// What the camera's limits see of an emulated module: its own image (the
// helpers it links are counted in text, as the camera would hold them),
// its stack at the deepest point so far, and the accesses checked for
// alignment.
struct LoaderFootprint {
    uint32_t text = 0, data = 0, bss = 0;   // code and read-only data, initialised data, zeroed data
    uint32_t helpers_text = 0;              // of text, the run-time helpers'
    uint32_t stack_bytes = 0;               // the stack it runs on
    uint32_t stack_used = 0;                // bytes from the top to the deepest word written
    std::string stack_deepest;              // the function that wrote it, "" when not known
    uint64_t accesses = 0;                  // loads and stores checked
    bool alignment_checked = false;         // false with skip_alignment_check
};

struct ModuleLoader {
    const char *kind;   // what it loads, for messages: "native shared object", ...
    // The kind of file it takes, as modfile's elf_identify names it.
    ElfFileKind takes;
    // Loads the module at `path`; null with *err set on failure.
    HostModule *(*load)(const std::string &path, const LoaderOptions &opt, std::string *err);
    // Releases what load made; the module must be detached from any host.
    void (*unload)(HostModule *m);
    // Emulated loaders: the module's footprint so far; null for the others.
    void (*footprint)(const HostModule *m, LoaderFootprint *out);
};

// The loader for the file at `path`, chosen by its first bytes; null with
// *err set when no loader takes it (or it cannot be read).
const ModuleLoader *loader_for_file(const std::string &path, std::string *err);

// Why a module file has no record under its own name, and the fix: a
// module's record is named after its file (demo.so and demo.mo hold
// __module_info_demo), so a renamed copy is found out by the record it
// does hold. `held` is the <name> of the __module_info_<name> the file
// holds ("" for none); `ext` the extension its file takes (".so", ".mo").
std::string loader_record_hint(const std::string &sym, const std::string &held, const char *ext);
