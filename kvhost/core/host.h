// core.h - the host core: bitmaps, routing, virtual clock, rand, buttons,
// card files, menu and beeper behind the services of host/kelvane.h.
//
// One Host record holds everything a run needs; the services reach it
// through the one bound host (host_bind). Front ends fill in HostHooks and
// read the record; they never keep their own copy of the host's state.
//
// Time: `elapsed` counts virtual ms since the host started and never wraps;
// the clock the module reads is clock_start + elapsed modulo 2^32. Button
// and shutdown times compare against clock_start + elapsed as a 64-bit
// number, so once reached they stay reached even when the clock wraps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/beeper.h"
#include "kelvane.h"

struct Trace;

constexpr int HOST_BITMAP_BYTES = BMP_PITCH * BMP_HEIGHT;   // 518,400
constexpr int64_t HOST_NEVER = INT64_MAX;                   // a button never pressed

struct HostConfig {
    int clock_start = 0;                 // --clock-start
    int work_ms = 0;                     // --work-ms, added after each present (>= 0)
    uint32_t seed = 1;                   // --seed
    int64_t halfshutter_at = HOST_NEVER; // --halfshutter-at
    int64_t shutdown_at = HOST_NEVER;    // --shutdown-at
    std::string card_dir;                // --card; module paths resolve under it
};

// Front-end callbacks; a null function is not called.
struct HostHooks {
    void *user = nullptr;
    // After present number n, with the displayed buffer (now equal to idle).
    void (*present)(void *user, int n, const uint8_t *displayed) = nullptr;
    // Virtual time is about to advance from `from` to `to` (ms since host
    // start, from < to); the displayed buffer is what was on screen meanwhile.
    void (*advance)(void *user, uint64_t from, uint64_t to, const uint8_t *displayed) = nullptr;
};

struct HostMenuEntry {
    std::string menu;       // the menu it was added to
    menu_entry *entry;      // owned by the module
};

struct HostCardBuffer {
    void *buf;
    std::string path;       // as the module gave it
};

struct Host {
    HostConfig cfg;
    HostHooks hooks;
    Trace *trace = nullptr;              // optional, not owned

    std::vector<uint8_t> idle, displayed;   // HOST_BITMAP_BYTES each
    bool draw_to_idle = false;              // routing of clrscr, bmp_printf, bmp_fill
    uint64_t elapsed = 0;                   // virtual ms since host start
    uint32_t rand_state = 1;
    bool shutdown_sent = false;

    std::vector<HostMenuEntry> menu;        // in the order menu_add listed them
    std::vector<HostCardBuffer> buffers;    // read and not yet freed
    Beeper beeper;

    // Counts for the summary.
    int presents = 0, beeps = 0, sleeps = 0, reads = 0, frees = 0;
    int refused_paths = 0, bad_frees = 0;
};

// Resets `h` to the start of a run with `cfg`: bitmaps 0, clock at
// cfg.clock_start, rand seeded, menu empty, both host variables 0. Hooks and
// trace are kept. Buffers still held from an earlier run are released.
void host_init(Host *h, const HostConfig &cfg);

// Releases what the module left unfreed. Returns how many buffers that was.
int host_release(Host *h);

// Makes `h` the host the services act on (nullptr unbinds).
void host_bind(Host *h);
Host *host_bound();

// The clock the module reads at `elapsed` ms after start.
int host_clock_at(const HostConfig &cfg, uint64_t elapsed);
int host_clock(const Host *h);

// Advances virtual time by ms (>= 0): runs the advance hook, then checks the
// shutdown time.
void host_advance(Host *h, uint32_t ms);

// Asks the module to end: sets kv_shutdown_requested and traces "shutdown"
// the first time. The shutdown time and the front ends all ask through
// here, so the trace shows every request.
void host_request_shutdown(Host *h);

// The buffer host drawing goes to now.
uint8_t *host_routed(Host *h);

// The entry named "MENU/ENTRY", or the first one listed when `select` is
// empty. Null with *err set when there is none.
const HostMenuEntry *host_find_entry(const Host *h, const std::string &select, std::string *err);

// Runs the entry's select action with (nullptr, 0) and restores routing to
// the displayed buffer once it returns. Traces "select" and "return".
void host_select(Host *h, const HostMenuEntry &e);

// Resolves a module path under the card folder. False when the path is
// empty, absolute, or has a ".." component: such a path could leave the
// card folder, so it is treated as a missing file.
bool host_card_path(const std::string &card_dir, const char *path, std::string *out);

// zlib's CRC-32 of p[0, n), as crc32(0, p, n).
uint32_t host_crc32(const uint8_t *p, size_t n);

// ISO C example generator: one step from *state.
int host_rand_next(uint32_t *state);

// The services of services.def with their addresses, for the loaders;
// ends with a null name.
struct HostService {
    const char *name;
    void *addr;
    bool is_var;
};
extern const HostService host_services[];
