// camera_cost.h - what a frame of a camera module costs on the camera: the
// cost model (budget, time per instruction, the stated price of each host
// service), the demo's scene names, and a per-frame counter an edge hangs
// on the ARM loader's probes. `kvhost profile` and the window's overlay
// both count through here, so they cannot disagree.
//
// Camera time: instructions * 1.5 cycles / 100 MHz, the cautious model of
// the ARM946E-S the budget assumes (2.2 M instructions = 33 ms).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"
#include "loaders/loader.h"

constexpr uint64_t CAMERA_BUDGET = 2200000;   // 33 ms at the model above

double camera_ms(double instructions);

// Per services.def slot: the stated cost of one call, the extra per
// character of its format (bmp_printf), and whether it draws (the calls at
// which a frame's scene is read).
struct CameraServiceCosts {
    std::vector<uint32_t> per_call, per_char;
    std::vector<uint8_t> draws;
};
CameraServiceCosts camera_service_costs();

// The instructions one call of service `slot` is charged: its per-call
// cost, plus per character of the format (argument 3) where it has one.
uint64_t camera_call_cost(const CameraServiceCosts &c, const Host *h, int slot, uint32_t (*arg)(void *call, int i),
                          void *call);

// The demo's scenes are the values of its global `demo_state`; a module
// without it is one scene, 0. The names are those of the README's table.
std::string camera_scene_name(int32_t state);
// The module's demo_state now (0 when it has none); `*addr` 0 on the first
// call looks it up.
int32_t camera_scene_of(const Host *h, ModAddr *addr, bool *looked);

// One frame: the work between one present and the next.
struct CostFrame {
    int n = 0;               // its present
    int64_t t = 0;           // ms since the selection at its present
    int32_t scene = 0;
    uint64_t module = 0, helper = 0, host = 0;
    uint64_t total() const { return module + helper + host; }
};

// A per-frame counter on the ARM loader's probes: module code, run-time
// helpers and charged host calls, and the scene at the frame's last
// drawing call (a pass may set the next scene's state before its own
// present).
struct CameraCounter {
    const Host *h = nullptr;
    CameraServiceCosts costs;
    std::vector<uint8_t> kind;   // per ARM function: ArmCodeKind
    bool bound = false;
    uint64_t cur_module = 0, cur_helper = 0, cur_host = 0;
    ModAddr scene_addr = 0;
    bool scene_looked = false, scene_taken = false;
    int32_t scene = 0;
};

// Hangs `c` on `opt`'s probes; the counter binds to the module when its
// first block runs.
void camera_counter_attach(CameraCounter *c, LoaderOptions *opt);
// Points the counter at the host of a new run.
void camera_counter_reset(CameraCounter *c, const Host *h);
// At a present: the frame that ends, and the counts start again.
CostFrame camera_counter_frame(CameraCounter *c, int n, int64_t t);
