// run.cpp - `kvhost run`: loads a module, runs its menu entry headless on the
// virtual clock, and writes what was asked for: trace, WAV, frames, sheet.
//
// The front end only reads the core: frames come from the present hook,
// the contact sheet from the advance hook, the sound from the core's beeper.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "frontends/commands.h"
#include "core/host.h"
#include "media/image.h"
#include "loaders/native.h"
#include "util/text.h"
#include "core/trace.h"

struct RunOptions {
    bool help = false;
    bool headless = false;
    bool list_services = false;
    std::string module, card, trace, wav, frames, sheet, select;
    std::vector<int64_t> sheet_at;
    bool sheet_at_given = false;
    int64_t clock_start = 0, work_ms = 0, seed = 1;
    int64_t halfshutter_at = HOST_NEVER, shutdown_at = HOST_NEVER;
};

enum OptKind { OPT_FLAG, OPT_TEXT, OPT_INT, OPT_LIST };

// One record per option; `field` names the one member of RunOptions it sets.
struct OptionDef {
    const char *name;
    OptKind kind;
    const char *arg;          // shown in the help
    const char *help;
    bool RunOptions::*flag;
    std::string RunOptions::*text;
    int64_t RunOptions::*num;
    int64_t lo, hi;           // OPT_INT and OPT_LIST items
};

#define FLAG(f) &RunOptions::f, nullptr, nullptr, 0, 0
#define TEXT(f) nullptr, &RunOptions::f, nullptr, 0, 0
#define NUM(f, lo, hi) nullptr, nullptr, &RunOptions::f, lo, hi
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
    {"--card", OPT_TEXT, "DIR", "the card folder (default: card next to kvhost)", TEXT(card)},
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
static int parse_run_options(int argc, char **argv, RunOptions *o)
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
    return 0;
}

static std::string exe_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    std::string p = buf;
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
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
    for (const HostService *s = host_services; s->name; s++)
        std::printf("%-24s %s\n", s->name, s->is_var ? "variable" : "function");
    if (!ok) {
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// ---- the front end's hooks --------------------------------------------

struct RunFront {
    std::string frames_dir;
    int frames_written = 0;
    std::string frame_err;           // the first failure; later frames are not tried

    std::vector<int64_t> sheet_at;   // ms after the select
    std::vector<SheetFrame> sheet;   // in the order of sheet_at
    std::vector<bool> taken;
    bool selected = false;
    uint64_t select_elapsed = 0;     // host elapsed at the select
};

static void front_present(void *user, int n, const uint8_t *displayed)
{
    RunFront *f = (RunFront *)user;
    if (f->frames_dir.empty() || !f->frame_err.empty())
        return;
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%05d.png", n);
    std::string err;
    if (!image_write_png(f->frames_dir + name, image_from_window(displayed), &err)) {
        f->frame_err = err;
        // The module cannot be stopped from here but through the host: ask it to end.
        host_request_shutdown(host_bound());
        return;
    }
    f->frames_written++;
}

static void sheet_take(RunFront *f, size_t i, const uint8_t *displayed)
{
    f->sheet[i].t_ms = (int)f->sheet_at[i];
    f->sheet[i].bitmap.assign(displayed, displayed + HOST_BITMAP_BYTES);
    f->taken[i] = true;
}

// What is displayed while time runs from `from` to `to` is the frame on
// screen at every instant in [from, to): at T it is the frame after all the
// calls made at T.
static void front_advance(void *user, uint64_t from, uint64_t to, const uint8_t *displayed)
{
    RunFront *f = (RunFront *)user;
    if (!f->selected)
        return;
    for (size_t i = 0; i < f->sheet_at.size(); i++) {
        uint64_t at = f->select_elapsed + (uint64_t)f->sheet_at[i];
        if (!f->taken[i] && at >= from && at < to)
            sheet_take(f, i, displayed);
    }
}

// ---- the run -----------------------------------------------------------

static int run_module(const RunOptions &o, const std::string &module, Host *host, RunFront *front)
{
    NativeModule m;
    std::string err;
    if (!native_check_services(&err)) {
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        return 1;
    }
    if (!native_load(module, &m, &err)) {
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        return 1;
    }
    unsigned result = 0;
    int t = host_clock(host);
    native_init(&m, &result);
    trace_call(host->trace, t, "init", result);
    const HostMenuEntry *e = host_find_entry(host, o.select, &err);
    if (!e || !e->entry->select) {
        std::fprintf(stderr, "kvhost run: module '%s': %s\n", module.c_str(),
                     e ? "its menu entry has no select action" : err.c_str());
        native_deinit(&m, &result);
        native_unload(&m);
        return 1;
    }
    std::string entry_name = e->menu + "/" + (e->entry->name ? e->entry->name : "");
    uint64_t start = host->elapsed;
    front->selected = true;
    front->select_elapsed = start;
    host_select(host, *e);

    // Times not passed yet show the frame left on screen.
    for (size_t i = 0; i < front->sheet_at.size(); i++) {
        if (front->taken[i])
            continue;
        if (start + (uint64_t)front->sheet_at[i] > host->elapsed)
            std::fprintf(stderr, "kvhost run: --sheet-at %" PRId64 " is after the end of the run (%" PRIu64
                                 " ms); the sheet shows the last frame\n",
                         front->sheet_at[i], host->elapsed - start);
        sheet_take(front, i, host->displayed.data());
    }

    t = host_clock(host);
    native_deinit(&m, &result);
    trace_call(host->trace, t, "deinit", result);
    native_unload(&m);
    host->menu.clear();   // its entries lived in the module

    std::printf("kvhost run: '%s' of %s, headless\n", entry_name.c_str(), module.c_str());
    return 0;
}

int run_main(int argc, char **argv)
{
    RunOptions o;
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
    // itself in float may never sleep; without work time its run then never
    // ends. The clock contract stays as it is: say so instead.
    if ((o.clock_start >= (1 << 30) || o.clock_start <= -(1 << 30)) && o.work_ms == 0)
        std::fprintf(stderr, "kvhost run: warning: --clock-start %" PRId64 " is 2^30 ms or more from 0: "
                             "there a float clock steps 128 ms, a module pacing itself in float may "
                             "never sleep, and frames that do not sleep take no virtual time; pass "
                             "--work-ms 1 or more\n",
                     o.clock_start);

    std::string dir = exe_dir();
    std::string module = o.module.empty() ? dir + "/demo.so" : o.module;
    HostConfig cfg;
    cfg.clock_start = (int)o.clock_start;
    cfg.work_ms = (int)o.work_ms;
    cfg.seed = (uint32_t)o.seed;
    cfg.halfshutter_at = o.halfshutter_at;
    cfg.shutdown_at = o.shutdown_at;
    cfg.card_dir = o.card.empty() ? dir + "/card" : o.card;
    if (!is_dir(cfg.card_dir)) {
        if (!o.card.empty()) {
            std::fprintf(stderr, "kvhost run: card folder '%s' is not a folder\n", o.card.c_str());
            return 1;
        }
        std::fprintf(stderr, "kvhost run: note: no card folder at '%s'; every card file is missing\n",
                     cfg.card_dir.c_str());
    }

    RunFront front;
    front.frames_dir = o.frames;
    front.sheet_at = o.sheet_at;
    front.sheet.resize(o.sheet_at.size());
    front.taken.assign(o.sheet_at.size(), false);
    if (!o.frames.empty() && !is_dir(o.frames) && mkdir(o.frames.c_str(), 0777) != 0) {
        std::fprintf(stderr, "kvhost run: cannot make frames folder '%s': %s\n", o.frames.c_str(),
                     std::strerror(errno));
        return 1;
    }

    Trace trace;
    std::string err;
    if (!o.trace.empty() && !trace_open(&trace, o.trace, &err)) {
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        return 1;
    }

    Host *host = new Host();
    host->trace = o.trace.empty() ? nullptr : &trace;
    host->hooks.user = &front;
    host->hooks.present = front_present;
    host->hooks.advance = front_advance;
    host_init(host, cfg);
    host_bind(host);
    rc = run_module(o, module, host, &front);
    int unfreed = host_release(host);
    host_bind(nullptr);

    if (!o.trace.empty() && !trace_close(&trace, &err)) {
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        rc = 1;
    }
    if (rc) {
        delete host;
        return rc;
    }

    int64_t end_ms = (int64_t)host->elapsed;
    std::printf("  virtual time   %" PRId64 " ms (clock %d to %d)\n", end_ms, cfg.clock_start,
                host_clock(host));
    std::printf("  presents       %d\n", host->presents);
    std::printf("  beeps          %d\n", host->beeps);
    std::printf("  card           %d read, %d freed, %d left unfreed", host->reads, host->frees, unfreed);
    if (host->refused_paths || host->bad_frees)
        std::printf(", %d paths refused, %d bad frees", host->refused_paths, host->bad_frees);
    std::printf("\n");
    if (!o.trace.empty())
        std::printf("  trace          %s (%ld events)\n", o.trace.c_str(), trace.events);
    if (!o.frames.empty()) {
        if (!front.frame_err.empty()) {
            std::fprintf(stderr, "kvhost run: %s; the run was stopped there\n", front.frame_err.c_str());
            rc = 1;
        }
        std::printf("  frames         %s (%d PNG files)\n", o.frames.c_str(), front.frames_written);
    }
    if (!o.wav.empty()) {
        if (beeper_write_wav(&host->beeper, end_ms, o.wav, &err)) {
            std::printf("  wav            %s (%.3f s)\n", o.wav.c_str(), (double)end_ms / 1000.0);
        } else {
            std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
            rc = 1;
        }
    }
    if (!o.sheet.empty()) {
        if (image_write_png(o.sheet, image_contact_sheet(front.sheet), &err)) {
            std::printf("  contact sheet  %s (%zu frames)\n", o.sheet.c_str(), front.sheet.size());
        } else {
            std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
            rc = 1;
        }
    }
    delete host;
    return rc;
}
