// headless.cpp - `kvhost run --headless`: the run on the virtual clock, as
// fast as the machine goes, writing what was asked for besides the run
// layer's trace and WAV: every frame as a PNG, and a contact sheet.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "frontends/commands.h"
#include "frontends/run.h"
#include "loaders/native.h"
#include "core/services.h"
#include "media/image.h"
#include "util/outfile.h"
#include "util/text.h"

struct HeadlessOptions {
    bool help = false;
    bool headless = false;
    bool list_services = false;
    std::string module, card, trace, wav, frames, sheet, select, libgcc;
    int64_t max_instructions = 0;
    std::vector<int64_t> sheet_at;
    bool sheet_at_given = false;
    int64_t clock_start = 0, work_ms = 0, seed = 1, repeat = 1, max_virtual_ms = 600000;
    int64_t halfshutter_at = HOST_NEVER, shutdown_at = HOST_NEVER;
};

enum OptKind { OPT_FLAG, OPT_TEXT, OPT_INT, OPT_LIST };

// One record per option; `field` names the one member of RunOptions it sets.
struct OptionDef {
    const char *name;
    OptKind kind;
    const char *arg;          // shown in the help
    const char *help;
    bool HeadlessOptions::*flag;
    std::string HeadlessOptions::*text;
    int64_t HeadlessOptions::*num;
    int64_t lo, hi;           // OPT_INT and OPT_LIST items
};

#define FLAG(f) &HeadlessOptions::f, nullptr, nullptr, 0, 0
#define TEXT(f) nullptr, &HeadlessOptions::f, nullptr, 0, 0
#define NUM(f, lo, hi) nullptr, nullptr, &HeadlessOptions::f, lo, hi
static const OptionDef run_options[] = {
    {"--headless", OPT_FLAG, nullptr, "run without a window on the virtual clock (the only mode yet)",
     FLAG(headless)},
    {"--trace", OPT_TEXT, "FILE", "write the JSON Lines trace of every host call", TEXT(trace)},
    {"--wav", OPT_TEXT, "FILE", "write the beeper's sound, 48 kHz mono, up to the end of the run",
     TEXT(wav)},
    {"--frames", OPT_TEXT, "DIR", "write each present as DIR/frame-00001.png, ...", TEXT(frames)},
    {"--contact-sheet", OPT_TEXT, "FILE", "write the frames on screen at the --sheet-at times as one PNG",
     TEXT(sheet)},
    {"--sheet-at", OPT_LIST, "T1,T2,...", "times for the sheet, in ms after the entry is selected",
     nullptr, nullptr, nullptr, 0, INT_MAX},
    {"--clock-start", OPT_INT, "MS",
     "clock value when the host starts (default 0); from +/-2^30 on a float\n"
     "clock steps 128 ms and a module may never sleep: pass --work-ms 1 or more",
     NUM(clock_start, INT_MIN, INT_MAX)},
    {"--work-ms", OPT_INT, "K", "ms the clock advances after each present (default 0)",
     NUM(work_ms, 0, INT_MAX)},
    {"--seed", OPT_INT, "N", "rand's seed (default 1)", NUM(seed, 0, UINT32_MAX)},
    {"--halfshutter-at", OPT_INT, "MS", "half-shutter pressed from this clock value on",
     NUM(halfshutter_at, INT_MIN, INT_MAX)},
    {"--shutdown-at", OPT_INT, "MS", "host requests shutdown from this clock value on",
     NUM(shutdown_at, INT_MIN, INT_MAX)},
    {"--max-virtual-ms", OPT_INT, "MS",
     "ask a module still running this long after its selection to shut down,\n"
     "and stop it 10 s later (default 600000)",
     NUM(max_virtual_ms, 1, INT_MAX)},
    {"--repeat", OPT_INT, "N",
     "select the entry N times in one load, each run from a fresh host\n"
     "(clock, rand, bitmaps); the module keeps its own state between them",
     NUM(repeat, 1, 1000)},
    {"--card", OPT_TEXT, "DIR", "the card folder (default: card next to kvhost)", TEXT(card)},
    {"--max-instructions", OPT_INT, "N",
     "camera module: stop a run whose code has not returned after N\n"
     "instructions (default 10^12, far above a whole demo's)",
     NUM(max_instructions, 1, INT64_MAX)},
    {"--libgcc", OPT_TEXT, "FILE", "camera module: the run-time helpers' archive (ARM-state soft-float\n"
     "libgcc.a; default from the gcc-arm-none-eabi package)", TEXT(libgcc)},
    {"--select", OPT_TEXT, "MENU/ENTRY", "the menu entry to run (default: the first registered)",
     TEXT(select)},
    {"--list-services", OPT_FLAG, nullptr, "list the host services and check they are exported",
     FLAG(list_services)},
    {"--help", OPT_FLAG, nullptr, "show this help", FLAG(help)},
    {nullptr, OPT_FLAG, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0},
};
#undef FLAG
#undef TEXT
#undef NUM

static void run_usage(FILE *out)
{
    std::fprintf(out, "usage: kvhost run [--headless] [options] [MODULE]\n\n"
                      "Loads MODULE (default: demo.so next to kvhost), calls its init, runs the\n"
                      "selected menu entry to its end, then its deinit.\n\noptions:\n");
    for (const OptionDef *o = run_options; o->name; o++) {
        std::string left = std::string(o->name) + (o->arg ? std::string(" ") + o->arg : "");
        // A help of several lines continues under its first.
        std::string help = o->help;
        for (size_t nl = help.find('\n'); nl != std::string::npos; nl = help.find('\n', nl + 1))
            help.insert(nl + 1, 31, ' ');
        std::fprintf(out, "  %-28s %s\n", left.c_str(), help.c_str());
    }
}

static int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "kvhost run: %s\n(see 'kvhost run --help')\n", msg.c_str());
    return 2;
}

// Returns 0, or 2 after a message on stderr.
static int parse_run_options(int argc, char **argv, HeadlessOptions *o)
{
    bool only_positional = false;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (only_positional || a.size() < 2 || a[0] != '-') {
            if (!o->module.empty())
                return usage_error("more than one module given: '" + o->module + "' and '" + a + "'");
            if (a.empty())
                return usage_error("empty module path");
            o->module = a;
            continue;
        }
        if (a == "--") {
            only_positional = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        size_t eq = a.find('=');
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const OptionDef *opt_def = nullptr;
        for (const OptionDef *s = run_options; s->name; s++)
            if (name == s->name)
                opt_def = s;
        if (!opt_def)
            return usage_error("unknown option '" + a + "'");
        if (opt_def->kind == OPT_FLAG) {
            if (inline_value)
                return usage_error(std::string("option ") + opt_def->name + " takes no value");
            o->*opt_def->flag = true;
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc)
                return usage_error(std::string("option ") + opt_def->name + " needs a value (" +
                                   opt_def->arg + ")");
            value = argv[++i];
        }
        if (opt_def->kind == OPT_TEXT) {
            o->*opt_def->text = value;
            if (value.empty())
                return usage_error(std::string("option ") + opt_def->name + " needs a non-empty value (" +
                                   opt_def->arg + ")");
        } else if (opt_def->kind == OPT_INT) {
            int64_t v;
            if (!parse_int(value.c_str(), opt_def->lo, opt_def->hi, &v))
                return usage_error(std::string("option ") + opt_def->name + ": '" + value +
                                   "' is not a whole number from " + std::to_string(opt_def->lo) +
                                   " to " + std::to_string(opt_def->hi));
            o->*opt_def->num = v;
        } else {   // OPT_LIST
            o->sheet_at.clear();
            o->sheet_at_given = true;
            size_t start = 0;
            for (;;) {
                size_t comma = value.find(',', start);
                std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
                int64_t v;
                if (!parse_int(item.c_str(), opt_def->lo, opt_def->hi, &v))
                    return usage_error(std::string("option ") + opt_def->name + ": '" + value +
                                       "' is not a list of ms from 0 to " + std::to_string(opt_def->hi) +
                                       ", like 1000,20500");
                o->sheet_at.push_back(v);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
    }
    if (o->help || o->list_services)
        return 0;
    if (o->sheet_at_given && o->sheet.empty())
        return usage_error("--sheet-at needs --contact-sheet FILE");
    if (!o->sheet.empty() && !o->sheet_at_given)
        return usage_error("--contact-sheet needs --sheet-at T1,T2,...");
    if (o->repeat > 1 && (!o->wav.empty() || !o->frames.empty() || !o->sheet.empty()))
        return usage_error("--repeat writes one trace of all its runs; --wav, --frames and "
                           "--contact-sheet describe one run: leave them out");
    return 0;
}

static bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static int list_services()
{
    std::string err;
    bool ok = native_check_services(&err);
    for (const HostServiceName *s = host_service_names; s->name; s++)
        std::printf("%-24s %s\n", s->name, s->is_var ? "variable" : "function");
    if (!ok) {
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// ---- the headless edge ---------------------------------------------------

struct Headless {
    std::string frames_dir;
    OutFile frames_out, sheet_out;   // frames go to frames_out.temp until the run is done
    int frames_written = 0;
    std::string frame_err;           // the first failure; later frames are not tried

    std::string sheet_path;
    std::vector<int64_t> sheet_at;   // ms after the select
    std::vector<SheetFrame> sheet;   // in the order of sheet_at
    std::vector<bool> taken;
    bool selected = false;
    uint64_t select_elapsed = 0;     // host elapsed at the select
};

// The frames folder is made anew beside the old one and replaces it when
// the run is done, so it never mixes two runs.
static bool headless_start(void *user, Host *, std::string *err)
{
    Headless *f = (Headless *)user;
    if (!f->frames_dir.empty() && !out_begin(&f->frames_out, "--frames", f->frames_dir, true, err))
        return false;
    if (!f->sheet_path.empty() && !out_begin(&f->sheet_out, "--contact-sheet", f->sheet_path, false, err))
        return false;
    return true;
}

static void headless_present(void *user, Host *h, int n)
{
    Headless *f = (Headless *)user;
    if (f->frames_dir.empty() || !f->frame_err.empty())
        return;
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%05d.png", n);
    std::string err;
    if (!image_write_png(f->frames_out.temp + name, image_from_window(h->displayed), &err)) {
        f->frame_err = err;
        // The module cannot be stopped from here but through the host: ask it to end.
        host_request_shutdown(h);
        return;
    }
    f->frames_written++;
}

static void sheet_take(Headless *f, size_t i, const uint8_t *displayed)
{
    f->sheet[i].t_ms = (int)f->sheet_at[i];
    f->sheet[i].bitmap.assign(displayed, displayed + HOST_BITMAP_BYTES);
    f->taken[i] = true;
}

// What is displayed while time runs from `from` to `to` is the frame on
// screen at every instant in [from, to): at T it is the frame after all the
// calls made at T.
static void headless_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Headless *f = (Headless *)user;
    if (!f->selected)
        return;
    for (size_t i = 0; i < f->sheet_at.size(); i++) {
        uint64_t at = f->select_elapsed + (uint64_t)f->sheet_at[i];
        if (!f->taken[i] && at >= from && at < to)
            sheet_take(f, i, h->displayed);
    }
}

static void headless_selected(void *user, Host *h)
{
    Headless *f = (Headless *)user;
    f->selected = true;
    f->select_elapsed = h->elapsed;
}

// Times not passed yet show the frame left on screen.
static void headless_returned(void *user, Host *h)
{
    Headless *f = (Headless *)user;
    for (size_t i = 0; i < f->sheet_at.size(); i++) {
        if (f->taken[i])
            continue;
        if (f->select_elapsed + (uint64_t)f->sheet_at[i] > h->elapsed)
            std::fprintf(stderr, "kvhost run: --sheet-at %" PRId64 " is after the end of the run (%" PRIu64
                                 " ms); the sheet shows the last frame\n",
                         f->sheet_at[i], h->elapsed - f->select_elapsed);
        sheet_take(f, i, h->displayed);
    }
}

static int headless_finish(void *user, Host *, bool ok)
{
    Headless *f = (Headless *)user;
    int rc = 0;
    std::string err;
    if (ok && !f->frames_dir.empty()) {
        if (!f->frame_err.empty())
            rc = run_fail(f->frame_err + "; the run was stopped there");
        else if (!out_commit(&f->frames_out, &err))
            rc = run_fail(err);
        else
            std::printf("  frames         %s (%d PNG files)\n", f->frames_dir.c_str(), f->frames_written);
    }
    if (ok && rc == 0 && !f->sheet_path.empty()) {
        if (image_write_png(f->sheet_out.temp, image_contact_sheet(f->sheet), &err) &&
            out_commit(&f->sheet_out, &err))
            std::printf("  contact sheet  %s (%zu frames)\n", f->sheet_path.c_str(), f->sheet.size());
        else
            rc = run_fail(err);
    }
    out_abandon(&f->frames_out);
    out_abandon(&f->sheet_out);
    return rc;
}

int run_main(int argc, char **argv)
{
    HeadlessOptions o;
    int rc = parse_run_options(argc, argv, &o);
    if (rc)
        return rc;
    if (o.help) {
        run_usage(stdout);
        return 0;
    }
    if (o.list_services)
        return list_services();
    if (!o.headless && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")))
        std::fprintf(stderr, "kvhost run: there is no window mode yet; running headless\n");
    // Past 2^30 a float holds the clock only to 128 ms, so a module pacing
    // itself in float may never sleep, and frames that do not sleep take
    // no virtual time: without work time such a run never ends. Refused,
    // with the fix, rather than changing the clock the user asked for.
    if ((o.clock_start >= (1 << 30) || o.clock_start <= -(1 << 30)) && o.work_ms == 0)
        return usage_error("--clock-start " + std::to_string(o.clock_start) +
                           " is 2^30 ms or more from 0: there a float clock steps 128 ms, a module "
                           "pacing itself in float may never sleep, and frames that do not sleep take "
                           "no virtual time, so the run would never end; add --work-ms 1 or more");

    RunOptions ro;
    ro.module = o.module;
    ro.card = o.card;
    ro.trace = o.trace;
    ro.wav = o.wav;
    ro.select = o.select;
    ro.clock_start = o.clock_start;
    ro.work_ms = o.work_ms;
    ro.seed = o.seed;
    ro.halfshutter_at = o.halfshutter_at;
    ro.shutdown_at = o.shutdown_at;
    ro.repeat = (int)o.repeat;
    ro.max_virtual_ms = o.max_virtual_ms;
    ro.loader.max_instructions = (uint64_t)o.max_instructions;
    ro.loader.libgcc = o.libgcc;

    Headless f;
    f.frames_dir = o.frames;
    f.sheet_path = o.sheet;
    f.sheet_at = o.sheet_at;
    f.sheet.resize(o.sheet_at.size());
    f.taken.assign(o.sheet_at.size(), false);
    RunEdge edge;
    edge.user = &f;
    edge.outputs = {o.frames, o.sheet};
    edge.start = headless_start;
    edge.present = headless_present;
    edge.advance = headless_advance;
    edge.selected = headless_selected;
    edge.returned = headless_returned;
    edge.finish = headless_finish;
    return run_session(ro, &edge);
}
