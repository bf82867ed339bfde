// options.cpp - the one table of run options, its plain parser, and every
// check on more than one value (see options.h).
#include "frontends/options.h"

#include <climits>
#include <cstring>

#include "loaders/arm.h"
#include "util/text.h"

namespace {

// Front-end masks for the table's rows. options_parse matches a row only when its mask shares a
// bit with the front end that is parsing, so a row's mask decides who can use the option at all.
constexpr unsigned ALL = FRONT_RUN | FRONT_PROFILE | FRONT_WEB;
// Leaves out FRONT_WEB: an option with this mask, such as --wav, is an unknown option to the page.
constexpr unsigned COMMAND_LINE = FRONT_RUN | FRONT_PROFILE;

// The builders below each set the kind together with the member pointer that option_set follows
// for that kind, and leave the other pointers null. A row written by hand with a mismatched pair
// would make option_set write through a null member pointer. Here lo and hi are the range passed
// to parse_int and printed by option_refusal.
constexpr OptionDef num(const char *name, unsigned fronts, int64_t RunArgs::*v, int64_t lo, int64_t hi,
                        const char *help)
{
    return {name, fronts, OPT_INT, v, nullptr, nullptr, nullptr, lo, hi, "N", help, false};
}
// The only builder that can set the hidden mark, used for --script and --record-encoder. The zero
// range is a filler, since option_set checks a text only for being empty.
constexpr OptionDef text(const char *name, unsigned fronts, std::string RunArgs::*v, const char *type, const char *help,
                         bool hidden = false)
{
    return {name, fronts, OPT_TEXT, nullptr, v, nullptr, nullptr, 0, 0, type, help, hidden};
}
constexpr OptionDef flag(const char *name, unsigned fronts, bool RunArgs::*v, const char *help)
{
    return {name, fronts, OPT_FLAG, nullptr, nullptr, v, nullptr, 0, 0, "", help, false};
}
// The range holds for each item of the list, not for its length. Its upper end is the same number
// as MS_HI, which is declared further down, so a change to one needs the other.
constexpr OptionDef ms_list(const char *name, unsigned fronts, std::vector<int64_t> RunArgs::*v, const char *type,
                            const char *help)
{
    return {name, fronts, OPT_MS_LIST, nullptr, nullptr, nullptr, v, 0, INT_MAX, type, help, false};
}

// Shares the integer member slot with num and differs only in how the value is read. option_set
// passes just hi to parse_time_ms, so the lower bound of 0 is never handed over.
constexpr OptionDef time(const char *name, unsigned fronts, int64_t RunArgs::*v, int64_t hi, const char *help)
{
    return {name, fronts, OPT_TIME, v, nullptr, nullptr, nullptr, 0, hi, "T", help, false};
}
// Needs two members because the value is optional: the bool says that the option was given, the
// string holds what followed the equals sign, if anything.
constexpr OptionDef flag_text(const char *name, unsigned fronts, bool RunArgs::*f, std::string RunArgs::*v,
                              const char *type, const char *help)
{
    return {name, fronts, OPT_FLAG_TEXT, nullptr, v, f, nullptr, 0, 0, type, help, false};
}
// A clock value: the module's clock is a 32-bit int.
constexpr int64_t CLOCK_LO = INT_MIN, CLOCK_HI = INT_MAX;
// ms after the selection.
constexpr int64_t MS_HI = INT_MAX;

}   // namespace

// The row with a null name ends the table, and options_parse stops its search there, so it must
// stay last. The defaults named in the help texts are only words: nothing here sets them, so a
// changed default has to be changed in the text as well.
const OptionDef option_table[] = {
    // The run layer's, the same for every front end.
    text("--trace", ALL, &RunArgs::trace, "FILE", "write the JSON Lines trace of every host call"),
    text("--wav", COMMAND_LINE, &RunArgs::wav, "FILE",
         "write the beeper's sound, 48 kHz mono, up to the end of the run"),
    text("--card", ALL, &RunArgs::card, "DIR", "the card folder (default: card next to kvhost)"),
    text("--select", ALL, &RunArgs::select, "MENU/ENTRY", "the menu entry to run (default: the first registered)"),
    num("--clock-start", ALL, &RunArgs::clock_start, CLOCK_LO, CLOCK_HI,
        "clock value when the host starts (default 0); from +/-2^30 on a float clock steps 128 ms "
        "and a module may never sleep: pass --work-ms 1 or more"),
    num("--work-ms", ALL, &RunArgs::work_ms, 0, INT_MAX, "ms the clock advances after each present (default 0)"),
    num("--seed", ALL, &RunArgs::seed, 0, UINT32_MAX, "rand's seed (default 1)"),
    num("--halfshutter-at", ALL, &RunArgs::halfshutter_at, CLOCK_LO, CLOCK_HI,
        "half-shutter pressed from this clock value on"),
    num("--shutdown-at", ALL, &RunArgs::shutdown_at, CLOCK_LO, CLOCK_HI,
        "host requests shutdown from this clock value on"),
    num("--max-virtual-ms", ALL, &RunArgs::max_virtual_ms, 1, INT_MAX,
        "ask a module still running this long after its selection to shut down, and stop it 10 s "
        "later (default 600000)"),
    num("--max-still-calls", ALL, &RunArgs::max_still_calls, 1, INT64_MAX,
        "ask a module that makes N service calls while the clock stands still (no sleep, no work time) "
        "to shut down, and stop it after as many more (default 1000000)"),
    num("--max-still-events", ALL, &RunArgs::max_still_events, 1, INT64_MAX,
        "the same for N of the calls the trace records (drawing, sound, sleeps, card files), which bounds "
        "the trace of a loop that goes nowhere (default 10000)"),
    num("--max-compute-seconds", COMMAND_LINE, &RunArgs::max_compute_seconds, 1, 3600,
        "native module: stop it when it has computed this many seconds of wall time without calling a "
        "service, which nothing on a clock does (default 10)"),
    num("--repeat", ALL, &RunArgs::repeat, 1, 1000,
        "select the entry N times in one load, each run from a fresh host (clock, rand, bitmaps); the "
        "module keeps its own state between them"),
    num("--max-instructions", COMMAND_LINE, &RunArgs::max_instructions, 1, INT64_MAX,
        "camera module: stop a run whose code has not returned after N instructions (default 10^12, "
        "far above a whole demo's)"),
    num("--max-still-instructions", COMMAND_LINE, &RunArgs::max_still_instructions, 1, INT64_MAX,
        "camera module: ask a module that runs N instructions while the clock stands still to shut down, "
        "and stop it after as many more (default 50000000)"),
    num("--stack-bytes", COMMAND_LINE, &RunArgs::stack_bytes, 64, ARM_MAX_STACK_BYTES,
        "camera module: the stack it runs on, a multiple of 8, with a guard page below (default 8192, a "
        "camera task's)"),
    num("--memory-bytes", COMMAND_LINE, &RunArgs::memory_bytes, 1, INT_MAX,
        "camera module: what its image and the card buffers it holds at once may come to (default 2097152)"),
    flag("--skip-alignment-check", COMMAND_LINE, &RunArgs::skip_alignment_check,
         "camera module: do not check loads and stores for the camera's alignment (the run takes about two "
         "thirds of the time; the summary says it was skipped)"),
    text("--libgcc", COMMAND_LINE, &RunArgs::libgcc, "FILE",
         "camera module: the run-time helpers' archive (ARM-state soft-float libgcc.a; default from "
         "the gcc-arm-none-eabi package)"),
    flag("--list-services", FRONT_RUN, &RunArgs::list_services, "list the host services and check they are exported"),

    // Headless.
    flag("--headless", COMMAND_LINE, &RunArgs::headless,
         "run without a window on the virtual clock, as fast as it goes (a profile always does)"),
    text("--frames", FRONT_RUN, &RunArgs::frames, "DIR", "write each present as DIR/frame-00001.png, ... (headless)"),
    text("--contact-sheet", FRONT_RUN, &RunArgs::sheet, "FILE",
         "write the frames on screen at the --sheet-at times as one PNG (headless)"),
    ms_list("--sheet-at", FRONT_RUN, &RunArgs::sheet_at, "T1,T2,...",
            "times for the sheet, in ms after the entry is selected"),

    // What is shown: the window, the recording and the page.
    num("--scale", FRONT_RUN | FRONT_WEB, &RunArgs::scale, 1, 16,
        "window, page: enlarge each pixel N times (default: the largest that fits)"),
    flag("--fullscreen", FRONT_RUN, &RunArgs::fullscreen, "window: fullscreen (F11 toggles)"),
    time("--from", FRONT_RUN | FRONT_WEB, &RunArgs::from, MS_HI,
         "window, record, page: start showing at this time after selection (ms, or MM:SS.mmm); before it "
         "the run goes fast and undrawn"),
    time("--to", FRONT_RUN | FRONT_WEB, &RunArgs::to, MS_HI,
         "window, record, page: ask the module to shut down at this time after selection (ms, or MM:SS.mmm)"),
    text("--script", FRONT_RUN, &RunArgs::script, "FILE", "window: timed key events, for tests", true),
    flag("--hud", FRONT_RUN, &RunArgs::hud, "window: show the camera-cost overlay from the start (C toggles it)"),
    flag_text("--watch", FRONT_RUN, &RunArgs::watch, &RunArgs::watch_dir, "[DIR]",
              "window: rebuild the module with its build when a source is saved, and reload it at the same "
              "moment (DIR: the folder to watch; default: the folders of the sources its build names)"),
    text("--record", FRONT_RUN, &RunArgs::record, "FILE",
         "film the run on the virtual clock: FILE.mp4 (H.264 and AAC through ffmpeg) or FILE.gif"),
    num("--record-scale", FRONT_RUN, &RunArgs::record_scale, 1, 16,
        "record: enlarge each pixel N times (default 2 for .mp4, 1 for .gif)"),
    flag("--record-exact", FRONT_RUN, &RunArgs::record_exact,
         "record: an .mp4 with every pixel's colour as it is, 4:4:4 lossless at 720 x 480 (for players that "
         "enlarge without smoothing)"),
    text("--record-encoder", FRONT_RUN, &RunArgs::record_encoder, "PRESET,CRF[,X264]",
         "record: the H.264 encoder's settings, for benchmarks", true),

    // The profile's.
    text("--json", FRONT_PROFILE, &RunArgs::json, "FILE", "write one object per scene"),
    text("--plot", FRONT_PROFILE, &RunArgs::plot, "FILE.png",
         "write the cost of each frame over the run's seconds, stacked as module, helpers "
         "and host calls, the scenes named"),
    num("--top", FRONT_PROFILE, &RunArgs::top, 0, 100000, "how many of the hottest functions to list (default 15)"),
    flag("--cross-check", FRONT_PROFILE, &RunArgs::cross_check,
         "also count every instruction with a hook on each (slow) and fail when the counts differ"),

    // The page's.
    flag("--virtual", FRONT_WEB, &RunArgs::virtual_time, "no pacing: the run goes as fast as it can, silent"),
    num("--pause-at", FRONT_WEB, &RunArgs::pause_at, 0, MS_HI,
        "pause at this ms after selection, showing the frame on screen then"),

    {nullptr, 0, OPT_FLAG, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, false},
};

// Builds the message for a value that option_set turned down, from the same row that set the
// limits, so the text follows the table. For --repeat, with limits 1 and 1000, it reads "--repeat:
// not a whole number from 1 to 1000".
std::string option_refusal(const OptionDef &d, const std::string &value)
{
    std::string range = std::to_string(d.lo) + " to " + std::to_string(d.hi);
    switch (d.kind) {
    case OPT_INT: return std::string(d.name) + ": not a whole number from " + range;
    case OPT_MS_LIST:
        return std::string(d.name) + ": '" + value + "' is not a list of ms from " + range + ", like 1000,20500";
    case OPT_TEXT: return std::string(d.name) + ": needs a non-empty value";
    case OPT_FLAG: return std::string(d.name) + ": takes no value but 1 (on) or 0 (off), not '" + value + "'";
    case OPT_TIME:
        return std::string(d.name) + ": not a time: ms (41500) or MM:SS(.mmm) (00:41.5), up to " + format_time_ms(d.hi);
    // option_set takes whatever value comes with this kind, so it never asks for this text; the
    // bare name just completes the switch.
    case OPT_FLAG_TEXT: return d.name;
    }
    // Reached only by a kind outside the cases above; without it such a kind would run off the end
    // of a function that must return a string.
    return d.name;
}

// Checks one value and stores it. The member is written only after the check has passed, so a
// refused value leaves the arguments as they were. Giving an option twice is no error: the later
// value replaces the earlier one.
bool option_set(const OptionDef &d, const std::string &value, RunArgs *a, std::string *err)
{
    switch (d.kind) {
    case OPT_INT: {
        int64_t v;
        if (!parse_int(value.c_str(), d.lo, d.hi, &v)) {
            *err = option_refusal(d, value);
            return false;
        }
        a->*d.num = v;
        break;
    }
    case OPT_TEXT:
        // With --json= the value is empty and is refused here, so a text option that was given
        // holds at least one character.
        if (value.empty()) {
            *err = option_refusal(d, value);
            return false;
        }
        a->*d.text = value;
        break;
    case OPT_FLAG:
        // The empty string is what options_parse passes for a bare flag, so it has to be accepted
        // along with 1 and 0.
        if (value != "" && value != "1" && value != "0") {
            *err = option_refusal(d, value);
            return false;
        }
        // Empty and 1 both switch the flag on. With --headless=0 the member becomes false, yet the
        // name still counts as given below, so a rule that cares whether a flag is on must test
        // the member.
        a->*d.flag = value != "0";
        break;
    case OPT_TIME: {
        int64_t v;
        if (!parse_time_ms(value.c_str(), d.hi, &v)) {
            *err = option_refusal(d, value);
            return false;
        }
        a->*d.num = v;
        break;
    }
    case OPT_FLAG_TEXT:
        // On even with an empty value: a plain --watch leaves watch_dir empty, while --watch=src
        // sets it to src.
        a->*d.flag = true;
        a->*d.text = value;
        break;
    case OPT_MS_LIST: {
        // Collected apart from the arguments, so a bad item halfway through a list does not leave
        // the first items stored.
        std::vector<int64_t> out;
        size_t start = 0;
        for (;;) {
            // For "1000,20500" the first comma is at 4, which gives the item "1000" and moves
            // start to 5; no further comma is found, so the rest, "20500", is the last item. Order
            // and duplicates are kept. A trailing comma leaves an empty last item, which goes
            // through parse_int like the others.
            size_t comma = value.find(',', start);
            std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
            int64_t v;
            if (!parse_int(item.c_str(), d.lo, d.hi, &v)) {
                *err = option_refusal(d, value);
                return false;
            }
            out.push_back(v);
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        a->*d.list = out;
        break;
    }
    }
    // Kept by name because a value alone cannot tell a default from the same value typed by the
    // user, and several rules in options_check depend on that difference.
    a->given.insert(d.name);
    return true;
}

// Takes options only; an argument that matches no row, a file name included, is refused. It stops
// at the first fault, and what came before it is already stored, so after a false return the
// arguments are partly filled. Rules between options are left to options_check, which makes their
// order free.
bool options_parse(const std::vector<std::string> &args, unsigned front, RunArgs *a, std::string *err)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        size_t eq = arg.find('=');
        // Splits at the first equals sign, so --trace=a=b has the value "a=b". Without one, eq is
        // npos and substr gives the whole argument.
        std::string name = arg.substr(0, eq);
        const OptionDef *d = option_table;
        // Both the name and the front end must match, so --plot is as unknown to a run as a
        // misspelt name.
        while (d->name && (name != d->name || !(d->fronts & front)))
            d++;
        if (!d->name) {
            *err = "unknown option '" + name + "'";
            return false;
        }
        std::string value;
        if (eq != std::string::npos) {
            // These two kinds never take the next argument, because a bare one is complete. A
            // folder for --watch must therefore be joined to it, as in --watch=src.
            value = arg.substr(eq + 1);
        } else if (d->kind != OPT_FLAG && d->kind != OPT_FLAG_TEXT) {
            if (i + 1 >= args.size()) {
                *err = std::string(d->name) + ": needs a value (" + d->type + ")";
                return false;
            }
            // Taken as it stands, even with a leading dash: --clock-start -5 needs that, and it
            // also means that --trace --wav names a file "--wav". The increment keeps the loop
            // from reading the value as an option.
            value = args[++i];
        }
        if (!option_set(*d, value, a, err))
            return false;
    }
    return true;
}

// Runs on the finished arguments and changes none of them; the first broken rule gives the
// message. Ranges of single values are not checked again, as option_set has applied them.
bool options_check(const RunArgs &a, unsigned front, std::string *err)
{
    auto refuse = [err](const std::string &m) {
        *err = m;
        return false;
    };
    if (a.has("--sheet-at") && !a.has("--contact-sheet"))
        return refuse("--sheet-at needs --contact-sheet FILE");
    if (a.has("--contact-sheet") && !a.has("--sheet-at"))
        return refuse("--contact-sheet needs --sheet-at T1,T2,...");
    // Tests the count, not whether the option was given, so --repeat 1 goes together with --wav.
    if (a.repeat > 1 && (a.has("--wav") || a.has("--frames") || a.has("--contact-sheet") || a.has("--record")))
        return refuse("--repeat writes one trace of all its runs; --wav, --frames, --contact-sheet and --record "
                      "describe one run: leave them out");
    // The table's range cannot express a step, so it is checked here: 100 leaves 4 and is refused,
    // 104 passes.
    if (a.stack_bytes % 8)
        return refuse("--stack-bytes " + std::to_string(a.stack_bytes) +
                      " is not a multiple of 8: the ARM procedure call standard keeps the stack on 8 bytes");
    // A negative value means that no end was asked for, as the option itself starts at 0. Equal
    // times are refused too, since they would leave nothing to show.
    if (a.to >= 0 && a.to <= a.from)
        return refuse("--to " + std::to_string(a.to) + " must come after --from " + std::to_string(a.from));
    // Equal times are allowed here: pausing at the very moment the showing starts still has a
    // frame to show.
    if (a.pause_at >= 0 && a.pause_at < a.from)
        return refuse("--pause-at " + std::to_string(a.pause_at) + " comes before --from " + std::to_string(a.from) +
                      ": nothing is shown before --from");
    // Past 2^30 a float holds the clock only to 128 ms, so a module pacing
    // itself in float may never sleep, and frames that do not sleep take
    // no virtual time: without work time such a run never ends. Refused,
    // with the fix, rather than changing the clock the user asked for.
    if ((a.clock_start >= (1 << 30) || a.clock_start <= -(1 << 30)) && a.work_ms == 0)
        return refuse("--clock-start " + std::to_string(a.clock_start) +
                      " is 2^30 ms or more from 0: there a float clock steps 128 ms, a module pacing itself in "
                      "float may never sleep, and frames that do not sleep take no virtual time, so the run "
                      "would never end; add --work-ms 1 or more");
    // The rest concerns choosing between window, recording and headless run, a choice only this
    // front end offers.
    if (front == FRONT_RUN) {
        // Asking for frames or a contact sheet makes a run headless without --headless, so the
        // rules below must use this value and not the flag alone.
        bool headless = a.headless || a.has("--frames") || a.has("--contact-sheet");
        if (a.has("--record") && headless)
            return refuse("--record films the run itself; --headless, --frames and --contact-sheet are for a run "
                          "without one");
        // --from and --to are left out because a recording takes them as well; the headless rule
        // adds them itself. --fullscreen is tested by its member, so --fullscreen=0 clashes with
        // nothing.
        bool window_only = a.has("--scale") || a.fullscreen || a.has("--script");
        if (a.has("--record") && window_only)
            return refuse("--scale, --fullscreen and --script are for the window; a recording takes --record-scale");
        if (headless && (window_only || a.has("--from") || a.has("--to")))
            return refuse("--scale, --fullscreen, --from, --to and --script are for the window (or, --from and "
                          "--to, for --record); a headless run takes --shutdown-at");
        if ((a.has("--record") || headless) && (a.watch || a.hud))
            return refuse("--watch and --hud are for the window");
        // Each of these only shapes a recording, so without --record it would have no effect; the
        // user is told so instead of having it ignored.
        for (const char *o : {"--record-scale", "--record-exact", "--record-encoder"})
            if (a.has(o) && !a.has("--record"))
                return refuse(std::string(o) + " needs --record FILE");
        if (a.record_exact && a.has("--record-scale"))
            return refuse("--record-exact films the module's own 720 x 480 pixels; leave out --record-scale and "
                          "let the player enlarge them");
    }
    return true;
}

// Hands the run layer its part of the arguments. Outputs and display settings such as --frames,
// --record and --scale are not copied, so a front end reads those from RunArgs. The narrowing
// casts rely on the table's ranges, so the arguments should have come through option_set.
RunOptions options_run(const RunArgs &a)
{
    RunOptions o;
    o.module = a.module;
    o.card = a.card;
    o.trace = a.trace;
    o.wav = a.wav;
    o.select = a.select;
    o.clock_start = a.clock_start;
    o.work_ms = a.work_ms;
    o.seed = a.seed;
    o.halfshutter_at = a.halfshutter_at;
    o.shutdown_at = a.shutdown_at;
    o.max_virtual_ms = a.max_virtual_ms;
    // The table's lower bound of 1 keeps a negative number from turning into a huge unsigned limit
    // here; the same goes for the instruction limits below.
    o.max_still_calls = (uint64_t)a.max_still_calls;
    o.max_still_events = (uint64_t)a.max_still_events;
    o.repeat = (int)a.repeat;
    o.from_ms = a.from;
    o.to_ms = a.to;
    o.loader.max_instructions = (uint64_t)a.max_instructions;
    o.loader.max_still_instructions = (uint64_t)a.max_still_instructions;
    // Seconds become ms. The largest value allowed, 3600, gives 3600000, which fits easily in 32
    // bits; a higher limit in the table must keep the product below 2^32.
    o.loader.max_compute_ms = (uint32_t)(a.max_compute_seconds * 1000);
    o.loader.libgcc = a.libgcc;
    o.loader.stack_bytes = (uint32_t)a.stack_bytes;
    o.loader.skip_alignment_check = a.skip_alignment_check;
    o.memory_bytes = a.memory_bytes;
    return o;
}
