// camera_cost.h - what a frame of a camera module costs on the camera: the
// budget and the camera's time for a count, the charge of a host call (its
// line of host/services.def), and a per-frame counter an edge hangs on the
// ARM loader's probes. `kvhost profile` and the window's overlay both
// count through here, so they cannot disagree.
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

// The instructions one call of service `slot` is charged: its per-call
// cost, plus per character of its format where it has one.
uint64_t camera_call_cost(const Host *h, int slot, uint32_t (*arg)(void *call, int i), void *call);

// A scene as the module's scenes record names it, or "state N".
std::string camera_scene_name(const Host *h, int32_t state);
// The module's scene now (0 when it has no scenes record).
int32_t camera_scene_of(const Host *h);

// One frame: the work between one present and the next.
struct CostFrame {
    int n = 0;       // its present
    int64_t t = 0;   // ms since the selection at its present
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
    size_t services = 0;         // the lines of services.def
    std::vector<uint8_t> kind;   // per ARM function: ArmCodeKind
    bool bound = false;
    uint64_t cur_module = 0, cur_helper = 0, cur_host = 0;
    bool scene_taken = false;
    int32_t scene = 0;
};

// Hangs `c` on `opt`'s probes; the counter binds to the module when its
// first block runs.
void camera_counter_attach(CameraCounter *c, LoaderOptions *opt);
// Points the counter at the host of a new run.
void camera_counter_reset(CameraCounter *c, const Host *h);
// At a present: the frame that ends, and the counts start again.
CostFrame camera_counter_frame(CameraCounter *c, int n, int64_t t);
