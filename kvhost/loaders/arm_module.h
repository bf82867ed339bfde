// arm_module.h - the ARM loader's own record of a loaded camera module:
// the image the static linker (arm_link.cpp) builds in host buffers, and
// the engine's state (arm.cpp) that runs it. Private to those two files;
// the rest of kvhost sees arm.h.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "loaders/arm.h"
#include "modfile/elf.h"

constexpr uint32_t PAGE = (uint32_t)HOST_PAGE;
constexpr uint32_t TRAMP_BASE = 0x1000;
constexpr uint32_t SENTINEL = TRAMP_BASE + PAGE - 4;   // the return address of every call in
constexpr uint32_t VARS_BASE = 0x2000;
constexpr uint32_t IMAGE_BASE = 0x10000;
constexpr uint32_t STACK_TOP = 0x01000000;       // the stack's pages end here
constexpr uint32_t STACK_PATTERN = 0x5ca1ab1e;   // every stack word at the start
constexpr uint32_t HEAP_BASE = 0x10000000, HEAP_END = 0xf0000000;
constexpr uint32_t IMAGE_MAX = 0x00e00000;   // image must end below the stack and its guard
constexpr uint32_t ARM_BX_LR = 0xe12fff1e;
constexpr uint32_t ARM_UDF = 0xe7f000f0;                          // permanently undefined
constexpr uint64_t DEFAULT_MAX_INSTRUCTIONS = 1000000000000ull;   // far above the demo's ~7e9

inline uint32_t page_up(uint64_t n) { return (uint32_t)((n + PAGE - 1) / PAGE * PAGE); }

// A zeroed, page-aligned host buffer of `bytes` (a whole number of pages).
inline uint8_t *buffer_new(uint32_t bytes)
{
    void *p = std::aligned_alloc(PAGE, bytes);
    if (p)
        std::memset(p, 0, bytes);
    return (uint8_t *)p;
}

// Guest memory the module can see, backed by a host buffer of ours.
struct ArmRegion {
    uint32_t base, size;
    uint8_t *host;
    uint32_t prot;      // UC_PROT_*
    std::string what;   // for messages: "code", "stack", "block 3" ...
    bool heap;          // from mem.alloc: released through mem.release
    bool visible;       // the core may reach it through mem.at
};

enum Area { AREA_CODE, AREA_RODATA, AREA_DATA, AREA_COUNT };

// One object of the image: the module or a helper member.
struct ArmObject {
    ElfFile elf;
    std::string label;   // "demo.mo", "libgcc.a(_divsi3.o)"
    bool helper = false;
    std::vector<uint32_t> addr;   // per section: its guest address, 0 when not loaded
    std::vector<int8_t> area;     // per section: its Area, -1 when not loaded
};

struct ArmModule {
    HostModule host;
    LoaderOptions opt;
    Host *h = nullptr;
    uc_engine *uc = nullptr;
    std::vector<ArmRegion> regions;   // sorted by base
    uint32_t heap_next = HEAP_BASE;
    int blocks = 0;

    std::vector<ArmObject> objects;   // [0] the module
    uint32_t area_base[AREA_COUNT] = {}, area_size[AREA_COUNT] = {};
    uint32_t module_code_end = 0;   // the module's code is [IMAGE_BASE, module_code_end)
    uint8_t *tramp = nullptr, *vars = nullptr, *stack = nullptr, *area_host[AREA_COUNT] = {};
    // The stack: stack_bytes from stack_base up, an unmapped guard page
    // below; the deepest write so far, and the block that made it.
    uint32_t stack_base = 0, stack_bytes = 0, stack_low = 0, stack_low_block = 0;
    uint32_t init = 0, deinit = 0;

    std::vector<ArmFunction> functions;
    std::vector<uint32_t> function_of_word;   // per word of the code area
    uint32_t code_fallback_module = 0, code_fallback_helper = 0;

    // Per word of the code area: an LDRD or STRD there; per block start, 1
    // when its block holds one, 2 when not, 0 before its first run.
    std::vector<uint8_t> pair_at, pair_block;
    bool any_pair = false;                     // the code holds one
    bool in_pair_block = false;                // the block running now holds one
    uint32_t block_addr = 0, block_size = 0;   // the block running now
    uint64_t block_access0 = 0;                // accesses before it
    uint64_t accesses = 0;                     // loads and stores checked for alignment

    uint64_t instructions = 0, instructions_each = 0, max_instructions = 0;
    // Instructions while virtual time stands still: the count at which the
    // clock last moved (or the call in began), the virtual time then, the
    // count at which the host hears of the stall next, and the block
    // hook's one limit, the nearer of that and max_instructions.
    uint64_t max_still = 0, still_from = 0, still_elapsed = 0, still_next = 0, limit = 0;
    // A service call is being made (its caller is the module's lr).
    bool in_service = false;
    uint32_t services = 0;   // entries of arm_services, each a trampoline slot
    bool stopped = false;    // a fault ended the emulation
};

// The static link: reads the module file (from `bytes`, or from `path`
// when null) and the helpers it needs, checks them, lays them out and
// relocates them in host buffers, reads __module_info_<name> and lists the
// functions. False with *err naming the file and the fault.
bool arm_link(ArmModule *m, const std::string &path, std::vector<uint8_t> *bytes, std::string *err);
