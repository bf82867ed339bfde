// window_watch.h - `kvhost run --watch`: the module's sources watched, the
// module rebuilt with its project's own build command when one is saved.
//
// The build is found from the module file: the nearest folder above it
// with a CMakeCache.txt is its build folder, and the build command is
// `cmake --build FOLDER --target FILE` (FILE the module's path in that
// folder, a target Ninja knows by its output; other generators build the
// folder whole). The sources watched are the folders of the files that
// target is made from, as Ninja lists them (`ninja -t inputs`), outside the
// build folder and hidden folders; or the one folder given with --watch DIR.
// Every command is run as an argument vector, never through a shell.
//
// Changes are seen through inotify: a file closed after writing, or moved
// or created in a watched folder (how editors save), but for hidden and
// backup files. A save starts a build once the folder has been quiet for
// a moment; a save during a build starts another when it ends. Nothing
// here blocks: the window polls it between frames.
#pragma once
#include <chrono>
#include <string>
#include <vector>

struct Watch {
    std::string module;                 // the module file the build makes
    std::vector<std::string> build;     // the build command, argv
    std::vector<std::string> folders;   // watched
    int inotify = -1;
    // A save seen, when it was (for the save-to-picture time), and when the
    // folders last changed.
    bool dirty = false;
    std::chrono::steady_clock::time_point saved, last_change;
    // The build under way.
    int child = -1, out = -1;   // pid and its output pipe
    std::string output;
    std::chrono::steady_clock::time_point build_started;
};

// Finds the build and the folders and starts watching. `dir` is --watch
// DIR, or "" for the folders the build names. False with *err.
bool watch_start(Watch *w, const std::string &module, const std::string &dir, std::string *err);

enum WatchEvent {
    WATCH_NOTHING,
    WATCH_BUILDING,   // a build has just started
    WATCH_BUILT,      // a build succeeded: the module file is new
    WATCH_FAILED,     // a build failed: see *first_error and w->output
};

// Reads what happened since the last poll; starts and finishes builds.
WatchEvent watch_poll(Watch *w, std::string *first_error);

// Stops watching; a build still running is stopped and waited for.
void watch_stop(Watch *w);

// The compiler's first error in a build's output: the first line that
// says "error" (with the source line and caret under it, when they follow),
// else the line Ninja marks FAILED, else the last line.
std::string watch_first_error(const std::string &output);

// Runs argv to its end with its standard output (and error, with
// `and_stderr`) collected; returns its exit status, -1 when it could not
// be run or did not exit.
int watch_run(const std::vector<std::string> &argv, bool and_stderr, std::string *out);
