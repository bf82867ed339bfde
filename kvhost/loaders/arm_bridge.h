// arm_bridge.h - the host services as an emulated ARM module calls them:
// one bridge per entry of services.def, made by the preprocessor.
//
// A bridge takes the call's arguments as the ARM procedure call standard
// places them (the first four words in r0-r3, the rest on the stack from
// sp up, variable arguments likewise), turns each into its kind's core
// type, calls the same svc_ procedure the native thunks call, and returns
// the result word for r0.
#pragma once
#include <cstdint>

#include "core/host.h"

// One call's argument words, read from the engine only when a bridge asks
// for them: most calls (rand, the clock) take none, and every register read
// is a call into the engine.
struct ArmCallArgs {
    void *engine;
    uint32_t (*read_reg)(void *engine, int r);   // r 0-3: r0-r3, 4: sp
    uint32_t reg[5];                             // r0-r3 and sp, once read
    unsigned loaded;                             // bit r: reg[r] is read
    HostMemory *mem;                             // to read stack arguments: argument 4 is the word at sp
    int next;                                    // the next variable argument's number
    bool bad_stack;                              // an argument was read off the mapped stack (read as 0)
};

// Argument word i of the call.
uint32_t arm_call_arg(ArmCallArgs *a, int i);

struct ArmService {
    const char *name;
    bool is_var;                                   // a host variable: no bridge
    bool returns;                                  // writes r0
    uint32_t (*bridge)(Host *h, ArmCallArgs *a);   // null for a variable
};

// In services.def order; ends with a null name.
extern const ArmService arm_services[];
