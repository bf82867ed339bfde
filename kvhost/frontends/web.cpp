// web.cpp - the web edge: the run layer in a browser page, or under node,
// with the module linked into the same WebAssembly program.
//
// Only the edges are the page's: the canvas, the audio, the keys, the real
// time and the card files (put into the in-memory file system before main
// runs). Everything a frame or a note is made of is the host core's, so a
// run on the virtual clock traces exactly what `kvhost run --headless`
// traces with the same options.
//
// Pacing happens inside the module's own loop: the advance hook, called
// whenever virtual time moves, sleeps (emscripten_sleep, which Asyncify
// turns into a return to the browser and a resumption later) until the
// page's real time has caught up with the virtual time. The module's frame
// loop stays as it is.
//
// Key presses reach the host as button times, never as calls of their own:
// a press seen while time runs from `from` to `to` is at virtual time v in
// (from, to], which the core acts on at the end of that advance, exactly as
// it would for --shutdown-at v; the half-shutter is held while its key is
// down (and at least until the module's next look), as the window player
// holds it.
//
// The page's side of the edge is Module.kvEdge (page.js, node.js): show,
// tone, poll, scale and done, each optional; a missing one is not called.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <emscripten.h>

#include "core/host.h"
#include "core/palette.h"
#include "frontends/options.h"
#include "frontends/run.h"
#include "kelvane.h"
#include "loaders/native.h"

// The module's record, linked in: KV_WEB_MODULE_INFO names it.
#ifndef KV_WEB_MODULE_INFO
#error "define KV_WEB_MODULE_INFO as the linked module's info record, e.g. __module_info_demo"
#endif
extern "C" struct module_info KV_WEB_MODULE_INFO;

// ---- the page's side -----------------------------------------------------

// The visible window as RGBA, 720 x 480, at `t` ms after the start.
EM_JS(void, page_show, (const uint8_t *rgba, double t, int presents, int paused), {
    var e = Module["kvEdge"];
    if (e && e.show)
        e.show(HEAPU8.subarray(rgba, rgba + 720 * 480 * 4), t, presents, paused);
});

// A tone starting at real time `at` (ms on the page's clock).
EM_JS(void, page_tone, (double at, int ms, int hz), {
    var e = Module["kvEdge"];
    if (e && e.tone)
        e.tone(at, ms, hz);
});

// The next key event (WEB_KEY_*), or 0 when there is none.
EM_JS(int, page_poll, (void), {
    var e = Module["kvEdge"];
    return e && e.poll ? e.poll() : 0;
});

// The canvas's whole factor, once the options are checked (0: fit).
EM_JS(void, page_scale, (int n), {
    var e = Module["kvEdge"];
    if (e && e.scale)
        e.scale(n);
});

EM_JS(void, page_done, (int rc), {
    var e = Module["kvEdge"];
    if (e && e.done)
        e.done(rc);
});

// Key events as page.js sends them.
enum { WEB_KEY_HALF_DOWN = 1, WEB_KEY_HALF_UP = 2, WEB_KEY_QUIT = 3, WEB_KEY_PAUSE = 4, WEB_KEY_STEP = 5 };

// ---- options -------------------------------------------------------------

// The page's options are the web rows of the one option table
// (frontends/options.h): the page hands over each query parameter as
// "--name=value", so an unknown or out-of-range one is refused here, in
// the command line's words. --from and --pause-at are ms after the
// selection, as the window and the recording take them.
struct WebOptions {
    RunOptions run;
    bool virtual_time = false;   // --virtual: no pacing at all
    int64_t from = 0;            // --from: fast and undrawn up to this ms after selection
    int64_t pause_at = -1;       // --pause-at: pause at this ms after selection (-1: never)
    int scale = 0;               // --scale: the canvas's whole factor (0: the largest that fits)
};

// Returns 0, or 2 after a message on stderr.
static int web_parse(int argc, char **argv, WebOptions *o)
{
    RunArgs a;
    std::string err;
    if (!options_parse(std::vector<std::string>(argv + 1, argv + argc), FRONT_WEB, &a, &err) ||
        !options_check(a, FRONT_WEB, &err)) {
        std::fprintf(stderr, "kvhost web: %s\n", err.c_str());
        return 2;
    }
    o->run = options_run(a);
    o->run.program = "kvhost web";
    o->virtual_time = a.virtual_time;
    o->from = a.from;
    o->pause_at = a.pause_at;
    o->scale = (int)a.scale;
    return 0;
}

// ---- the edge ------------------------------------------------------------

struct Web {
    WebOptions opt;
    uint32_t lut[256];            // palette index -> RGBA as bytes r, g, b, 255
    std::vector<uint32_t> rgba;   // the visible window
    int shown = -1;               // present number on the canvas
    size_t tones_sent = 0;        // beeper tones handed to the page (or dropped)

    // Real time (ms on the page's clock) of virtual elapsed 0, once pacing
    // has begun.
    bool origin_set = false;
    double origin = 0;
    double last_yield = 0;

    bool paused = false;
    bool pause_at_done = false;
    bool step = false;        // run to the next present, then pause again
    uint64_t pause_pos = 0;   // elapsed ms the paused picture stands for

    uint64_t sel = 0;        // elapsed at the selection
    int advances = 0;        // advance hooks so far
    int half_down_at = -1;   // the advance in which the key went down
    bool half_release_next = false;
};

static int64_t web_clock64(const Host *h, uint64_t elapsed) { return (int64_t)h->cfg.clock_start + (int64_t)elapsed; }

static void web_show(Web *w, Host *h, uint64_t at, bool force)
{
    if (!force && w->shown == h->presents)
        return;
    w->shown = h->presents;
    const uint8_t *src = h->displayed + BMP_VISIBLE_Y * BMP_PITCH + BMP_VISIBLE_X;
    uint32_t *dst = w->rgba.data();
    for (int y = 0; y < BMP_VISIBLE_HEIGHT; y++, src += BMP_PITCH)
        for (int x = 0; x < BMP_VISIBLE_WIDTH; x++)
            *dst++ = w->lut[src[x]];
    page_show((const uint8_t *)w->rgba.data(), (double)at, h->presents, w->paused);
}

// Where the run stands now (elapsed ms) while time runs from `from` to
// `to`: at the paused picture, or where the real clock is, within [from, to).
static uint64_t web_now_pos(const Web *w, uint64_t from, uint64_t to)
{
    if (w->paused)
        return w->pause_pos;
    if (!w->origin_set)
        return from;
    double now = emscripten_get_now() - w->origin;
    uint64_t pos = now <= (double)from ? from : (uint64_t)now;
    return pos >= to ? to - 1 : pos;
}

// A key press seen now, as a button time: within (from, to], so that the
// core acts on it at the end of this advance.
static uint64_t web_press_pos(const Web *w, uint64_t from, uint64_t to)
{
    uint64_t pos = web_now_pos(w, from, to);
    return pos <= from ? from + 1 : pos > to ? to : pos;
}

static void web_resume(Web *w)
{
    w->paused = false;
    if (w->origin_set)
        w->origin = emscripten_get_now() - (double)w->pause_pos;
}

static void web_keys(Web *w, Host *h, uint64_t from, uint64_t to)
{
    for (int k; (k = page_poll()) != 0;) {
        int64_t v = web_clock64(h, web_press_pos(w, from, to));
        switch (k) {
        case WEB_KEY_HALF_DOWN:
            host_hold_halfshutter(h, true);
            w->half_down_at = w->advances;
            w->half_release_next = false;
            break;
        case WEB_KEY_HALF_UP:
            // The module looks once a pass: a tap within one advance is
            // still held until its next look.
            if (w->half_down_at == w->advances)
                w->half_release_next = true;
            else
                host_hold_halfshutter(h, false);
            break;
        case WEB_KEY_QUIT:
            host_request_shutdown_at(h, v);
            // The module must run to see the request.
            if (w->paused)
                web_resume(w);
            w->step = false;
            break;
        case WEB_KEY_PAUSE:
            if (w->paused) {
                web_resume(w);
            } else {
                w->pause_pos = web_now_pos(w, from, to);
                w->paused = true;
            }
            break;
        case WEB_KEY_STEP:
            if (w->paused)
                w->step = true;
            break;
        default: break;
        }
    }
}

// Tones the module asked for since the last look, on the page's clock.
// Without pacing there is no clock to put them on: they are dropped.
static void web_tones(Web *w, Host *h, bool audible)
{
    const std::vector<BeeperTone> &t = h->beeper.tones;
    for (; w->tones_sent < t.size(); w->tones_sent++)
        if (audible)
            page_tone(w->origin + (double)t[w->tones_sent].start_ms, t[w->tones_sent].ms, t[w->tones_sent].hz);
}

// Gives the page a moment (its keys, its painting) during a run that is
// not paced, every 100 ms of real time.
static void web_yield(Web *w, Host *h, uint64_t from, uint64_t to)
{
    double now = emscripten_get_now();
    if (now - w->last_yield < 100)
        return;
    w->last_yield = now;
    emscripten_sleep(0);
    web_keys(w, h, from, to);
}

// Paused: shows the picture and waits for a key that resumes, steps or quits.
static void web_wait_paused(Web *w, Host *h, uint64_t from, uint64_t to)
{
    web_show(w, h, w->pause_pos, true);
    while (w->paused && !w->step) {
        emscripten_sleep(30);
        web_keys(w, h, from, to);
    }
    web_show(w, h, w->pause_pos, true);
}

static void web_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Web *w = (Web *)user;
    w->advances++;
    if (w->half_release_next) {
        host_hold_halfshutter(h, false);
        w->half_release_next = false;
    }
    web_keys(w, h, from, to);
    // Up to --from after the selection the clock runs fast and nothing is
    // shown or heard.
    if (to <= w->sel + (uint64_t)w->opt.from) {
        web_tones(w, h, false);
        web_yield(w, h, from, to);
        return;
    }
    if (!w->pause_at_done && w->opt.pause_at >= 0) {
        uint64_t pause = w->sel + (uint64_t)w->opt.pause_at;
        if (pause >= from && pause < to) {
            w->pause_at_done = true;
            w->paused = true;
            w->pause_pos = pause;
        }
    }
    bool paced = !w->opt.virtual_time;
    if (paced && !w->origin_set) {
        w->origin_set = true;
        w->origin = emscripten_get_now() - (double)from;
    }
    web_tones(w, h, paced);
    if (w->paused) {
        web_wait_paused(w, h, from, to);
        if (w->step)
            return;   // a step takes no real time
    }
    if (!paced) {
        // Unpaced, the page still shows where the run is at each yield.
        if (emscripten_get_now() - w->last_yield >= 100)
            web_show(w, h, from, false);
        web_yield(w, h, from, to);
        return;
    }
    web_show(w, h, from, false);
    for (;;) {
        double now = emscripten_get_now(), due = w->origin + (double)to;
        if (now >= due) {
            // Far behind (a hidden tab gets few timers): carry on from here
            // rather than race to catch up.
            if (now - due > 250)
                w->origin = now - (double)to;
            break;
        }
        emscripten_sleep((unsigned)std::ceil(due - now < 50 ? due - now : 50));
        web_keys(w, h, from, to);
        if (w->paused) {
            web_wait_paused(w, h, from, to);
            if (w->step)
                return;
        }
    }
}

static void web_present(void *user, Host *h, int)
{
    Web *w = (Web *)user;
    if (w->step) {
        w->step = false;
        w->pause_pos = h->elapsed;
    }
}

static void web_selected(void *user, Host *h)
{
    Web *w = (Web *)user;
    w->sel = h->elapsed;
    w->pause_at_done = false;
    // A repeated selection starts from a fresh host: its clock and its
    // beeper begin again, so the page's clock and tones must too.
    w->origin_set = false;
    w->tones_sent = h->beeper.tones.size();
}

static void web_returned(void *user, Host *h)
{
    Web *w = (Web *)user;
    web_tones(w, h, !w->opt.virtual_time && w->origin_set);
    web_show(w, h, h->elapsed, true);
}

// This program's loaders: none. Its one module is linked in and reaches
// the run layer as RunOptions.linked, so no module file is ever loaded.
const ModuleLoader *loader_for_file(const std::string &path, std::string *err)
{
    *err = "module '" + path + "': the web host loads no module files; its module is linked in";
    return nullptr;
}

// The linked module's routines, as the loader would call them.
static unsigned linked_init(void *) { return KV_WEB_MODULE_INFO.init(); }
static unsigned linked_deinit(void *) { return KV_WEB_MODULE_INFO.deinit(); }

int main(int argc, char **argv)
{
    Web *w = new Web();
    int rc = web_parse(argc, argv, &w->opt);
    if (rc) {
        page_done(rc);
        return rc;
    }
    page_scale(w->opt.scale);
    for (int i = 0; i < 256; i++)
        w->lut[i] =
            (uint32_t)kv_palette[i].r | (uint32_t)kv_palette[i].g << 8 | (uint32_t)kv_palette[i].b << 16 | 0xff000000u;
    w->rgba.assign((size_t)BMP_VISIBLE_WIDTH * BMP_VISIBLE_HEIGHT, w->lut[0]);

    HostModule m = native_process_module();
    m.path = std::string(KV_WEB_MODULE_INFO.name) + " (linked)";
    m.name = KV_WEB_MODULE_INFO.name;
    m.init = linked_init;
    m.deinit = linked_deinit;
    w->opt.run.linked = &m;

    RunEdge edge;
    edge.user = w;
    edge.mode = w->opt.virtual_time ? "web, virtual time" : "web, real time";
    edge.present = web_present;
    edge.advance = web_advance;
    edge.selected = web_selected;
    edge.returned = web_returned;
    rc = run_session(w->opt.run, &edge);
    std::fflush(stdout);
    page_done(rc);
    delete w;
    return rc;
}
