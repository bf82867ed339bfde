// profile.cpp - `kvhost profile FILE.mo`: the camera build run headless in
// the emulator, with every frame's cost counted in instructions.
//
// Counting: the ARM loader's block hook reports each block of guest code
// before it runs, with its function and its instructions (block size / 4:
// the loader refuses Thumb code). A frame is the work between one present
// and the next, split into the module's own code, the run-time helpers and
// the host services; a service call is charged at the cost its line of
// host/services.def states (what the service would take on the camera in
// ARM code: per call, plus per character of its format where it has one),
// not by the host's own x86 time. The trampolines' own `bx lr` is not
// counted.
//
// Scenes: a frame belongs to the pass that drew it. The profile asks the
// core for the module's scene (its scenes record, kelvane.h) at each call
// of a service that draws (services.def says which) and keeps the last
// reading before the present, or reads it at the present when the frame
// made none: a pass may set the next scene's state before its own present,
// and start-up draws before the first scene's state is set. Scene names
// are the module's own; a module without the record shows one scene, 0.
//
// Callers: a service call is put down to the function of the last guest
// block before it (the block that ends in the call), so a host cost shows
// against the module code that asks for it, per scene.
//
// The budget, the camera's time and a call's charge are camera_cost.h's,
// shared with the window's overlay.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/font.h"
#include "core/services.h"
#include "core/trace.h"
#include "frontends/cli.h"
#include "frontends/camera_cost.h"
#include "frontends/commands.h"
#include "frontends/options_cli.h"
#include "frontends/run.h"
#include "loaders/arm.h"
#include "media/image.h"
#include "util/bytes.h"
#include "util/files.h"
#include "util/outfile.h"
#include "util/text.h"

namespace {

constexpr uint64_t BUDGET = CAMERA_BUDGET;

struct Frame {
    int n;
    int t;        // the clock at its present
    int64_t at;   // ms since the host started, at its present
    int32_t scene;
    uint64_t module, helper, host;
    uint64_t total() const { return module + helper + host; }
};

struct CallTally {
    uint64_t calls = 0, charged = 0;
};

struct Profile {
    Host *h = nullptr;
    ArmModule *arm = nullptr;
    std::vector<ArmFunction> functions;
    std::vector<uint8_t> kind;   // per function: ArmCodeKind
    std::vector<uint64_t> per_function;
    size_t services = 0;             // slots: the lines of services.def
    std::vector<uint64_t> calls;     // per service slot, whole run
    std::vector<uint64_t> charged;   // per service slot, whole run

    uint64_t cur[3] = {};    // this frame, by ArmCodeKind (host: trampolines, not counted)
    uint64_t cur_host = 0;   // this frame's charged service cost
    uint32_t caller = 0;     // function of the last block that was not a trampoline
    // This frame's service calls by caller, at caller * services + service,
    // with the slots it touched; folded into by_caller at the present.
    std::vector<CallTally> cur_calls;
    std::vector<uint32_t> cur_touched;
    std::map<std::pair<int32_t, uint32_t>, CallTally> by_caller;   // (scene, slot): whole scene
    bool scene_taken = false;
    int32_t scene = 0;
    std::vector<Frame> frames;
    bool tty = false;
};

void profile_bind(Profile *p)
{
    if (p->arm || !p->h || !p->h->module)
        return;
    p->arm = arm_module_of(p->h->module);
    if (!p->arm)
        return;
    p->functions = arm_functions(p->arm);
    for (const ArmFunction &f : p->functions)
        p->kind.push_back((uint8_t)f.kind);
    p->per_function.assign(p->functions.size(), 0);
}

// The module's scene now, through its scenes record; 0 without one.
int32_t read_scene(Profile *p) { return camera_scene_of(p->h); }

void probe_block(void *user, uint32_t fn, uint32_t n)
{
    Profile *p = (Profile *)user;
    if (fn >= p->kind.size()) {
        profile_bind(p);
        if (fn >= p->kind.size())
            return;
    }
    p->per_function[fn] += n;
    p->cur[p->kind[fn]] += n;
    if (p->kind[fn] != ARM_CODE_HOST)
        p->caller = fn;
}

void probe_service(void *user, int s, uint32_t (*arg)(void *call, int i), void *call)
{
    Profile *p = (Profile *)user;
    profile_bind(p);
    if (s < 0 || (size_t)s >= p->services)
        return;
    const HostService &svc = host_services[s];
    uint64_t c = camera_call_cost(p->h, s, arg, call);
    p->calls[s]++;
    p->charged[s] += c;
    p->cur_host += c;
    if (!p->functions.empty()) {
        size_t slot = (size_t)p->caller * p->services + (size_t)s;
        if (p->cur_calls.size() <= slot)
            p->cur_calls.resize(p->functions.size() * p->services);
        CallTally &t = p->cur_calls[slot];
        if (!t.calls)
            p->cur_touched.push_back((uint32_t)slot);
        t.calls++;
        t.charged += c;
    }
    if (svc.draws) {
        p->scene = read_scene(p);
        p->scene_taken = true;
    }
}

void edge_present(void *user, Host *h, int n)
{
    Profile *p = (Profile *)user;
    profile_bind(p);
    if (!p->scene_taken)
        p->scene = read_scene(p);
    p->frames.push_back({n, host_clock(h), (int64_t)h->elapsed, p->scene, p->cur[ARM_CODE_MODULE],
                         p->cur[ARM_CODE_HELPER], p->cur_host});
    p->cur[0] = p->cur[1] = p->cur[2] = 0;
    p->cur_host = 0;
    for (uint32_t slot : p->cur_touched) {
        CallTally &t = p->by_caller[{p->scene, slot}];
        t.calls += p->cur_calls[slot].calls;
        t.charged += p->cur_calls[slot].charged;
        p->cur_calls[slot] = CallTally();
    }
    p->cur_touched.clear();
    p->scene_taken = false;
    if (p->tty && n % 50 == 0)
        std::fprintf(stderr, "\rkvhost profile: frame %d, %.1f s of virtual time", n, h->elapsed / 1000.0);
}

// As the module names it, or its number.
std::string scene_name(const Host *h, int32_t s) { return camera_scene_name(h, s); }

struct CallerRow {
    const char *service;
    std::string caller;
    CallTally t;   // over the whole scene
};

struct SceneStats {
    int32_t scene;
    std::string name;   // as the module names it
    std::vector<uint64_t> totals;
    uint64_t module = 0, helper = 0, host = 0;
    const Frame *worst = nullptr;
    uint64_t median = 0, p95 = 0;
    std::vector<CallerRow> callers;   // most charged first
};

std::vector<SceneStats> scene_stats(const std::vector<Frame> &frames)
{
    std::vector<SceneStats> out;
    for (const Frame &f : frames) {
        auto it = std::find_if(out.begin(), out.end(), [&](const SceneStats &s) { return s.scene == f.scene; });
        if (it == out.end()) {
            out.push_back(SceneStats());
            out.back().scene = f.scene;
            it = out.end() - 1;
        }
        it->totals.push_back(f.total());
        it->module += f.module;
        it->helper += f.helper;
        it->host += f.host;
        if (!it->worst || f.total() > it->worst->total())
            it->worst = &f;
    }
    for (SceneStats &s : out) {
        std::vector<uint64_t> v = s.totals;
        std::sort(v.begin(), v.end());
        s.median = v[(v.size() - 1) / 2];
        // Nearest rank: the smallest value at or above 95 % of the frames.
        size_t rank = (v.size() * 95 + 99) / 100;
        s.p95 = v[rank ? rank - 1 : 0];
    }
    return out;
}

// Each scene's service calls by caller, most charged first.
void scene_callers(const Profile &p, std::vector<SceneStats> *scenes)
{
    for (const auto &[key, t] : p.by_caller) {
        const int32_t scene = key.first;
        auto it = std::find_if(scenes->begin(), scenes->end(), [&](const SceneStats &s) { return s.scene == scene; });
        if (it == scenes->end())
            continue;
        size_t fn = key.second / p.services, s = key.second % p.services;
        it->callers.push_back({host_services[s].name, text_source_name(p.functions[fn].name), t});
    }
    for (SceneStats &s : *scenes)
        std::stable_sort(s.callers.begin(), s.callers.end(),
                         [](const CallerRow &a, const CallerRow &b) { return a.t.charged > b.t.charged; });
}

double share(uint64_t part, uint64_t whole) { return whole ? (double)part / (double)whole : 0.0; }

std::string mega(uint64_t v) { return format("%.2f M", (double)v / 1e6); }

void print_tables(const Profile &p, const std::vector<SceneStats> &scenes, int top)
{
    std::printf("\nper frame, by scene (instructions; host calls charged at the cost table; "
                "camera ms at 100 MHz, 1.5 cycles an instruction; budget %s = %.0f ms)\n",
                mega(BUDGET).c_str(), camera_ms(BUDGET));
    std::printf("  %-11s %6s %9s %9s %9s %6s %9s %8s %6s %6s %9s\n", "scene", "frames", "median", "p95", "worst",
                "frame", "at ms", "helpers", "host", "over", "est. ms");
    for (const SceneStats &s : scenes) {
        uint64_t all = s.module + s.helper + s.host;
        size_t over = (size_t)std::count_if(s.totals.begin(), s.totals.end(), [](uint64_t v) { return v > BUDGET; });
        std::printf("  %-11s %6zu %9s %9s %9s %6d %9d %7.1f%% %5.1f%% %6zu %4.1f/%4.1f\n", s.name.c_str(),
                    s.totals.size(), mega(s.median).c_str(), mega(s.p95).c_str(), mega(s.worst->total()).c_str(),
                    s.worst->n, s.worst->t, 100 * share(s.helper, all), 100 * share(s.host, all), over,
                    camera_ms((double)s.median), camera_ms((double)s.worst->total()));
    }
    std::printf("  (est. ms: median/worst; helpers and host: shares of the scene's instructions; over: frames "
                "above the budget)\n");

    // Rows of less than 1,000 instructions a frame are left out: start-up
    // calls, clock reads and the like.
    std::printf("\nhost calls by caller (per frame of each scene, mean: calls and charged instructions)\n");
    std::printf("  %-11s %-24s %-28s %10s %12s\n", "scene", "service", "caller", "calls", "instructions");
    for (const SceneStats &s : scenes) {
        double frames = (double)s.totals.size();
        for (const CallerRow &c : s.callers)
            if ((double)c.t.charged / frames >= 1000.0)
                std::printf("  %-11s %-24s %-28s %10.1f %12.0f\n", s.name.c_str(), c.service, c.caller.c_str(),
                            (double)c.t.calls / frames, (double)c.t.charged / frames);
    }

    uint64_t code = 0;
    for (uint64_t v : p.per_function)
        code += v;
    std::vector<size_t> order;
    for (size_t i = 0; i < p.per_function.size(); i++)
        if (p.per_function[i] && p.kind[i] != ARM_CODE_HOST)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p.per_function[a] > p.per_function[b]; });
    std::printf("\nhottest functions (whole run, guest code only)\n");
    for (size_t k = 0; k < order.size() && (int)k < top; k++) {
        size_t i = order[k];
        std::printf("  %-32s %-7s %14" PRIu64 " %6.2f%%\n", text_source_name(p.functions[i].name).c_str(),
                    p.kind[i] == ARM_CODE_HELPER ? "helper" : "module", p.per_function[i],
                    100 * share(p.per_function[i], code));
    }

    std::printf("\nhost services (whole run: calls, charged instructions, cost per call)\n");
    for (size_t s = 0; s < p.calls.size(); s++)
        if (p.calls[s])
            std::printf("  %-24s %10" PRIu64 " %16" PRIu64 "   %u%s\n", host_services[s].name, p.calls[s], p.charged[s],
                        host_services[s].per_call,
                        host_services[s].per_char ? format(" + %u a character", host_services[s].per_char).c_str()
                                                  : "");
}

// Into `out`, begun before the run; committed only when whole.
bool write_json(OutFile *out, const std::vector<SceneStats> &scenes, std::string *err)
{
    std::string s = "[\n";
    for (size_t i = 0; i < scenes.size(); i++) {
        const SceneStats &c = scenes[i];
        uint64_t all = c.module + c.helper + c.host;
        std::string name, callers;
        trace_json_string(&name, c.name.c_str());
        for (const CallerRow &r : c.callers) {
            std::string service, caller;
            trace_json_string(&service, r.service);
            trace_json_string(&caller, r.caller.c_str());
            callers += format("%s{\"service\":%s,\"caller\":%s,\"calls\":%" PRIu64 ",\"instructions\":%" PRIu64 "}",
                              callers.empty() ? "" : ",", service.c_str(), caller.c_str(), r.t.calls, r.t.charged);
        }
        s += format("  {\"scene\":%s,\"state\":%d,\"frames\":%zu,\"median_instructions\":%" PRIu64
                    ",\"p95_instructions\":%" PRIu64 ",\"worst_instructions\":%" PRIu64
                    ",\"worst_frame\":%d,\"worst_time_ms\":%d,\"module_share\":%.4f,\"helper_share\":%.4f"
                    ",\"host_share\":%.4f,\"median_ms\":%.2f,\"worst_ms\":%.2f,\"host_instructions\":%" PRIu64
                    ",\"host_calls\":[%s]}%s\n",
                    name.c_str(), c.scene, c.totals.size(), c.median, c.p95, c.worst->total(), c.worst->n, c.worst->t,
                    share(c.module, all), share(c.helper, all), share(c.host, all), camera_ms((double)c.median),
                    camera_ms((double)c.worst->total()), c.host, callers.c_str(), i + 1 < scenes.size() ? "," : "");
    }
    s += "]\n";
    if (!file_write_all(out->temp, s.data(), s.size(), err)) {
        *err = "--json: " + out_user_text(*out, *err);
        out_abandon(out);
        return false;
    }
    return out_commit(out, err);
}

// ---- the plot -------------------------------------------------------------

struct Rgb {
    uint8_t r, g, b;
};
void plot_rect(RgbImage *im, int x0, int y0, int x1, int y1, Rgb c)
{
    for (int y = std::max(0, y0); y < std::min(im->h, y1); y++)
        for (int x = std::max(0, x0); x < std::min(im->w, x1); x++) {
            uint8_t *p = &im->rgb[((size_t)y * im->w + x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
}

// Text through the host font, drawn into a scratch bitmap and copied.
void plot_text(RgbImage *im, int x, int y, const std::string &text, Rgb c)
{
    static std::vector<uint8_t> scratch(HOST_BITMAP_BYTES);
    std::fill(scratch.begin(), scratch.end(), 0);
    int w = font_draw(scratch.data(), 0, 0, text.c_str(), 1, 0);
    for (int yy = 0; yy < FONT_HEIGHT; yy++)
        for (int xx = 0; xx < w && xx < BMP_PITCH; xx++)
            if (scratch[(size_t)yy * BMP_PITCH + xx] == 1)
                plot_rect(im, x + xx, y + yy, x + xx + 1, y + yy + 1, c);
}

// Into `out`, begun before the run; committed only when whole. Time runs
// along the x axis in seconds (each frame as wide as it lasted), each
// frame's instructions stacked as module, helpers and host; the scenes
// named in bands along the top, the budget a red line.
bool write_plot(OutFile *out, const std::vector<Frame> &frames, const std::vector<SceneStats> &scenes, std::string *err)
{
    const int left = 70, right = 20, top = 80, bottom = 50, plot_h = 420;
    const Rgb module_c = {86, 180, 233}, helper_c = {230, 159, 0}, host_c = {0, 158, 115};
    int64_t t0 = frames.front().at, t1 = std::max(frames.back().at + 1, t0 + 1);
    // A pixel for each 33 ms of the run, within bounds.
    int plot_w = (int)std::max<int64_t>(600, std::min<int64_t>(3400, (t1 - t0) / 33));
    RgbImage im;
    im.w = left + plot_w + right;
    im.h = top + plot_h + bottom;
    im.rgb.assign((size_t)im.w * im.h * 3, 24);
    uint64_t worst = CAMERA_BUDGET;
    for (const Frame &f : frames)
        worst = std::max(worst, f.total());
    double ymax = (double)worst * 1.1;
    auto y_of = [&](double v) { return top + plot_h - (int)(v / ymax * plot_h); };
    auto x_of = [&](int64_t t) { return left + (int)((double)(t - t0) * plot_w / (double)(t1 - t0)); };
    // Grid every million instructions, labelled.
    for (uint64_t g = 1000000; g < ymax; g += 1000000) {
        plot_rect(&im, left, y_of((double)g), left + plot_w, y_of((double)g) + 1, {60, 60, 60});
        plot_text(&im, 4, y_of((double)g) - 12, format("%uM", (unsigned)(g / 1000000)), {160, 160, 160});
    }
    // Seconds: a tick every second, labelled every 10.
    for (int64_t s = (t0 + 999) / 1000; s * 1000 <= t1; s++) {
        int x = x_of(s * 1000);
        bool ten = s % 10 == 0;
        plot_rect(&im, x, top + plot_h, x + 1, top + plot_h + (ten ? 8 : 4), {200, 200, 200});
        if (ten) {
            plot_rect(&im, x, top, x + 1, top + plot_h, {48, 48, 48});
            std::string label = format("%lld", (long long)s);
            plot_text(&im, x - (int)label.size() * FONT_WIDTH / 2, top + plot_h + 10, label, {200, 200, 200});
        }
    }
    // Each frame from its present to the next, stacked.
    for (size_t i = 0; i < frames.size(); i++) {
        const Frame &f = frames[i];
        int x0 = x_of(f.at), x1 = i + 1 < frames.size() ? x_of(frames[i + 1].at) : left + plot_w;
        if (x1 <= x0)
            x1 = x0 + 1;
        int y = top + plot_h;
        for (auto [v, c] : {std::pair<uint64_t, Rgb>{f.module, module_c}, {f.helper, helper_c}, {f.host, host_c}}) {
            int h = top + plot_h - y_of((double)v);
            plot_rect(&im, x0, y - h, x1, y, c);
            y -= h;
        }
    }
    // Scenes: a band for each stretch of frames of one scene, named where
    // the name fits.
    size_t band = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j < frames.size() && frames[j].scene == frames[i].scene)
            j++;
        int x0 = x_of(frames[i].at), x1 = j < frames.size() ? x_of(frames[j].at) : left + plot_w;
        Rgb shade = band++ % 2 ? Rgb{70, 70, 90} : Rgb{50, 50, 66};
        plot_rect(&im, x0, top - 30, std::max(x1, x0 + 1), top - 4, shade);
        std::string name;
        for (const SceneStats &st : scenes)
            if (st.scene == frames[i].scene)
                name = st.name;
        if ((int)name.size() * FONT_WIDTH + 6 <= x1 - x0)
            plot_text(&im, x0 + 3, top - 29, name, {230, 230, 230});
        i = j;
    }
    // The budget: 2.2 M instructions, 33 ms on the model.
    plot_rect(&im, left, y_of((double)CAMERA_BUDGET) - 1, left + plot_w, y_of((double)CAMERA_BUDGET) + 1,
              {255, 40, 40});
    plot_text(&im, left + 4, y_of((double)CAMERA_BUDGET) - 26, "budget 2.2M = 33 ms", {255, 90, 90});
    plot_rect(&im, left - 1, top, left, top + plot_h, {200, 200, 200});
    plot_rect(&im, left, top + plot_h, left + plot_w, top + plot_h + 1, {200, 200, 200});
    plot_text(&im, left, top + plot_h + 26, "seconds since the host started; instructions per frame", {200, 200, 200});
    // Legend.
    int lx = left;
    for (auto [name, c] :
         {std::pair<const char *, Rgb>{"module", module_c}, {"helpers", helper_c}, {"host calls", host_c}}) {
        plot_rect(&im, lx, 16, lx + 14, 30, c);
        plot_text(&im, lx + 18, 10, name, {220, 220, 220});
        lx += 18 + (int)std::strlen(name) * FONT_WIDTH + 16;
    }
    if (!image_write_png(out->temp, im, err)) {
        *err = "--plot: " + out_user_text(*out, *err);
        out_abandon(out);
        return false;
    }
    return out_commit(out, err);
}

// ---- options ----------------------------------------------------------------

struct ProfileOptions {
    RunOptions run;
    std::string json, plot;
    int64_t top = 15;
    bool cross_check = false;
};

// The tables and the files, once the run is over (ok: it ran to its end).
int profile_finish(Profile *pp, const ProfileOptions *o, OutFile *json, OutFile *plot, bool ok)
{
    if (!ok)
        return 1;
    Profile &p = *pp;
    if (p.tty)
        std::fprintf(stderr, "\r\033[K");
    if (!p.arm)
        return run_fail("the module ran no code to count");
    uint64_t total = arm_instructions(p.arm);
    std::printf("  instructions   %" PRIu64 " (guest code, by blocks)\n", total);
    if (o->cross_check) {
        uint64_t each = arm_instructions_each(p.arm);
        std::printf("  cross-check    %" PRIu64 " (a hook on every instruction)\n", each);
        if (each != total)
            return run_fail(
                format("the block count %" PRIu64 " differs from the instruction count %" PRIu64, total, each));
    }
    if (p.frames.empty())
        return run_fail("the module presented no frame");
    std::vector<SceneStats> scenes = scene_stats(p.frames);
    for (SceneStats &s : scenes)
        s.name = scene_name(p.h, s.scene);
    scene_callers(p, &scenes);
    print_tables(p, scenes, (int)o->top);
    std::string err;
    if (!o->json.empty()) {
        if (!write_json(json, scenes, &err))
            return run_fail(err);
        std::printf("\n  json           %s (%zu scenes)\n", o->json.c_str(), scenes.size());
    }
    if (!o->plot.empty()) {
        if (!write_plot(plot, p.frames, scenes, &err))
            return run_fail(err);
        std::printf("  plot           %s (%zu frames)\n", o->plot.c_str(), p.frames.size());
    }
    return 0;
}

}   // namespace

int profile_main(int argc, char **argv)
{
    CLI::App app{"Runs a camera module headless in the ARM emulator and counts what every frame costs in "
                 "instructions: the module's code, the run-time helpers, and each host service at a stated "
                 "per-call cost; prints it per scene with the camera's time (100 MHz, 1.5 cycles an "
                 "instruction: 2.2 M instructions = 33 ms).",
                 "kvhost profile"};
    cli_setup(app);
    RunArgs a;
    app.add_option("MODULE", a.module, "the camera module (.mo)")->type_name("")->required();
    options_add(app, FRONT_PROFILE, &a);
    if (int rc = cli_parse(app, argc, argv); rc != CLI_GO_ON)
        return rc;
    std::string err;
    if (!options_check(a, FRONT_PROFILE, &err))
        return cli_usage_error(app, err);
    ProfileOptions o;
    o.run = options_run(a);
    o.run.program = "kvhost profile";
    o.json = a.json;
    o.plot = a.plot;
    o.top = a.top;
    o.cross_check = a.cross_check;
    const RunOptions &ro = o.run;
    if (loader_for_file(ro.module, &err) != &arm_loader)
        return cli_fail(app, err.empty() ? "'" + ro.module +
                                               "' is not a camera module (an ARM relocatable object): "
                                               "only emulated code can be counted"
                                         : err);

    Profile p;
    p.tty = isatty(2);
    while (host_services[p.services].name)
        p.services++;
    p.calls.assign(p.services, 0);
    p.charged.assign(p.services, 0);
    o.run.loader.probe_user = &p;
    o.run.loader.probe_block = probe_block;
    o.run.loader.probe_service = probe_service;
    o.run.loader.count_each_instruction = o.cross_check;

    struct Edge {
        Profile *p;
        ProfileOptions *o;
        OutFile json, plot;   // begun before the run, so a bad path is told at once
    } e{&p, &o, {}, {}};
    RunEdge edge;
    edge.user = &e;
    edge.mode = "profile";
    edge.outputs = {{"--json", o.json}, {"--plot", o.plot}};
    edge.start = [](void *user, Host *h, std::string *err) {
        Edge *e = (Edge *)user;
        e->p->h = h;
        if (!e->o->json.empty() && !out_begin(&e->json, "--json", e->o->json, false, err))
            return false;
        if (!e->o->plot.empty() && !out_begin(&e->plot, "--plot", e->o->plot, false, err)) {
            out_abandon(&e->json);
            return false;
        }
        return true;
    };
    edge.present = [](void *user, Host *h, int n) { edge_present(((Edge *)user)->p, h, n); };
    edge.finish = [](void *user, Host *, bool ok) {
        Edge *e = (Edge *)user;
        int rc = profile_finish(e->p, e->o, &e->json, &e->plot, ok);
        out_abandon(&e->json);   // no-ops once committed
        out_abandon(&e->plot);
        return rc;
    };
    return run_session(o.run, &edge);
}
