// options.h - the one table of run options, and every check on them.
//
// `kvhost run`, `kvhost profile` and the web page take their options from
// this table, by the same names, with the same ranges and the same help:
// run and profile through CLI11 (options_cli.cpp), the web page through
// options_parse (its query parameters become "--name=value"). Which front
// end takes an option is a column of its row; an option a front end does
// not take is refused there as unknown.
//
// After parsing, options_check makes every check that is about more than
// one value (the clock start the pacing cannot leave, --to after --from,
// --sheet-at with --contact-sheet, ...), before any file is opened or the
// module is loaded, with the same message in every front end.
//
// To add an option: a field in RunArgs, a row in options.cpp (its kind,
// fronts, range and help), and, when it depends on another, a line in
// options_check.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "frontends/run.h"

// The front ends, as bits of a row's `fronts`.
enum : unsigned {
    FRONT_RUN = 1,       // kvhost run
    FRONT_PROFILE = 2,   // kvhost profile
    FRONT_WEB = 4,       // the web page (and its node runner)
};

// Every option's value as the user gave it; the defaults are the
// documented ones. `given` holds the names of the options given.
struct RunArgs {
    std::string module;   // the MODULE argument
    std::string trace, wav, card, select, libgcc;
    int64_t clock_start = 0, work_ms = 0, seed = 1;
    int64_t halfshutter_at = HOST_NEVER, shutdown_at = HOST_NEVER;
    int64_t max_virtual_ms = 600000, repeat = 1, max_instructions = 0;
    int64_t max_still_calls = (int64_t)HOST_DEFAULT_MAX_STILL_CALLS;
    int64_t max_still_events = (int64_t)HOST_DEFAULT_MAX_STILL_EVENTS, max_still_instructions = 0;
    int64_t max_compute_seconds = RUN_DEFAULT_MAX_COMPUTE_SECONDS;
    // Camera module: its stack, the memory it may hold, the alignment check.
    int64_t stack_bytes = 0, memory_bytes = RUN_DEFAULT_MEMORY_BYTES;
    bool skip_alignment_check = false;
    bool list_services = false;
    // Headless outputs.
    bool headless = false;
    std::string frames, sheet;
    std::vector<int64_t> sheet_at;
    // Window, recording and page: ms after the selection.
    int64_t from = 0, to = -1, scale = 0;
    bool fullscreen = false;
    std::string script;
    bool hud = false;     // --hud
    bool watch = false;   // --watch [DIR]
    std::string watch_dir;
    std::string record;
    int64_t record_scale = 0;
    bool record_exact = false;
    std::string record_encoder;   // PRESET,CRF[,X264]: for benchmarks
    // Profile.
    std::string json, plot;
    int64_t top = 15;
    bool cross_check = false;
    // Page.
    bool virtual_time = false;
    int64_t pause_at = -1;

    std::set<std::string> given;
    bool has(const char *name) const { return given.count(name) != 0; }
};

enum OptionKind {
    OPT_INT,         // a whole number in [lo, hi]
    OPT_TEXT,        // a non-empty text (a file, a folder, an entry name)
    OPT_FLAG,        // no value
    OPT_MS_LIST,     // "T1,T2,...": whole numbers in [lo, hi]
    OPT_TIME,        // ms after the selection in [lo, hi]: "41500" or MM:SS(.mmm), "00:41.5"
    OPT_FLAG_TEXT,   // a flag that may take a text: "--watch" or "--watch DIR"
};

struct OptionDef {
    const char *name;   // "--seed"; null ends the table
    unsigned fronts;    // FRONT_* bits
    OptionKind kind;
    int64_t RunArgs::*num;
    std::string RunArgs::*text;
    bool RunArgs::*flag;
    std::vector<int64_t> RunArgs::*list;
    int64_t lo, hi;
    const char *type;   // the value's label in the help: "N", "FILE"
    const char *help;
    bool hidden;   // left out of the help (test aids)
};

extern const OptionDef option_table[];

// "--seed: not a whole number from 0 to 4294967295": the message for a
// value an option refuses, the same in every front end.
std::string option_refusal(const OptionDef &d, const std::string &value);
// The check of one value, as CLI11 and options_parse both make it: true
// and the value stored in `a`, or false with *err.
bool option_set(const OptionDef &d, const std::string &value, RunArgs *a, std::string *err);

// Parses "--name=value", "--name value" and "--flag" (a flag also takes
// "=1", and "=0" for off) for front end `front`. False with *err naming the
// first argument refused: an option it does not take, a missing value, a
// value out of range.
bool options_parse(const std::vector<std::string> &args, unsigned front, RunArgs *a, std::string *err);

// Every check on more than one value, for front end `front`. False with
// *err when the combination cannot run.
bool options_check(const RunArgs &a, unsigned front, std::string *err);

// The run layer's part of the arguments.
RunOptions options_run(const RunArgs &a);
