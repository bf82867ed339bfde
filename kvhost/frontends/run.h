// run.h - the run layer: what every front end that runs a module shares.
//
// The options of a run (module, card, clock start, work time, seed,
// buttons, trace, WAV, entry), its lifecycle (choose the loader by the
// file, load, host_init, init, take the entry, select, deinit, unload), the
// summary and the exit codes stand here once. A front end (headless,
// window, record, profile) is a RunEdge: a record of callbacks, each given
// the Host, filled in by the edge; a null callback is not called.
//
// The layer owns the loop only in the sense the camera does: the module
// runs inside its select action, and time moves only through the host, so
// an edge acts in its present and advance callbacks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"
#include "loaders/loader.h"
#include "util/outfile.h"

// The memory a camera module may use, unless told otherwise: see the README.
constexpr int64_t RUN_DEFAULT_MEMORY_BYTES = 2 << 20;
// The wall seconds a native module may compute without calling a service
// before it is stopped: see the README. The demo's longest stretch between
// two calls is well under a millisecond.
constexpr int64_t RUN_DEFAULT_MAX_COMPUTE_SECONDS = 10;

struct RunOptions {
    std::string module;   // default: demo.so next to kvhost
    std::string card;     // default: card next to kvhost
    std::string trace, wav, select;
    int64_t clock_start = 0, work_ms = 0, seed = 1;
    int64_t halfshutter_at = HOST_NEVER, shutdown_at = HOST_NEVER;
    // Virtual ms after selection at which a module still running is asked
    // to shut down, and a little later stopped: a guard against a module
    // that never returns. Far past the demo's 111 s.
    int64_t max_virtual_ms = 600000;
    // Service calls while virtual time stands still after which the module
    // is asked to shut down, and as many again after which it is stopped
    // (core/host.h).
    uint64_t max_still_calls = HOST_DEFAULT_MAX_STILL_CALLS;
    uint64_t max_still_events = HOST_DEFAULT_MAX_STILL_EVENTS;   // of them, the calls the trace records
    // Selections of the entry in one load. Each starts from a fresh host
    // (host_init) with the menu kept; the module keeps its own state, as it
    // does when a user selects the entry again on the camera.
    int repeat = 1;
    // What a camera module may hold at once: its own image and the card
    // buffers it has not freed. A run that holds more fails.
    int64_t memory_bytes = RUN_DEFAULT_MEMORY_BYTES;
    // --from and --to, in ms after each selection: the layer asks for
    // shutdown at `to_ms` (-1: never), and a run that ends before
    // `from_ms` showed nothing, which is a failure of the run.
    int64_t from_ms = 0, to_ms = -1;
    LoaderOptions loader;   // its `program` is set from ours by run_session
    // How every message of the run begins: the command the user typed.
    std::string program = "kvhost run";
    // A module linked into this program (the web build's), run instead of
    // loading `module`: no loader is asked and nothing is unloaded.
    HostModule *linked = nullptr;
};

struct RunEdge {
    void *user = nullptr;
    const char *mode = "headless";   // for the summary's first line
    // Before the module is loaded: check and begin the edge's outputs
    // (util/outfile.h). False (with *err) stops the run with 1.
    bool (*start)(void *user, Host *h, std::string *err) = nullptr;
    void (*present)(void *user, Host *h, int n) = nullptr;
    void (*advance)(void *user, Host *h, uint64_t from, uint64_t to) = nullptr;
    // Around the select action: h->elapsed is the time of selection, then
    // of its return.
    void (*selected)(void *user, Host *h) = nullptr;
    void (*returned)(void *user, Host *h) = nullptr;
    // After the run. With ok, writes and commits the edge's outputs and
    // prints its summary lines, returning 0 or 1 (after a message on
    // stderr); without, abandons them so earlier files stay as they were.
    int (*finish)(void *user, Host *h, bool ok) = nullptr;
    // Set by the edge while the module runs to drop the run (the window
    // replacing a module it reloads, after asking it to shut down): once
    // the module has returned, nothing is summarised or committed, the
    // outputs are abandoned and run_session returns RUN_ABANDONED.
    bool abandoned = false;
    // The paths the edge writes and reads besides the layer's own, so the
    // layer can refuse, before anything runs, an output that is, holds or
    // lies inside an input or another output (util/outfile.h).
    std::vector<OutPath> outputs, inputs;
};

// The run's options are read from the command line or the page by the
// option table (frontends/options.h), which makes every check on them.
//
// The whole run. Returns the process exit status: 0, or 1 after a message
// on stderr ("kvhost run: ...", with the run's program); or RUN_ABANDONED (see RunEdge.abandoned).
constexpr int RUN_ABANDONED = -2;
int run_session(const RunOptions &o, RunEdge *edge);

// kvhost's own folder, where the default module and card live.
std::string run_exe_dir();

// Prints "PROGRAM: MSG" on stderr, PROGRAM the current run's (RunOptions,
// "kvhost run" before any); returns 1.
int run_fail(const std::string &msg);
