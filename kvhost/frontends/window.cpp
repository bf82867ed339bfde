// window.cpp - `kvhost run` with a display: the run in a window, in real
// time, with sound and keys.
//
// Real time is the virtual clock paced, not a second clock. The host keeps
// the contract's virtual clock exactly as a headless run does; this edge
// only waits, in the advance callback, until the wall clock has caught up
// with the virtual time about to be reached, pumping events meanwhile. So
// the module sees one ordinary run, and the trace of a window run equals
// the headless trace of the same options. Pausing (P) stops the waiting
// from ending: the host clock stands still, events are pumped and the
// window redrawn; '.' lets the run go on to its next present. A run that
// falls behind (a slow machine, an emulated module) is not hurried to
// catch up: pacing starts again from where it is.
//
// Sound: the beeper is rendered by range into SDL's audio queue. In the
// advance callback from `from` to `to`, the samples up to `to` are final
// (no module code runs before time reaches `to`, so no tone can start
// earlier), and they are queued before the wait. The queue starts with a
// lead of silence, so the device is never starved by the time the module
// takes between advances; the samples themselves are exactly the WAV's,
// the same square wave. Pausing, muting and a starved queue are silence.
//
// Keys: Space or H held is the half-shutter (Host.halfshutter_held);
// Escape or the close button asks for shutdown; P pauses and resumes; '.'
// while paused lets one frame through; F8 saves the visible window as an
// indexed PNG named by the time since selection, never over another file;
// F11 toggles fullscreen; M mutes; C toggles the camera-cost overlay
// (window_overlay.h; on from the start with --hud); Backspace goes back to
// the start of the scene on screen. The title shows the time since the
// selection (MM:SS.mmm) and the frames drawn a second.
//
// Restarts: the module owns its loop and cannot be rewound, so going to a
// moment means running a module from its start to it. A restart (a reload
// after --watch rebuilt the module, or Backspace) asks the running module
// to shut down, lets it return unpaced and undrawn, drops that run
// (RunEdge.abandoned: no summary, no outputs), and runs the module file
// again in a new session whose --from is the moment, paused if the window
// was. The window, its picture and the sound device stay; while the new
// run catches up the window shows the last picture with a progress bar.
// So a window run's trace is always that of its last module from its
// start, as a headless run of it gives. With --watch the module runs from
// a private copy, so a build that rewrites the file never touches the code
// that runs.
//
// Before --from the run goes as fast as it can: no waiting, no drawing, no
// sound (events are still read, so Escape works); from there it is real
// time. The window shows the visible 720 x 480 window of the displayed
// buffer through the palette, scaled by a whole factor with square pixels.
//
// --script FILE (for tests; not in the help) feeds timed events through
// the same handling as the keyboard. One event a line, '#' starts a comment:
//   @MS ACTION   once the run reaches MS ms after the selection (virtual)
//   +MS ACTION   MS ms of wall time after the line before was done
//   reloaded ACTION   once a reload has put the new module's picture up
//                     since the line before (--watch)
//   failed ACTION     once a build has failed (or a module stopped on a
//                     fault, --watch) since the line before
// with ACTION one of: down KEY, up KEY, key KEY (down, then up), close
// (the window's close button), shot FILE (the window's pixels as they are
// on screen, overlay included, as an RGB PNG). KEY: space, h, escape, p,
// period, f8, f11, m, c, backspace.
// An @ line is done in the advance that passes its time, so `shot` there
// takes the frame on screen at that time, as the contact sheet does.
#include <SDL2/SDL.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/palette.h"
#include "frontends/camera_cost.h"
#include "frontends/edges.h"
#include "frontends/window_overlay.h"
#include "frontends/window_watch.h"
#include "loaders/arm.h"
#include "kelvane.h"
#include "media/image.h"
#include "media/indexed_png.h"
#include "util/files.h"
#include "util/outfile.h"
#include "util/text.h"

namespace {

constexpr int W = BMP_VISIBLE_WIDTH, H = BMP_VISIBLE_HEIGHT;
constexpr int LEAD_MS = 60;          // silence queued ahead of the first sample
constexpr int BEHIND_MS = 250;       // later than this, pacing starts again from now
constexpr int PUMP_MS = 5;           // longest wait between two looks at the events
constexpr int CATCH_DRAW_MS = 200;   // the catching-up bar is redrawn this often (each redraw
                                     // costs the run a few ms of the software renderer)
// A module asked to shut down for a restart that is still running this
// much virtual time later ignores the request; it cannot be replaced.
constexpr uint64_t ABANDON_MS = 10000;

typedef std::chrono::steady_clock Clock;

enum ScriptWhen { SCRIPT_AT, SCRIPT_AFTER, SCRIPT_RELOADED, SCRIPT_FAILED };

struct ScriptLine {
    ScriptWhen when;
    int64_t ms;
    std::string action, arg;
};

struct Window {
    WindowOptions o;
    SDL_Window *win = nullptr;
    SDL_Renderer *ren = nullptr;
    SDL_Texture *tex = nullptr;
    int scale = 1;
    std::string renderer;   // SDL's name for it, for the summary
    bool video_up = false;
    SDL_AudioDeviceID audio = 0;
    bool muted = false;

    uint32_t pal[256];
    std::vector<uint32_t> argb;

    bool selected = false;
    uint64_t sel = 0;        // host elapsed at the selection
    bool live = false;       // past --from: paced, drawn and heard
    bool shown = false;      // live at some time in the run
    bool quitting = false;   // shutdown asked for from here: no more waiting
    uint64_t reaching = 0;   // the virtual time the advance under way reaches
    bool paused = false, step = false;
    uint64_t v0 = 0;          // pacing: virtual time v0 ...
    Clock::time_point w0;     // ... is due at wall time w0
    int64_t sound_done = 0;   // next sample to queue (from the beeper's origin)
    std::vector<int16_t> chunk;

    std::vector<ScriptLine> script;
    size_t script_at = 0;
    Clock::time_point script_last;
    int script_reloads = 0, script_failures = 0;   // the counts when the line before was done

    RunEdge *edge = nullptr;   // this session's
    uint64_t at_from = 0;      // the advance under way starts here

    // Restarts (see the banner).
    bool restart = false;         // the session under way is being dropped for one
    std::string restart_module;   // the file the next session runs
    int64_t restart_at = 0;       // and the moment it goes to
    bool restart_paused = false, restart_is_reload = false;
    bool resume_paused = false;   // this session pauses when it goes live
    bool catching = false;        // this session runs to --from (the catching-up bar)
    bool restarted = false;       // this session is a restart
    bool ended = false;           // its module has returned (--watch waits)
    uint64_t abandon_elapsed = 0;
    Clock::time_point catch_drawn;
    int reloads = 0, failures = 0;

    // --watch.
    bool watching = false;
    Watch watch;
    std::string module_file;   // the module as given: what the build makes
    std::string loaded;        // what this session runs (a copy when watching)
    std::string copies;        // folder of the copies
    int copy_n = 0;
    bool building = false;
    std::string build_error;   // shown until a good build
    std::string error_title;   // what the box says it is
    Clock::time_point reload_saved, reload_built;
    bool measuring = false;   // the restart under way is a reload: tell its times

    // The cost overlay.
    bool camera = false;   // a .mo: counted on the ARM loader's probes
    bool hud = false;
    CameraCounter counter;
    HudView view;
    OverlayLayer layer;
    SDL_Texture *otex = nullptr;
    double outside_ms = 0;         // native: the module's time in this frame so far
    Clock::time_point out_since;   // ... and since it last got control back
    // The scene on screen and the time its first frame was presented.
    bool have_scene = false;
    int32_t scene = 0;
    int64_t scene_start = 0;

    // For the title and the summary.
    Clock::time_point title_shown, fps_since;
    int fps_frames = 0;
    double fps = 0;
    int64_t drawn = 0;
    double draw_total_ms = 0, draw_max_ms = 0;
    int shots = 0;
    Host *host = nullptr;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int64_t since_selection(const Window *w, const Host *h) { return w->selected ? (int64_t)(h->elapsed - w->sel) : 0; }

bool parse_script(const std::string &path, std::vector<ScriptLine> *out, std::string *err)
{
    std::ifstream in(path);
    if (!in) {
        *err = "--script: cannot read '" + path + "'";
        return false;
    }
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        n++;
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream words(line);
        std::string when;
        ScriptLine s;
        if (!(words >> when))
            continue;
        words >> s.action;
        std::getline(words >> std::ws, s.arg);
        while (!s.arg.empty() && (s.arg.back() == ' ' || s.arg.back() == '\t' || s.arg.back() == '\r'))
            s.arg.pop_back();
        char *end = nullptr;
        long long ms = 0;
        if (when == "reloaded" || when == "failed") {
            s.when = when == "reloaded" ? SCRIPT_RELOADED : SCRIPT_FAILED;
        } else {
            s.when = when[0] == '+' ? SCRIPT_AFTER : SCRIPT_AT;
            ms = (when[0] == '+' || when[0] == '@') ? std::strtoll(when.c_str() + 1, &end, 10) : -1;
            if (!end || *end || when.size() < 2)
                ms = -1;
        }
        bool needs_arg = s.action == "down" || s.action == "up" || s.action == "key" || s.action == "shot";
        bool known = needs_arg || s.action == "close";
        if (ms < 0 || !known || needs_arg == s.arg.empty()) {
            *err = "--script " + path + ":" + std::to_string(n) + ": not '@MS ACTION' or '+MS ACTION': '" + line + "'";
            return false;
        }
        s.ms = ms;
        out->push_back(s);
    }
    return true;
}

SDL_Keycode key_named(const std::string &k)
{
    static const struct {
        const char *name;
        SDL_Keycode key;
    } keys[] = {{"space", SDLK_SPACE},   {"h", SDLK_h},
                {"escape", SDLK_ESCAPE}, {"p", SDLK_p},
                {"period", SDLK_PERIOD}, {"f8", SDLK_F8},
                {"f11", SDLK_F11},       {"m", SDLK_m},
                {"c", SDLK_c},           {"backspace", SDLK_BACKSPACE}};
    for (const auto &e : keys)
        if (k == e.name)
            return e.key;
    return SDLK_UNKNOWN;
}

void push_key(SDL_Keycode key, bool down)
{
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    SDL_PushEvent(&e);
}

// ---- drawing --------------------------------------------------------------

// The overlay layer as it should be now; false when it is empty.
bool compose_overlay(Window *w)
{
    bool any = w->hud || !w->build_error.empty() || w->building || w->catching;
    if (!any)
        return false;
    overlay_clear(&w->layer, W, H);
    if (w->hud && !w->catching)
        overlay_hud(&w->layer, w->view);
    if (!w->build_error.empty())
        overlay_build_error(&w->layer, w->error_title, w->build_error);
    if (w->building)
        overlay_note(&w->layer, "building ...");
    if (w->catching && w->host) {
        int64_t to = w->o.span.from_ms, at = since_selection(w, w->host);
        overlay_progress(&w->layer, "catching up to " + format_time_ms(to) + (w->camera ? " (emulated)" : ""),
                         to > 0 ? (double)at / (double)to : 1.0);
    }
    return true;
}

// The picture, and the overlay over it: drawn here, never into the
// module's bitmaps.
void render(Window *w)
{
    SDL_SetRenderDrawColor(w->ren, 0, 0, 0, 255);
    SDL_RenderClear(w->ren);
    SDL_RenderCopy(w->ren, w->tex, nullptr, nullptr);
    if (compose_overlay(w)) {
        SDL_UpdateTexture(w->otex, nullptr, w->layer.px.data(), W * 4);
        SDL_RenderCopy(w->ren, w->otex, nullptr, nullptr);
    }
}

void redraw(Window *w)
{
    render(w);
    SDL_RenderPresent(w->ren);
}

void update_title(Window *w, Host *h, bool now)
{
    if (!now && ms_since(w->title_shown) < 250)
        return;
    w->title_shown = Clock::now();
    double span = ms_since(w->fps_since);
    if (span >= 1000) {
        w->fps = w->fps_frames * 1000.0 / span;
        w->fps_frames = 0;
        w->fps_since = Clock::now();
    }
    char title[200];
    std::snprintf(title, sizeof title, "kvhost: %s   %s   %.0f fps%s%s%s%s", h->module ? h->module->name.c_str() : "",
                  format_time_ms(since_selection(w, h)).c_str(), w->live && !w->paused ? w->fps : 0.0,
                  w->paused ? "   paused" : "", w->muted ? "   muted" : "", w->audio ? "" : "   silent",
                  w->building               ? "   building"
                  : !w->build_error.empty() ? "   build failed"
                                            : "");
    SDL_SetWindowTitle(w->win, title);
}

// The displayed buffer into the texture and onto the screen.
void draw(Window *w, Host *h)
{
    Clock::time_point t0 = Clock::now();
    const uint8_t *src = h->displayed + BMP_VISIBLE_Y * BMP_PITCH + BMP_VISIBLE_X;
    uint32_t *out = w->argb.data();
    for (int y = 0; y < H; y++, src += BMP_PITCH)
        for (int x = 0; x < W; x++)
            *out++ = w->pal[src[x]];
    SDL_UpdateTexture(w->tex, nullptr, w->argb.data(), W * 4);
    render(w);
    SDL_RenderPresent(w->ren);
    double ms = ms_since(t0);
    w->drawn++;
    w->draw_total_ms += ms;
    w->draw_max_ms = std::max(w->draw_max_ms, ms);
    w->fps_frames++;
    update_title(w, h, false);
}

// The window's pixels as they are on screen, as an RGB PNG.
void shot(Window *w, const std::string &path)
{
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(w->ren, &ow, &oh);
    render(w);
    RgbImage img;
    img.w = ow;
    img.h = oh;
    img.rgb.resize(size_t(ow) * oh * 3);
    std::string err;
    if (SDL_RenderReadPixels(w->ren, nullptr, SDL_PIXELFORMAT_RGB24, img.rgb.data(), ow * 3) != 0)
        std::fprintf(stderr, "kvhost run: --script shot %s: %s\n", path.c_str(), SDL_GetError());
    else if (!image_write_png(path, img, &err))
        std::fprintf(stderr, "kvhost run: --script shot: %s\n", err.c_str());
    SDL_RenderPresent(w->ren);
}

// F8: the visible window as an indexed PNG named by the time since the
// selection. A name already taken gets -2, -3, ...: the file is made under
// a temporary name and linked to its name, which fails rather than
// replacing a file that appeared meanwhile.
void save_frame(Window *w, Host *h)
{
    char base[64];
    std::snprintf(base, sizeof base, "frame-at-%09.3fs", since_selection(w, h) / 1000.0);
    std::string stem = w->o.shots_dir + "/" + base, err;
    OutFile o;
    if (!out_begin(&o, "F8", stem + ".png", false, &err) || !image_write_window_indexed(o.temp, h->displayed, &err)) {
        out_abandon(&o);
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        return;
    }
    for (int i = 1; i < 1000; i++) {
        std::string name = stem + (i == 1 ? "" : "-" + std::to_string(i)) + ".png";
        if (link(o.temp.c_str(), name.c_str()) == 0) {
            std::printf("kvhost run: saved %s\n", name.c_str());
            std::fflush(stdout);
            break;
        }
        if (errno != EEXIST) {
            std::fprintf(stderr, "kvhost run: F8: '%s': %s\n", name.c_str(), std::strerror(errno));
            break;
        }
    }
    out_abandon(&o);
}

// ---- sound ----------------------------------------------------------------

void queue_silence(Window *w, int ms)
{
    std::vector<int16_t> zeros(size_t(ms) * BEEPER_SAMPLES_PER_MS, 0);
    SDL_QueueAudio(w->audio, zeros.data(), uint32_t(zeros.size() * 2));
}

// Queues the beeper up to `to` (ms since host start): silence when muted or
// paused, so the samples keep their times.
void sound_to(Window *w, Host *h, uint64_t to, bool heard)
{
    int64_t end = beeper_sample_at((int64_t)to);
    if (!w->audio || !w->live) {
        w->sound_done = std::max(w->sound_done, end);
        return;
    }
    if (heard && SDL_GetQueuedAudioSize(w->audio) == 0)
        queue_silence(w, LEAD_MS);   // starved (or the start): the lead again
    const int64_t piece = 1 << 14;
    w->chunk.resize(piece);
    while (w->sound_done < end) {
        int64_t n = std::min(piece, end - w->sound_done);
        if (heard && !w->muted)
            beeper_render_range(&h->beeper, w->sound_done, w->sound_done + n, w->chunk.data());
        else
            std::fill(w->chunk.begin(), w->chunk.begin() + n, int16_t(0));
        if (heard)
            SDL_QueueAudio(w->audio, w->chunk.data(), uint32_t(n * 2));
        w->sound_done += n;
    }
}

// ---- events ---------------------------------------------------------------

// Escape and the close button ask the host to shut down at the virtual
// time this advance reaches, through the same check as --shutdown-at: the
// trace then reads as a headless run with --shutdown-at at that time.
void ask_shutdown(Window *w, Host *h)
{
    w->quitting = true;
    w->paused = false;
    w->restart = false;
    host_request_shutdown_at(h, (int64_t)h->cfg.clock_start + (int64_t)w->reaching);
}

// The moment on screen, ms since the selection: where a restart goes.
// Once the run has ended, the start of its last scene: a new module may
// end sooner than the old one did.
int64_t position(const Window *w)
{
    if (!w->selected)
        return 0;
    if (w->ended)
        return w->scene_start;
    return w->live ? (int64_t)(w->at_from - w->sel) : w->o.span.from_ms;
}

// Drops the session under way for a new one that runs `module` to `at`
// (see the banner). The module is asked to shut down and then runs
// unpaced and undrawn to its return.
void request_restart(Window *w, Host *h, const std::string &module, int64_t at, bool reload)
{
    if (w->quitting)
        return;
    if (!w->restart) {
        w->restart_paused = w->paused;
        w->abandon_elapsed = h->elapsed;
    }
    w->restart = true;
    w->restart_module = module;
    w->restart_at = at;
    w->restart_is_reload = reload;
    w->paused = w->step = false;
    w->edge->abandoned = true;
    host_request_shutdown(h);
}

// --watch: the module file as it is now into a private copy, named as the
// module (its name comes from its file name). "" with *err on failure.
std::string copy_module(Window *w, std::string *err)
{
    std::vector<uint8_t> bytes;
    if (!file_read_all(w->module_file, (size_t)1 << 30, &bytes, err))
        return "";
    std::string dir = w->copies + "/" + std::to_string(++w->copy_n);
    size_t slash = w->module_file.find_last_of('/');
    std::string path = dir + "/" + (slash == std::string::npos ? w->module_file : w->module_file.substr(slash + 1));
    FILE *f = nullptr;
    if (mkdir(dir.c_str(), 0700) != 0 || !(f = std::fopen(path.c_str(), "wb")) ||
        std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        if (f)
            std::fclose(f);
        *err = "cannot copy the module to '" + path + "'";
        return "";
    }
    if (std::fclose(f) != 0) {
        *err = "cannot copy the module to '" + path + "'";
        return "";
    }
    return path;
}

bool same_file_bytes(const std::string &a, const std::string &b)
{
    std::vector<uint8_t> x, y;
    std::string err;
    return file_read_all(a, (size_t)1 << 30, &x, &err) && file_read_all(b, (size_t)1 << 30, &y, &err) && x == y;
}

// What the build did since the last look.
void poll_watch(Window *w, Host *h)
{
    if (!w->watching)
        return;
    std::string first;
    switch (watch_poll(&w->watch, &first)) {
    case WATCH_NOTHING: return;
    case WATCH_BUILDING:
        w->building = true;
        std::printf("kvhost run: a source changed; building\n");
        std::fflush(stdout);
        break;
    case WATCH_FAILED: {
        w->building = false;
        // Paths under the folder kvhost runs in, as the user would type them.
        char cwd[4096];
        std::string shown = first;
        if (getcwd(cwd, sizeof cwd)) {
            std::string prefix = std::string(cwd) + "/";
            for (size_t at; (at = shown.find(prefix)) != std::string::npos;)
                shown.erase(at, prefix.size());
        }
        w->build_error = shown;
        w->error_title = "build failed: still playing the last good build";
        w->failures++;
        std::fprintf(stderr, "%skvhost run: the build failed; still playing the last good build:\n%s\n",
                     w->watch.output.c_str(), first.c_str());
        break;
    }
    case WATCH_BUILT: {
        w->building = false;
        w->build_error.clear();
        w->reload_saved = w->watch.saved;
        w->reload_built = Clock::now();
        if (same_file_bytes(w->module_file, w->loaded)) {
            std::printf("kvhost run: built; the module is unchanged\n");
            std::fflush(stdout);
            break;
        }
        std::string err, copy = copy_module(w, &err);
        if (copy.empty()) {
            std::fprintf(stderr, "kvhost run: --watch: %s\n", err.c_str());
            break;
        }
        std::printf("kvhost run: built in %.2f s; reloading at %s\n",
                    std::chrono::duration<double>(w->reload_built - w->watch.build_started).count(),
                    format_time_ms(position(w)).c_str());
        std::fflush(stdout);
        request_restart(w, h, copy, position(w), true);
        break;
    }
    }
    update_title(w, h, true);
    redraw(w);
}

void handle(Window *w, Host *h, const SDL_Event &e)
{
    if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
        ask_shutdown(w, h);
        return;
    }
    if (e.type == SDL_WINDOWEVENT &&
        (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
        redraw(w);
        return;
    }
    if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP)
        return;
    bool down = e.type == SDL_KEYDOWN;
    SDL_Keycode k = e.key.keysym.sym;
    if (k == SDLK_SPACE || k == SDLK_h) {
        host_hold_halfshutter(h, down);
        return;
    }
    if (!down || e.key.repeat)
        return;
    switch (k) {
    case SDLK_ESCAPE: ask_shutdown(w, h); break;
    case SDLK_p:
        if (w->quitting || w->restart)
            break;
        w->paused = !w->paused;
        w->step = false;
        update_title(w, h, true);
        break;
    case SDLK_PERIOD:
        if (w->paused)
            w->step = true;
        break;
    case SDLK_F8: save_frame(w, h); break;
    case SDLK_F11:
        SDL_SetWindowFullscreen(
            w->win, (SDL_GetWindowFlags(w->win) & SDL_WINDOW_FULLSCREEN) ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
        break;
    case SDLK_m:
        w->muted = !w->muted;
        update_title(w, h, true);
        break;
    case SDLK_c:
        w->hud = !w->hud;
        redraw(w);
        break;
    case SDLK_BACKSPACE:
        if (w->live && !w->restart) {
            std::printf("kvhost run: back to the start of '%s' at %s\n", camera_scene_name(h, w->scene).c_str(),
                        format_time_ms(w->scene_start).c_str());
            std::fflush(stdout);
            request_restart(w, h, w->loaded, w->scene_start, false);
        }
        break;
    default: break;
    }
}

// Does the script lines that are due: @ lines up to virtual `until` (ms
// since the selection; -1 none), + lines by the wall clock, reloaded and
// failed lines once the window has done so.
void run_script(Window *w, int64_t until)
{
    while (w->script_at < w->script.size()) {
        const ScriptLine &s = w->script[w->script_at];
        bool due = s.when == SCRIPT_AFTER      ? ms_since(w->script_last) >= (double)s.ms
                   : s.when == SCRIPT_AT       ? w->selected && s.ms <= until
                   : s.when == SCRIPT_RELOADED ? w->reloads > w->script_reloads
                                               : w->failures > w->script_failures;
        if (!due)
            return;
        w->script_at++;
        w->script_last = Clock::now();
        w->script_reloads = w->reloads;
        w->script_failures = w->failures;
        if (s.action == "shot") {
            shot(w, s.arg);
            w->shots++;
        } else if (s.action == "close") {
            SDL_Event e;
            std::memset(&e, 0, sizeof e);
            e.type = SDL_WINDOWEVENT;
            e.window.event = SDL_WINDOWEVENT_CLOSE;
            e.window.windowID = SDL_GetWindowID(w->win);
            SDL_PushEvent(&e);
        } else {
            SDL_Keycode k = key_named(s.arg);
            if (s.action != "up")
                push_key(k, true);
            if (s.action != "down")
                push_key(k, false);
        }
    }
}

void pump(Window *w, Host *h, int64_t until)
{
    poll_watch(w, h);
    run_script(w, until);
    SDL_Event e;
    while (SDL_PollEvent(&e))
        handle(w, h, e);
}

// Pacing starts (again) here: virtual time `v` is due now.
void pace_from(Window *w, uint64_t v)
{
    w->v0 = v;
    w->w0 = Clock::now();
}

void go_live(Window *w, Host *h)
{
    w->live = true;
    w->catching = false;
    w->shown = true;
    pace_from(w, h->elapsed);
    w->sound_done = beeper_sample_at((int64_t)h->elapsed);
    w->fps_since = Clock::now();
    w->fps_frames = 0;
    if (w->resume_paused)
        w->paused = true;
    w->resume_paused = false;
    draw(w, h);
    if (w->audio)
        SDL_PauseAudioDevice(w->audio, 0);
    if (w->restarted && w->measuring) {
        // From the save to this picture on screen.
        Clock::time_point now = Clock::now();
        auto s = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        std::printf("kvhost run: reloaded at %s: %.2f s from the save to the picture (build %.2f s, "
                    "catching up %.2f s)\n",
                    format_time_ms(since_selection(w, h)).c_str(), s(now - w->reload_saved),
                    s(w->reload_built - w->watch.build_started), s(now - w->reload_built));
        std::fflush(stdout);
        w->measuring = false;
    }
    if (w->restarted)
        w->reloads++;
}

// Per present: the frame's cost for the overlay, and the scene on screen.
void count_frame(Window *w, Host *h, int n)
{
    HudFrame f;
    int64_t t = since_selection(w, h);
    if (w->camera) {
        f.cost = camera_counter_frame(&w->counter, n, t);
    } else {
        f.cost.n = n;
        f.cost.t = t;
        f.cost.scene = camera_scene_of(h);
        f.wall_ms = w->outside_ms + ms_since(w->out_since);
        w->outside_ms = 0;
    }
    if (!w->have_scene || f.cost.scene != w->scene) {
        w->have_scene = true;
        w->scene = f.cost.scene;
        w->scene_start = t;
    }
    HudView &v = w->view;
    v.now_ms = t;
    // Named only when the module names its scenes.
    std::string name;
    v.scene = host_module_scene_name(h, w->scene, &name) ? name : "";
    double value = w->camera ? (double)f.cost.total() : f.wall_ms;
    if (!v.have_worst || value > (w->camera ? (double)v.worst.cost.total() : v.worst.wall_ms)) {
        v.have_worst = true;
        v.worst = f;
    }
    v.recent.push_back(f);
    while (!v.recent.empty() && v.recent.front().cost.t < t - HUD_SPAN_MS)
        v.recent.pop_front();
}

// ---- the edge -------------------------------------------------------------

// A new session on the window: what belongs to one run starts again.
void session_begin(Window *w, Host *h)
{
    w->host = h;
    w->selected = w->live = w->quitting = w->restart = w->ended = false;
    w->paused = w->step = false;
    w->have_scene = false;
    w->view.recent.clear();
    w->view.have_worst = false;
    w->outside_ms = 0;
    w->out_since = Clock::now();
    if (w->camera)
        camera_counter_reset(&w->counter, h);
}

// The window, its renderer and the sound device: once, for every session.
bool window_open(Window *w, std::string *err)
{
    if (!w->o.script.empty() && !parse_script(w->o.script, &w->script, err))
        return false;
    for (const ScriptLine &s : w->script)
        if (s.action != "shot" && s.action != "close" && key_named(s.arg) == SDLK_UNKNOWN) {
            *err = "--script " + w->o.script + ": no key named '" + s.arg + "'";
            return false;
        }
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        *err = std::string("no display to open a window on (") + SDL_GetError() +
               "); run with --headless, or make a video with --record FILE.mp4";
        return false;
    }
    w->video_up = true;
    int s = w->o.scale;
    if (s <= 0) {
        SDL_Rect usable;
        s = 1;
        // Room for the frame and title bar the window manager adds.
        if (SDL_GetDisplayUsableBounds(0, &usable) == 0)
            while (W * (s + 1) <= usable.w && H * (s + 1) + 40 <= usable.h)
                s++;
    }
    w->scale = s;
    Uint32 flags = w->o.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0;
    w->win = SDL_CreateWindow("kvhost", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, W * s, H * s, flags);
    if (!w->win) {
        *err = std::string("cannot open a window: ") + SDL_GetError() +
               "; run with --headless, or make a video with --record FILE.mp4";
        return false;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    // When the software renderer draws (no GPU), its window surface goes to
    // the screen directly: through a software GL it took three times as long
    // (measured under Xvfb: 29 ms a frame at scale 2 against 11).
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    w->ren = SDL_CreateRenderer(w->win, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!w->ren)
        w->ren = SDL_CreateRenderer(w->win, -1, 0);
    if (!w->ren) {
        *err = std::string("cannot draw in the window: ") + SDL_GetError();
        return false;
    }
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(w->ren, &info) == 0)
        w->renderer = info.name;
    // Whole factors only, centred, black around: fullscreen keeps square pixels.
    SDL_RenderSetLogicalSize(w->ren, W, H);
    SDL_RenderSetIntegerScale(w->ren, SDL_TRUE);
    w->tex = SDL_CreateTexture(w->ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, W, H);
    if (!w->tex) {
        *err = std::string("cannot make the window's picture: ") + SDL_GetError();
        return false;
    }
    for (int i = 0; i < 256; i++)
        w->pal[i] = 0xff000000u | uint32_t(kv_palette[i].r) << 16 | uint32_t(kv_palette[i].g) << 8 | kv_palette[i].b;
    w->argb.assign(size_t(W) * H, w->pal[0]);
    w->otex = SDL_CreateTexture(w->ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, W, H);
    if (!w->otex) {
        *err = std::string("cannot make the window's overlay: ") + SDL_GetError();
        return false;
    }
    SDL_SetTextureBlendMode(w->otex, SDL_BLENDMODE_BLEND);
    SDL_UpdateTexture(w->tex, nullptr, w->argb.data(), W * 4);
    render(w);
    SDL_RenderPresent(w->ren);

    SDL_AudioSpec want, got;
    SDL_zero(want);
    want.freq = BEEPER_RATE;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0 || (w->audio = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0)) == 0)
        std::fprintf(stderr, "kvhost run: no sound device (%s); playing silent\n", SDL_GetError());
    w->title_shown = w->fps_since = w->script_last = Clock::now();
    return true;
}

bool win_start(void *user, Host *h, std::string *err)
{
    Window *w = (Window *)user;
    session_begin(w, h);
    if (w->video_up)
        return true;
    return window_open(w, err);
}

void win_selected(void *user, Host *h)
{
    Window *w = (Window *)user;
    // Each selection (--repeat) starts from --from again, unpaused.
    w->selected = true;
    w->live = w->paused = w->step = false;
    w->sel = h->elapsed;
    w->script_last = Clock::now();
    if (w->o.span.from_ms == 0)
        go_live(w, h);
}

void win_present(void *user, Host *h, int n)
{
    Window *w = (Window *)user;
    if (w->restart)
        return;
    count_frame(w, h, n);
    if (w->live)
        draw(w, h);
    if (w->step)
        w->step = false;   // this was the frame '.' let through
    w->out_since = Clock::now();
}

// Before --from: pumped, and after a restart the catching-up bar over the
// last picture now and then.
void catch_up(Window *w)
{
    if (!w->catching || ms_since(w->catch_drawn) < CATCH_DRAW_MS)
        return;
    w->catch_drawn = Clock::now();
    redraw(w);
}

void win_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Window *w = (Window *)user;
    w->outside_ms += ms_since(w->out_since);
    w->reaching = to;
    w->at_from = from;
    if (w->restart) {
        // Dropped: the module runs to its return as fast as it goes.
        if (h->elapsed - w->abandon_elapsed > ABANDON_MS) {
            std::fprintf(stderr,
                         "kvhost run: the module still runs %.0f s after it was asked to shut down for a "
                         "reload; it cannot be replaced while it runs (a module must end when "
                         "kv_shutdown_requested is set); stopped\n",
                         ABANDON_MS / 1000.0);
            std::fflush(stdout);
            out_abandon_all();
            _exit(1);
        }
        return;
    }
    if (!w->selected) {
        pump(w, h, -1);
        w->out_since = Clock::now();
        return;
    }
    int64_t b = (int64_t)(to - w->sel);
    if (!w->live && (int64_t)(from - w->sel) >= w->o.span.from_ms)
        go_live(w, h);
    // @ lines for times in [from, to): the frame on screen then is this one.
    pump(w, h, b - 1);
    if (!w->live || w->restart) {
        catch_up(w);
        w->out_since = Clock::now();
        return;
    }
    bool was_paused = w->paused;
    // This span's sound is queued once: now, or when a pause ends.
    bool queued = !w->paused && !w->quitting;
    sound_to(w, h, to, queued);
    for (;;) {
        pump(w, h, b - 1);
        if (w->quitting || w->restart)
            break;
        if (w->paused) {
            was_paused = true;
            if (w->step)
                break;
            update_title(w, h, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(PUMP_MS));
            continue;
        }
        if (was_paused) {
            // Resumed: pacing starts again, from this span's start.
            was_paused = false;
            pace_from(w, from);
            if (!queued) {
                w->sound_done = beeper_sample_at((int64_t)from);
                sound_to(w, h, to, true);
                queued = true;
            }
        }
        double due = (double)(to - w->v0) - ms_since(w->w0);
        if (due <= 0) {
            if (due < -BEHIND_MS)
                pace_from(w, to);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds((int64_t)(std::min<double>(due, PUMP_MS) * 1000)));
    }
    update_title(w, h, false);
    w->out_since = Clock::now();
}

// The run has ended: the window shows its last picture until a saved
// change brings a new build (a restart) or Escape.
void wait_for_build(Window *w, Host *h, const char *what)
{
    std::printf("kvhost run: %s; waiting for a saved change (Escape quits)\n", what);
    std::fflush(stdout);
    redraw(w);
    while (!w->quitting && !w->restart) {
        pump(w, h, INT64_MAX);
        update_title(w, h, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(PUMP_MS));
    }
}

// With --watch the window stays when the module has returned.
void win_returned(void *user, Host *h)
{
    Window *w = (Window *)user;
    // (Also when it ended before the moment a reload was making for: the
    // new module may be shorter.)
    if (w->watching && !w->quitting && !w->restart) {
        w->ended = true;
        wait_for_build(w, h, "the run has ended");
    }
}

int win_finish(void *user, Host *h, bool ok)
{
    Window *w = (Window *)user;
    // With --watch, a camera module that stopped on a fault (already told
    // on stderr) leaves the window waiting for the build that mends it.
    if (!ok && w->watching && w->video_up && !w->quitting && !w->restart && w->selected && h->module &&
        !h->module->fault.empty()) {
        w->build_error = h->module->fault;
        w->error_title = "the module stopped: waiting for a saved change";
        w->failures++;
        // Stopped while catching up: the mended module goes to where this one was going.
        w->ended = w->live;
        wait_for_build(w, h, "the module stopped");
    }
    if (w->restart)
        return 0;   // the window stays for the next session
    if (w->audio) {
        // Let the queued end of the sound play out (a second at most).
        Clock::time_point t0 = Clock::now();
        while (ok && SDL_GetQueuedAudioSize(w->audio) > 0 && ms_since(t0) < 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(PUMP_MS));
    }
    if (ok && w->video_up) {
        std::printf("  window         %d x %d (scale %d), %" PRId64 " frames drawn, %.3f ms a frame on average, "
                    "%.3f ms at most (%s renderer)\n",
                    W * w->scale, H * w->scale, w->scale, w->drawn, w->drawn ? w->draw_total_ms / w->drawn : 0.0,
                    w->draw_max_ms, w->renderer.c_str());
        if (w->live && w->script_at < w->script.size())
            std::fprintf(stderr, "kvhost run: --script: %zu lines were not reached\n", w->script.size() - w->script_at);
    }
    // As a recording that never reached --from: a run that showed nothing
    // is no success.
    if (ok && w->selected && !w->shown) {
        std::fprintf(stderr,
                     "kvhost run: the run ended %" PRIu64 " ms after its selection, before --from %" PRId64
                     " ms; nothing was shown\n",
                     h->elapsed - w->sel, w->o.span.from_ms);
        return 1;
    }
    return 0;
}

void window_close(Window *w)
{
    if (w->audio)
        SDL_CloseAudioDevice(w->audio);
    if (w->otex)
        SDL_DestroyTexture(w->otex);
    if (w->tex)
        SDL_DestroyTexture(w->tex);
    if (w->ren)
        SDL_DestroyRenderer(w->ren);
    if (w->win)
        SDL_DestroyWindow(w->win);
    if (w->video_up)
        SDL_Quit();
    w->audio = 0;
    w->otex = w->tex = nullptr;
    w->ren = nullptr;
    w->win = nullptr;
    w->video_up = false;
}

void remove_copy(Window *w, const std::string &path)
{
    if (path.compare(0, w->copies.size() + 1, w->copies + "/") != 0)
        return;
    std::remove(path.c_str());
    rmdir(path.substr(0, path.find_last_of('/')).c_str());
}

}   // namespace

bool window_display_present()
{
    for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char *s = std::getenv(v); s && *s)
            return true;
    return false;
}

int window_run(const RunOptions &ro, const WindowOptions &o)
{
    Window w;
    w.o = o;
    w.hud = o.hud;
    RunOptions r = ro;
    w.module_file = ro.module.empty() ? run_exe_dir() + "/demo.so" : ro.module;
    std::string err;
    const ModuleLoader *loader = loader_for_file(w.module_file, &err);
    w.camera = loader == &arm_loader;
    if (w.camera)
        camera_counter_attach(&w.counter, &r.loader);
    w.loaded = w.module_file;
    if (o.watch) {
        if (!loader)
            return run_fail(err);
        if (!watch_start(&w.watch, w.module_file, o.watch_dir, &err))
            return run_fail(err);
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvhost-watch-XXXXXX";
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back(0);
        if (!mkdtemp(name.data())) {
            watch_stop(&w.watch);
            return run_fail("--watch: cannot make a folder for the module's copies under " + templ);
        }
        w.copies = name.data();
        w.watching = true;
        w.loaded = copy_module(&w, &err);
        if (w.loaded.empty()) {
            watch_stop(&w.watch);
            rmdir(w.copies.c_str());
            return run_fail("--watch: " + err);
        }
        std::printf("kvhost run: watching %zu folder%s for saved changes:", w.watch.folders.size(),
                    w.watch.folders.size() == 1 ? "" : "s");
        for (const std::string &f : w.watch.folders)
            std::printf(" %s", f.c_str());
        std::printf("\nkvhost run: a change rebuilds with:");
        for (const std::string &a : w.watch.build)
            std::printf(" %s", a.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
    w.view.camera = w.camera;
    w.view.module_hint = w.camera ? "" : "camera cost: run the .mo";
    w.catching = o.span.from_ms > 0;
    w.catch_drawn = Clock::now();
    int rc;
    for (;;) {
        RunEdge edge;
        edge.user = &w;
        edge.mode = "in a window";
        edge.start = win_start;
        edge.present = win_present;
        edge.advance = win_advance;
        edge.selected = win_selected;
        edge.returned = win_returned;
        edge.finish = win_finish;
        edge.inputs = {{"--script", o.script}};
        w.edge = &edge;
        r.module = w.loaded;
        rc = run_session(r, &edge);
        if (!w.restart)
            break;
        // The next session: the module the restart named, to its moment.
        if (w.restart_module != w.loaded)
            remove_copy(&w, w.loaded);
        w.loaded = w.restart_module;
        w.o.span.from_ms = w.restart_at;
        r.from_ms = w.restart_at;   // the run layer's check that the run reached it
        w.resume_paused = w.restart_paused;
        w.measuring = w.restart_is_reload;
        w.restarted = true;
        w.catching = w.restart_at > 0;
        w.catch_drawn = Clock::now();
        if (w.audio)
            SDL_ClearQueuedAudio(w.audio);
    }
    window_close(&w);
    if (w.watching) {
        watch_stop(&w.watch);
        remove_copy(&w, w.loaded);
        rmdir(w.copies.c_str());
    }
    if (rc == RUN_ABANDONED)
        return run_fail("the window was closed during a restart; nothing was written");
    return rc;
}
