// run_cli.cpp - `kvhost run`: its command line, and the choice of edge.
//
// One table of options (CLI11 through frontends/cli.h) for every way a run
// can go: the run layer's own (module, card, clock, buttons, trace, WAV,
// loader settings), then each edge's. Which edge runs: --record films it,
// --headless runs it on the virtual clock as fast as it goes, and with
// neither the window plays it when there is a display.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "core/services.h"
#include "frontends/cli.h"
#include "frontends/commands.h"
#include "frontends/edges.h"
#include "loaders/arm.h"
#include "loaders/native.h"
#include "util/text.h"

namespace {

// A text option that must not be empty ("--trace ''" is a mistake, not a
// file name).
CLI::Option *text_option(CLI::App &app, const std::string &name, std::string *value, const char *type,
                         const std::string &help)
{
    return app.add_option(name, *value, help)
        ->type_name(type)
        ->check(CLI::Validator(
            [](std::string &s) { return s.empty() ? std::string("needs a non-empty value") : std::string(); },
            "", "non-empty"));
}

// "1000,20500": ms since the selection, each 0 to INT_MAX.
CLI::Validator ms_list()
{
    return CLI::Validator(
        [](std::string &s) {
            size_t start = 0;
            for (;;) {
                size_t comma = s.find(',', start);
                std::string item = s.substr(start, comma == std::string::npos ? comma : comma - start);
                int64_t v;
                if (!parse_int(item.c_str(), 0, INT_MAX, &v))
                    return "'" + s + "' is not a list of ms from 0 to " + std::to_string(INT_MAX) +
                           ", like 1000,20500";
                if (comma == std::string::npos)
                    return std::string();
                start = comma + 1;
            }
        },
        "", "ms list");
}

std::vector<int64_t> parse_ms_list(const std::string &s)
{
    std::vector<int64_t> out;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        int64_t v = 0;
        parse_int(s.substr(start, comma == std::string::npos ? comma : comma - start).c_str(), 0, INT_MAX, &v);
        out.push_back(v);
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

int list_services(const CLI::App &app)
{
    std::string err;
    bool ok = native_check_services(&err);
    for (const HostServiceName *s = host_service_names; s->name; s++)
        std::printf("%-24s %s\n", s->name, s->is_var ? "variable" : "function");
    return ok ? CLI_OK : cli_fail(app, err);
}

}   // namespace

int run_main(int argc, char **argv)
{
    CLI::App app{"Loads MODULE (default: demo.so next to kvhost), calls its init, runs the selected menu "
                 "entry to its end, then its deinit. A camera module (.mo) runs in the ARM emulator.",
                 "kvhost run"};
    cli_setup(app);
    // An option given twice takes its last value, so a script's defaults
    // can be overridden by appending.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    RunOptions ro;
    HeadlessOptions ho;
    WindowOptions wo;
    RecordOptions rec;
    bool headless = false, list = false;
    std::vector<std::string> modules;
    std::string sheet_at;
    int64_t from = 0, to = -1, scale = 0, record_scale = 0;

    app.add_option("MODULE", modules, "the module file (a native .so or a camera .mo)")->type_name("");

    // The run layer's options, the same for every edge.
    text_option(app, "--trace", &ro.trace, "FILE", "write the JSON Lines trace of every host call");
    text_option(app, "--wav", &ro.wav, "FILE", "write the beeper's sound, 48 kHz mono, up to the end of the run");
    text_option(app, "--card", &ro.card, "DIR", "the card folder (default: card next to kvhost)");
    text_option(app, "--select", &ro.select, "MENU/ENTRY", "the menu entry to run (default: the first registered)");
    cli_int(app, "--clock-start", &ro.clock_start, INT_MIN, INT_MAX,
            "clock value when the host starts (default 0); from +/-2^30 on a float clock steps 128 ms "
            "and a module may never sleep: pass --work-ms 1 or more");
    cli_int(app, "--work-ms", &ro.work_ms, 0, INT_MAX, "ms the clock advances after each present (default 0)");
    cli_int(app, "--seed", &ro.seed, 0, UINT32_MAX, "rand's seed (default 1)");
    cli_int(app, "--halfshutter-at", &ro.halfshutter_at, INT_MIN, INT_MAX, "half-shutter pressed from this clock value on");
    cli_int(app, "--shutdown-at", &ro.shutdown_at, INT_MIN, INT_MAX, "host requests shutdown from this clock value on");
    cli_int(app, "--max-virtual-ms", &ro.max_virtual_ms, 1, INT_MAX,
            "ask a module still running this long after its selection to shut down, and stop it 10 s "
            "later (default 600000)");
    cli_int(app, "--repeat", &ro.repeat, 1, 1000,
            "select the entry N times in one load, each run from a fresh host (clock, rand, bitmaps); the "
            "module keeps its own state between them");
    cli_int(app, "--max-instructions", &ro.loader.max_instructions, 1, INT64_MAX,
            "camera module: stop a run whose code has not returned after N instructions (default 10^12, "
            "far above a whole demo's)");
    cli_int(app, "--stack-bytes", &ro.loader.stack_bytes, 64, ARM_MAX_STACK_BYTES,
            "camera module: the stack it runs on, a multiple of 8, with a guard page below (default 8192, a "
            "camera task's)");
    cli_int(app, "--memory-bytes", &ro.memory_bytes, 1, INT32_MAX,
            "camera module: what its image and the card buffers it holds at once may come to (default 2097152)");
    app.add_flag("--skip-alignment-check", ro.loader.skip_alignment_check,
                 "camera module: do not check loads and stores for the camera's alignment (the run takes "
                 "about two thirds of the time; the summary says it was skipped)");
    text_option(app, "--libgcc", &ro.loader.libgcc, "FILE",
                "camera module: the run-time helpers' archive (ARM-state soft-float libgcc.a; default from "
                "the gcc-arm-none-eabi package)");
    app.add_flag("--list-services", list, "list the host services and check they are exported");

    // The headless edge.
    app.add_flag("--headless", headless, "run without a window on the virtual clock, as fast as it goes");
    text_option(app, "--frames", &ho.frames, "DIR", "write each present as DIR/frame-00001.png, ... (headless)");
    CLI::Option *sheet = text_option(app, "--contact-sheet", &ho.sheet, "FILE",
                                     "write the frames on screen at the --sheet-at times as one PNG (headless)");
    CLI::Option *at = app.add_option("--sheet-at", sheet_at, "times for the sheet, in ms after the entry is selected")
                          ->type_name("T1,T2,...")
                          ->check(ms_list());

    // The window and the recording.
    cli_int(app, "--scale", &scale, 1, 16, "window: enlarge each pixel N times (default: the largest that fits)");
    app.add_flag("--fullscreen", wo.fullscreen, "window: fullscreen (F11 toggles)");
    cli_int(app, "--from", &from, 0, INT_MAX, "window, record: start showing at this ms after selection; "
                                              "before it the run goes fast and undrawn");
    cli_int(app, "--to", &to, 0, INT_MAX, "window, record: ask the module to shut down at this ms after selection");
    text_option(app, "--script", &wo.script, "FILE", "window: timed key events, for tests")->group("");
    text_option(app, "--record", &rec.path, "FILE", "film the run on the virtual clock: FILE.mp4 (H.264 and AAC "
                                                    "through ffmpeg) or FILE.gif");
    cli_int(app, "--record-scale", &record_scale, 1, 16, "record: enlarge each pixel N times (default 2 for .mp4, 1 for .gif)");

    if (int rc = cli_parse(app, argc, argv); rc != CLI_GO_ON)
        return rc;
    if (list)
        return list_services(app);
    if (modules.size() > 1)
        return cli_usage_error(app, "more than one module given: '" + modules[0] + "' and '" + modules[1] + "'");
    if (!modules.empty())
        ro.module = modules[0];
    if (at->count() && !sheet->count())
        return cli_usage_error(app, "--sheet-at needs --contact-sheet FILE");
    if (sheet->count() && !at->count())
        return cli_usage_error(app, "--contact-sheet needs --sheet-at T1,T2,...");
    if (at->count())
        ho.sheet_at = parse_ms_list(sheet_at);
    if (ro.repeat > 1 && (!ro.wav.empty() || !ho.frames.empty() || !ho.sheet.empty() || !rec.path.empty()))
        return cli_usage_error(app, "--repeat writes one trace of all its runs; --wav, --frames, "
                                    "--contact-sheet and --record describe one run: leave them out");
    if (to >= 0 && to <= from)
        return cli_usage_error(app, "--to " + std::to_string(to) + " must come after --from " + std::to_string(from));
    // Past 2^30 a float holds the clock only to 128 ms, so a module pacing
    // itself in float may never sleep, and frames that do not sleep take
    // no virtual time: without work time such a run never ends. Refused,
    // with the fix, rather than changing the clock the user asked for.
    if ((ro.clock_start >= (1 << 30) || ro.clock_start <= -(1 << 30)) && ro.work_ms == 0)
        return cli_usage_error(app, "--clock-start " + std::to_string(ro.clock_start) +
                                        " is 2^30 ms or more from 0: there a float clock steps 128 ms, a module "
                                        "pacing itself in float may never sleep, and frames that do not sleep "
                                        "take no virtual time, so the run would never end; add --work-ms 1 or more");

    EdgeSpan span;
    span.from_ms = from;
    span.to_ms = to;
    if (!rec.path.empty()) {
        if (headless || !ho.frames.empty() || !ho.sheet.empty())
            return cli_usage_error(app, "--record films the run itself; --headless, --frames and --contact-sheet "
                                        "are for a run without one");
        rec.scale = (int)record_scale;
        rec.span = span;
        return record_run(ro, rec);
    }
    bool edge_options = scale || wo.fullscreen || from || to >= 0 || !wo.script.empty();
    if (headless || !ho.frames.empty() || !ho.sheet.empty()) {
        if (edge_options)
            return cli_usage_error(app, "--scale, --fullscreen, --from, --to and --script are for the window "
                                        "(or, --from and --to, for --record); a headless run takes --shutdown-at");
        return headless_run(ro, ho);
    }
    if (!window_display_present())
        return cli_fail(app, "there is no display to open a window on: add --headless to run on the virtual "
                             "clock, or --record FILE.mp4 to film the run");
    wo.scale = (int)scale;
    wo.span = span;
    return window_run(ro, wo);
}
