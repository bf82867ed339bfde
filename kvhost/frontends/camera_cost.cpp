// camera_cost.cpp - the camera's time, a host call's charge and the
// per-frame counter (see camera_cost.h).
#include "frontends/camera_cost.h"

#include "core/services.h"
#include "loaders/arm.h"

namespace {
constexpr double CAMERA_HZ = 100e6, CYCLES_PER_INSTRUCTION = 1.5;
}   // namespace

double camera_ms(double instructions) { return instructions * CYCLES_PER_INSTRUCTION / CAMERA_HZ * 1000.0; }

// `slot` indexes host_services unchecked, so the caller must keep it in range. `arg` is called
// only for a service priced by the character: at 200 a call and 30 a character, a 10-character
// format would cost 500.
uint64_t camera_call_cost(const Host *h, int slot, uint32_t (*arg)(void *call, int i), void *call)
{
    const HostService &svc = host_services[slot];
    uint64_t c = svc.per_call;
    if (svc.per_char && svc.format_arg >= 0 && h && h->module) {
        // The format's length, at most a line.
        std::string text;
        // If the text cannot be had, the call is still charged its flat cost.
        if (host_module_text(h, arg(call, svc.format_arg), 256, &text))
            c += (uint64_t)svc.per_char * text.size();
    }
    return c;
}

std::string camera_scene_name(const Host *h, int32_t state)
{
    std::string name;
    return host_module_scene_name(h, state, &name) ? name : "state " + std::to_string(state);
}

int32_t camera_scene_of(const Host *h)
{
    int32_t scene = 0;
    return h && host_module_scene(h, &scene) ? scene : 0;
}

// ---- the counter --------------------------------------------------------

static void counter_bind(CameraCounter *c)
{
    // Leaving `bound` false when there is no ARM module yet lets a later block try again. Once
    // set, the table stays until camera_counter_reset.
    if (c->bound || !c->h || !c->h->module)
        return;
    ArmModule *arm = arm_module_of(c->h->module);
    if (!arm)
        return;
    c->bound = true;
    c->kind.clear();
    for (const ArmFunction &f : arm_functions(arm))
        c->kind.push_back((uint8_t)f.kind);
}

// `fn` is a position in arm_functions' order. The table starts empty, so the first block lands in
// the bind below; a block still out of range after it is not counted, nor is code of any other
// kind.
static void counter_block(void *user, uint32_t fn, uint32_t n)
{
    CameraCounter *c = (CameraCounter *)user;
    if (fn >= c->kind.size()) {
        counter_bind(c);
        if (fn >= c->kind.size())
            return;
    }
    if (c->kind[fn] == ARM_CODE_MODULE)
        c->cur_module += n;
    else if (c->kind[fn] == ARM_CODE_HELPER)
        c->cur_helper += n;
}

static void counter_service(void *user, int s, uint32_t (*arg)(void *call, int i), void *call)
{
    CameraCounter *c = (CameraCounter *)user;
    if (s < 0 || (size_t)s >= c->services)
        return;
    c->cur_host += camera_call_cost(c->h, s, arg, call);
    if (host_services[s].draws) {
        // Each drawing call overwrites the scene, so the frame's last one wins.
        c->scene = camera_scene_of(c->h);
        c->scene_taken = true;
    }
}

// The options keep the bare pointer, so `c` must outlive every run that uses them.
void camera_counter_attach(CameraCounter *c, LoaderOptions *opt)
{
    opt->probe_user = c;
    opt->probe_block = counter_block;
    opt->probe_service = counter_service;
}

void camera_counter_reset(CameraCounter *c, const Host *h)
{
    *c = CameraCounter();
    c->h = h;
    // The table ends with a null name; the count found here is the bound counter_service checks
    // slots against.
    while (host_services[c->services].name)
        c->services++;
}

CostFrame camera_counter_frame(CameraCounter *c, int n, int64_t t)
{
    // A frame that drew nothing takes the scene as it stands at the present.
    if (!c->scene_taken)
        c->scene = camera_scene_of(c->h);
    CostFrame f;
    f.n = n;
    f.t = t;
    f.scene = c->scene;
    f.module = c->cur_module;
    f.helper = c->cur_helper;
    f.host = c->cur_host;
    // Only the frame's counts and flag restart; the function kinds stay bound for the next frame.
    c->cur_module = c->cur_helper = c->cur_host = 0;
    c->scene_taken = false;
    return f;
}
