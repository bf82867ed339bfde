// edges.h - the run's edges: headless, the window and the recording. Each
// takes the run layer's options and its own, and returns the process exit
// status like run_session.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "frontends/run.h"

// Where a window or a recording starts and ends, in ms since the entry was
// selected (RunOptions.from_ms and to_ms, for the edge's own use). Before
// `from` the run goes as fast as it can and shows nothing; at `to` the run
// layer asks the module to shut down (as --shutdown-at would).
struct EdgeSpan {
    int64_t from_ms = 0;
    int64_t to_ms = -1;   // -1: the run ends by itself
};

// The frame that shows time t_ms after selection starts at frame index
// ceil(t * fps / 1000); frame k shows k * 1000 / fps ms. True when frame k
// of a film starting at `from_ms` falls in [a, b) ms after selection.
bool edge_frame_in(int64_t from_ms, int64_t k, int fps, int64_t a, int64_t b);

struct HeadlessOptions {
    std::string frames;              // --frames DIR
    std::string sheet;               // --contact-sheet FILE
    std::vector<int64_t> sheet_at;   // --sheet-at, ms after selection
};

int headless_run(const RunOptions &ro, const HeadlessOptions &o);

struct RecordOptions {
    std::string path;     // --record: .mp4 or .gif
    int scale = 0;        // --record-scale; 0: 2 for .mp4, 1 for .gif
    bool exact = false;   // --record-exact: 4:4:4 lossless at the module's own size (.mp4)
    EdgeSpan span;
    // Progress on stderr: -1 when stderr is a terminal, 0 never, 1 always.
    int progress = -1;
    // The H.264 encoder's settings; empty: chosen by the cores this process may use.
    std::string encoder;
};

int record_run(const RunOptions &ro, const RecordOptions &o);

struct WindowOptions {
    int scale = 0;             // --scale; 0: the largest that fits the screen
    bool fullscreen = false;   // --fullscreen
    EdgeSpan span;
    // --script FILE: timed key events for tests (see window.cpp).
    std::string script;
    std::string shots_dir = ".";   // where F8 saves
    bool hud = false;              // --hud: the camera-cost overlay from the start
    // --watch [DIR]: rebuild and reload the module when a source is saved
    // (window_watch.h); DIR "" for the folders its build names.
    bool watch = false;
    std::string watch_dir;
};

int window_run(const RunOptions &ro, const WindowOptions &o);

// True when an SDL video driver other than the offscreen ones could open
// a window here: a display is named in the environment.
bool window_display_present();
