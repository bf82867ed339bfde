// arm.h - loads a camera module (.mo: an ELF32 ARM relocatable object) and
// runs its code in an ARM946E-S emulator, against the same host core.
//
// What the camera's loader does, done here: the allocated sections placed
// in guest memory (code read-only and executable, read-only data, writable
// data, each on pages of its own), undefined symbols resolved (host
// services to trampoline slots, the two host variables to a page of their
// own, run-time helpers to members of the ARM-state soft-float libgcc.a,
// loaded and relocated the same way, only those needed), the relocations
// R_ARM_ABS32, _CALL, _JUMP24, _PREL31, _V4BX and _NONE applied (any other
// type is refused by name), and __module_info_<name> read.
//
// Guest memory map (every block page-aligned, unmapped pages between):
//   0x00000000  never mapped: the null pointer
//   0x00001000  trampolines: one `bx lr` per service, in services.def
//               order; a code hook on this page alone runs the bridge
//   0x00002000  the host variables: kv_shutdown_requested, menu_redraw_blocked
//   0x00010000  code, then read-only data, then writable data
//   below 16 MiB the stack: LoaderOptions.stack_bytes (default
//               ARM_DEFAULT_STACK_BYTES, at most 1 MiB) from a page
//               boundary up, every word STACK_PATTERN at the start, and
//               an unmapped guard page below: an overflow stops the run
//   0x10000000  blocks of HostModule.mem.alloc (the idle bitmap, card files),
//               each mapped onto the core's own page-aligned host buffer
//
// Thumb: refused. The helpers' multilib is ARM state, and our module is
// built -marm, so Thumb code can only come from a hostile or misbuilt file:
// a loaded section with a $t mapping symbol, an odd function symbol or an
// odd entry point is refused at load, and a block that starts off a word
// boundary, or a call into the host in Thumb state, stops the run. Counting
// instructions as block size / 4 relies on this.
//
// A fault while the module runs (an access outside its memory, an
// undefined instruction, a jump outside its code, the instruction limit)
// stops the emulation and is left in HostModule.fault naming the address
// and the place in the module.
//
// What the camera's ARMv5 core does differently from the emulator, which
// behaves as later ARM cores do, is caught the same way: a memory hook
// sees every load and store, and the first halfword, word or doubleword
// access off its natural boundary (a doubleword's is 8) stops the run with
// the instruction, the address and what each would give. The same hook
// keeps the stack's deepest write.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"
#include "loaders/loader.h"

// The loader record for camera modules.
extern const ModuleLoader arm_loader;

// The loader's load from a module file already in memory; `path` names it
// in messages and gives the module its name. Released by arm_loader.unload.
HostModule *arm_load_memory(std::vector<uint8_t> bytes, const std::string &path, const LoaderOptions &opt,
                            std::string *err);

// The default run-time helpers archive (set at configure time).
const char *arm_default_libgcc();

// The stack a camera module runs on unless told otherwise, and the most
// it may be given (the stack's pages end at 16 MiB, the image below).
constexpr uint32_t ARM_DEFAULT_STACK_BYTES = 8192;
constexpr uint32_t ARM_MAX_STACK_BYTES = 1 << 20;
// Instructions while virtual time stands still after which the module is
// asked to shut down, and as many again after which it is stopped: 34
// times the most the demo runs between two advances of the clock
// (1,462,030, a frame of the logo fire), three quarters of a second of
// the camera's time, and a few seconds of emulation.
constexpr uint64_t ARM_DEFAULT_MAX_STILL_INSTRUCTIONS = 50000000ull;

// A function of the loaded image, for profiles: by the module's own
// symbols and the helpers' global ones. Index 0 is the host services'
// trampolines; code no symbol covers gets a "(... code)" entry.
enum ArmCodeKind { ARM_CODE_HOST, ARM_CODE_MODULE, ARM_CODE_HELPER };
struct ArmFunction {
    std::string name;
    uint32_t addr, size;
    ArmCodeKind kind;
};

struct ArmModule;

// The ARM module behind a HostModule, or null when it is not one.
ArmModule *arm_module_of(HostModule *m);
const std::vector<ArmFunction> &arm_functions(const ArmModule *m);
// Guest address of a symbol the module defines (local ones too).
bool arm_symbol_address(const ArmModule *m, const std::string &name, uint32_t *addr);
// Instructions run so far: by block sizes, and (with
// LoaderOptions.count_each_instruction) by a hook on every instruction.
uint64_t arm_instructions(const ArmModule *m);
uint64_t arm_instructions_each(const ArmModule *m);
