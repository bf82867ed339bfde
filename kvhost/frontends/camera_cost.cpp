// camera_cost.cpp - the camera's cost model and the per-frame counter (see
// camera_cost.h).
#include "frontends/camera_cost.h"

#include <cstring>
#include <map>

#include "core/services.h"
#include "loaders/arm.h"
#include "util/bytes.h"

namespace {

constexpr double CAMERA_HZ = 100e6, CYCLES_PER_INSTRUCTION = 1.5;

// What a host service costs the camera per call, in instructions; a name
// not listed costs `default_cost`.
struct ServiceCost {
    const char *name;
    uint32_t per_call;
    uint32_t per_char;   // bmp_printf: per character of its format
    const char *why;
};
const ServiceCost service_costs[] = {
    {"clrscr", 194400, 0, "518,400 bytes of word stores, 4 a loop turn: 6 instructions per 16 bytes"},
    {"bmp_idle_copy", 324000, 0, "518,400 bytes copied a word at a time, 4 a loop turn: 10 per 16 bytes"},
    {"rand", 10, 0, "the generator in ARM code: load, multiply-add, store, shift, mask, return"},
    {"bmp_printf", 200, 900, "a 12 x 24 glyph per character: a bit test and a store per pixel"},
    {"bmp_fill", 2000, 0, "a small rectangle of word stores"},
    {"get_ms_clock_value", 4, 0, "a load and a return"},
    {"get_halfshutter_pressed", 4, 0, "a load and a return"},
    {"bmp_vram_idle", 3, 0, "a load and a return"},
    {"bmp_draw_to_idle", 4, 0, "a store and a return"},
    {"msleep", 20, 0, "a call into the scheduler; the sleep itself is not work"},
    {"beep_custom_vorn", 50, 0, "a call into the sound driver"},
    {"read_entire_file", 0, 0, "card time, not CPU time; load-time only"},
    {"__mem_free", 50, 0, "a heap free"},
    {"menu_add", 100, 0, "a list insertion; start-up only"},
};
constexpr uint32_t default_cost = 20;

// The demo's scenes (modules/demo/demo.h), named as the README's table
// names them; other modules show numbers.
const std::map<int32_t, const char *> demo_scene_names = {
    {-2, "intro"}, {-1, "silo"}, {0, "logo"}, {1, "logo fire"}, {2, "starfield"},
    {3, "flame init"}, {4, "flames"}, {5, "end"}, {6, "exit"}, {7, "credits"},
};

} // namespace

double camera_ms(double instructions) { return instructions * CYCLES_PER_INSTRUCTION / CAMERA_HZ * 1000.0; }

CameraServiceCosts camera_service_costs()
{
    CameraServiceCosts out;
    for (const HostServiceName *s = host_service_names; s->name; s++) {
        uint32_t c = default_cost, pc = 0;
        for (const ServiceCost &sc : service_costs)
            if (!std::strcmp(sc.name, s->name))
                c = sc.per_call, pc = sc.per_char;
        out.per_call.push_back(s->is_var ? 0 : c);
        out.per_char.push_back(pc);
        out.draws.push_back(!std::strcmp(s->name, "clrscr") || !std::strcmp(s->name, "bmp_draw_to_idle") ||
                            !std::strcmp(s->name, "bmp_fill") || !std::strcmp(s->name, "bmp_printf"));
    }
    return out;
}

uint64_t camera_call_cost(const CameraServiceCosts &c, const Host *h, int slot, uint32_t (*arg)(void *call, int i),
                          void *call)
{
    uint64_t cost = c.per_call[slot];
    if (c.per_char[slot] && h && h->module) {
        // bmp_printf(font, x, y, fmt, ...): the format's length, at most a line.
        std::string text;
        if (host_module_text(h, arg(call, 3), 256, &text))
            cost += (uint64_t)c.per_char[slot] * text.size();
    }
    return cost;
}

std::string camera_scene_name(int32_t state)
{
    auto it = demo_scene_names.find(state);
    return it != demo_scene_names.end() ? it->second : "state " + std::to_string(state);
}

int32_t camera_scene_of(const Host *h, ModAddr *addr, bool *looked)
{
    if (!h || !h->module)
        return 0;
    if (!*looked) {
        *looked = true;
        if (!loader_symbol_address(h->module, "demo_state", addr))
            *addr = 0;
    }
    if (!*addr)
        return 0;
    const uint8_t *b = h->module->mem.at(h->module->mem.user, *addr, 4);
    return b ? (int32_t)le32(b) : 0;
}

// ---- the counter --------------------------------------------------------

static void counter_bind(CameraCounter *c)
{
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
    if (s < 0 || (size_t)s >= c->costs.per_call.size())
        return;
    c->cur_host += camera_call_cost(c->costs, c->h, s, arg, call);
    if (c->costs.draws[s]) {
        c->scene = camera_scene_of(c->h, &c->scene_addr, &c->scene_looked);
        c->scene_taken = true;
    }
}

void camera_counter_attach(CameraCounter *c, LoaderOptions *opt)
{
    c->costs = camera_service_costs();
    opt->probe_user = c;
    opt->probe_block = counter_block;
    opt->probe_service = counter_service;
}

void camera_counter_reset(CameraCounter *c, const Host *h)
{
    CameraServiceCosts costs = std::move(c->costs);
    *c = CameraCounter();
    c->costs = std::move(costs);
    c->h = h;
}

CostFrame camera_counter_frame(CameraCounter *c, int n, int64_t t)
{
    if (!c->scene_taken)
        c->scene = camera_scene_of(c->h, &c->scene_addr, &c->scene_looked);
    CostFrame f;
    f.n = n;
    f.t = t;
    f.scene = c->scene;
    f.module = c->cur_module;
    f.helper = c->cur_helper;
    f.host = c->cur_host;
    c->cur_module = c->cur_helper = c->cur_host = 0;
    c->scene_taken = false;
    return f;
}
