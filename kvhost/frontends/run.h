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

struct RunOptions {
    std::string module;           // default: demo.so next to kvhost
    std::string card;             // default: card next to kvhost
    std::string trace, wav, select;
    int64_t clock_start = 0, work_ms = 0, seed = 1;
    int64_t halfshutter_at = HOST_NEVER, shutdown_at = HOST_NEVER;
    LoaderOptions loader;
};

struct RunEdge {
    void *user = nullptr;
    const char *mode = "headless";   // for the summary's first line
    // Before the module is loaded; false (with *err) stops the run with 1.
    bool (*start)(void *user, Host *h, std::string *err) = nullptr;
    void (*present)(void *user, Host *h, int n) = nullptr;
    void (*advance)(void *user, Host *h, uint64_t from, uint64_t to) = nullptr;
    // Around the select action: h->elapsed is the time of selection, then
    // of its return.
    void (*selected)(void *user, Host *h) = nullptr;
    void (*returned)(void *user, Host *h) = nullptr;
    // After the run: writes the edge's outputs and prints its summary
    // lines. Returns 0 or 1 (after a message on stderr).
    int (*finish)(void *user, Host *h) = nullptr;
};

// The whole run. Returns the process exit status: 0, or 1 after a message
// on stderr ("kvhost run: ...").
int run_session(const RunOptions &o, RunEdge *edge);

// kvhost's own folder, where the default module and card live.
std::string run_exe_dir();

// Prints "kvhost run: MSG" on stderr; returns 1.
int run_fail(const std::string &msg);
