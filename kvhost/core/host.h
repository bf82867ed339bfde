// host.h - the host core: bitmaps, routing, virtual clock, rand, buttons,
// card files, menu and beeper behind the services of host/kelvane.h.
//
// One Host record holds everything a run needs. The core knows no loader
// and no front end: a loaded module reaches it as a HostModule record (its
// memory and its three entry points), front ends as HostHooks. Each service
// of services.def is a procedure svc_<name>(Host *, ...) with plain
// arguments (core/services.h); the loaders turn a module's call into it.
//
// Module memory: whatever the module can address (the idle bitmap it draws
// into, card buffers, its two host variables) is allocated through
// HostModule.mem, page-aligned and page-padded, so that an emulator can map
// the very bytes the core checksums. Addresses the module passes or gets
// back are ModAddr values in the module's own address space; the core turns
// them into host pointers only through mem.at, which checks the range.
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
constexpr size_t HOST_PAGE = 4096;                          // module memory granule
constexpr int HOST_SERVICE_LINES = 32;                      // room for the lines of services.def
// The longest card file read_entire_file hands out: far above any picture
// the camera's 720 x 480 screen shows, far below what would strain memory.
constexpr int HOST_CARD_FILE_MAX = 64 << 20;

// An address as the module sees it: a host pointer for a native module, a
// guest address for an emulated one. 0 is the null pointer.
typedef uint64_t ModAddr;

// Module-visible memory, provided by the loader. Every block is zeroed,
// starts on a HOST_PAGE boundary and is padded to a whole number of pages.
struct HostMemory {
    void *user = nullptr;
    int word_bytes = 8;   // a pointer in the module's records: 8 native, 4 on the camera
    // A new block of n bytes (n > 0): its host pointer, *addr its module
    // address. Null when there is no room.
    uint8_t *(*alloc)(void *user, size_t n, ModAddr *addr) = nullptr;
    // Releases a block from alloc, by its host pointer.
    void (*release)(void *user, uint8_t *p) = nullptr;
    // The host pointer to module bytes [addr, addr + n), or null when they
    // are not all mapped (0 is never mapped).
    uint8_t *(*at)(void *user, ModAddr addr, size_t n) = nullptr;
};

// Memory for a module that shares the host's address space: aligned heap
// blocks, module address = host pointer. `at` refuses only null.
HostMemory host_plain_memory();

// A loaded module as the core sees it: its memory and its entry points.
// The loader fills it in; the calls run the module's code until it returns.
struct HostModule {
    void *user = nullptr;
    HostMemory mem;
    std::string path;   // the module file, for messages
    std::string name;   // the module's name, from its file name
    // Where the loader placed the host variables, in module memory.
    int32_t *shutdown_requested = nullptr;   // kv_shutdown_requested
    int32_t *redraw_blocked = nullptr;       // menu_redraw_blocked
    // Its scenes record (__module_scenes_<name>, kelvane.h), 0 when it
    // has none; read only through host_module_scene.
    ModAddr scenes = 0;
    // Makes `h` the host this module's service calls act on (null: none).
    void (*attach)(void *user, struct Host *h) = nullptr;
    unsigned (*init)(void *user) = nullptr;
    unsigned (*deinit)(void *user) = nullptr;
    // Calls a menu entry's select action with (null, 0).
    void (*select)(void *user, ModAddr fn) = nullptr;
    // Where the module's code is now, as messages name an address
    // ("0x00010234 (spin(void*, int)+0x14)"): the caller of the service being
    // called, or "" when the loader cannot tell. Null for a native module.
    std::string (*where)(void *user) = nullptr;
    // Set by an emulated module's loader when the module's code stopped on
    // a fault (an access outside its memory, a jump outside its code, the
    // instruction limit): the message names the address. The run ends
    // there with exit status 1; no later entry point is called.
    std::string fault;
};

// A run that goes nowhere: virtual time moves only through msleep and work
// time, so a module that keeps running while it stands still waits for
// something that cannot come (a button, a clock value, a frame's end).
// Each of these is far more than any module does in one virtual
// millisecond: presents (a float clock past 2^30 that stops the pacing),
// service calls of any kind (a button wait, a clock read, rand), and of
// them the calls the trace records (msleep(0), drawing without a present,
// beeps without a sleep), each of which writes a line of the trace; and,
// in the camera build, instructions (a loop that calls nothing; counted by
// the loader). The demo's most between two advances of the clock: 88,580
// calls (the fire's rand) and 17 recorded calls (the start's pictures).
constexpr uint64_t HOST_STILL_PRESENTS = 1000;
constexpr uint64_t HOST_DEFAULT_MAX_STILL_CALLS = 1000000;
constexpr uint64_t HOST_DEFAULT_MAX_STILL_EVENTS = 10000;

enum HostStallKind { HOST_STALL_PRESENTS, HOST_STALL_CALLS, HOST_STALL_EVENTS, HOST_STALL_INSTRUCTIONS };

struct HostStall {
    HostStallKind kind;
    uint64_t count;      // presents, calls, recorded calls or instructions since time last moved
    std::string where;   // the module's code then ("" when not known)
};

struct HostConfig {
    int clock_start = 0;                   // --clock-start
    int work_ms = 0;                       // --work-ms, added after each present (>= 0)
    uint32_t seed = 1;                     // --seed
    int64_t halfshutter_at = HOST_NEVER;   // --halfshutter-at
    int64_t shutdown_at = HOST_NEVER;      // --shutdown-at
    std::string card_dir;                  // --card; module paths resolve under it
    // --max-still-calls and --max-still-events, each > 0.
    uint64_t max_still_calls = HOST_DEFAULT_MAX_STILL_CALLS;
    uint64_t max_still_events = HOST_DEFAULT_MAX_STILL_EVENTS;
};

// Front-end callbacks; a null function is not called. Each gets the host.
struct HostHooks {
    void *user = nullptr;
    // After present number n; h->displayed now equals the idle buffer.
    void (*present)(void *user, struct Host *h, int n) = nullptr;
    // Virtual time is about to advance from `from` to `to` (ms since host
    // start, from < to); h->displayed is what is on screen meanwhile.
    void (*advance)(void *user, struct Host *h, uint64_t from, uint64_t to) = nullptr;
    // Virtual time has stood still while the module went on (see
    // HostStall), and again at every further multiple of the same limit.
    void (*stalled)(void *user, struct Host *h, const struct HostStall &s) = nullptr;
};

// A menu entry as menu_add listed it, read out of the module's record.
struct HostMenuEntry {
    std::string menu;   // the menu it was added to
    std::string name;   // the entry's name ("" when it has none)
    std::string help;
    ModAddr select = 0;   // the select action, 0 when it has none
};

// One read_entire_file call, for the run's summary.
struct HostCardRead {
    std::string path;   // as the module gave it ("" for none)
    int size;           // -1 when missing or refused
};

struct HostCardBuffer {
    uint8_t *buf;       // host pointer of the block
    ModAddr addr;       // what the module got
    std::string path;   // as the module gave it
    int size;           // the file's bytes
};

// The card buffers a module held at once, at their most: what a camera
// module must find room for besides its own image.
struct HostCardPeak {
    int64_t bytes = 0;   // held together at the peak
    int buffers = 0;     // how many
    std::string path;    // the read that reached it
    int t = 0;           // the clock at that read
};

// Front ends read the Host's fields and change it only through the
// procedures below (host_request_shutdown_at, host_hold_halfshutter,
// host_restart, ...): its configuration is read-only once host_init has
// set it.
struct Host {
private:
    HostConfig config_;
    friend bool host_init(Host *h, const HostConfig &cfg, HostModule *m);

public:
    Host() = default;
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const HostConfig &cfg = config_;   // as host_init was given it
    HostHooks hooks;
    Trace *trace = nullptr;         // optional, not owned
    HostModule *module = nullptr;   // not owned; set by host_init

    uint8_t *idle = nullptr, *displayed = nullptr;   // HOST_BITMAP_BYTES each, module memory
    ModAddr idle_addr = 0;                           // the idle buffer as the module sees it
    bool draw_to_idle = false;                       // routing of clrscr, bmp_printf, bmp_fill
    uint64_t elapsed = 0;                            // virtual ms since host start
    // Since virtual time last moved: presents, service calls, the calls the
    // trace records, and the calls of each service by its line in
    // services.def; the counts at which the stalled hook runs next.
    uint64_t still_presents = 0, still_calls = 0, still_events = 0;
    uint64_t still_calls_alarm = 0, still_events_alarm = 0;
    uint64_t still_by[HOST_SERVICE_LINES] = {};
    uint32_t rand_state = 1;
    bool shutdown_sent = false;
    // The clock value from which shutdown is requested: cfg.shutdown_at,
    // or earlier through host_request_shutdown_at.
    int64_t shutdown_due = HOST_NEVER;
    // The half-shutter as a front end holds it (a key, say), pressed while
    // true on top of cfg.halfshutter_at; host_init releases it.
    bool halfshutter_held = false;

    std::vector<HostMenuEntry> menu;        // in the order menu_add listed them
    std::vector<HostCardBuffer> buffers;    // read and not yet freed
    std::vector<HostCardRead> card_reads;   // every read, in order
    int64_t card_held = 0;                  // bytes of the buffers held now
    HostCardPeak card_peak;
    Beeper beeper;

    // Counts for the summary.
    int presents = 0, beeps = 0, sleeps = 0, reads = 0, frees = 0;
    int refused_paths = 0, bad_frees = 0;
};

// Resets `h` to the start of a run of module `m` with `cfg`: bitmaps 0
// (allocated through m's memory the first time), clock at cfg.clock_start,
// rand seeded, menu empty, both host variables 0, and attaches m to h.
// Hooks and trace are kept. Buffers still held from an earlier run are
// released. False when module memory runs out.
bool host_init(Host *h, const HostConfig &cfg, HostModule *m);

// Releases what the module left unfreed. Returns how many buffers that was.
int host_release(Host *h);

// Releases the bitmaps and detaches the module; `h` can then be deleted.
void host_close(Host *h);

// The module's lifecycle, each traced: init and deinit with their result,
// select and return around the entry's select action, after which host
// drawing goes back to the displayed buffer. Deinit empties the menu.
unsigned host_module_init(Host *h);
void host_select(Host *h, const HostMenuEntry &e);
unsigned host_module_deinit(Host *h);

// The clock the module reads at `elapsed` ms after start.
int host_clock_at(const HostConfig &cfg, uint64_t elapsed);
int host_clock(const Host *h);

// Advances virtual time by ms (>= 0): runs the advance hook, then checks the
// shutdown time.
void host_advance(Host *h, uint32_t ms);

// Reports that virtual time stands still (see HostStall) through the
// stalled hook; for a loader that counts what the core cannot see.
void host_stalled(Host *h, HostStallKind kind, uint64_t count, const std::string &where);

// The services called since virtual time last moved, the most called
// first, at most `max` of them: "get_halfshutter_pressed 100000 times".
std::string host_still_services(const Host *h, int max);

// Asks the module to end: sets kv_shutdown_requested and traces "shutdown"
// the first time. The shutdown time and the front ends all ask through
// here, so the trace shows every request.
void host_request_shutdown(Host *h);

// Asks for shutdown from clock value `at` on (as --shutdown-at would), or
// keeps the earlier time already asked for. Checked whenever time moves.
void host_request_shutdown_at(Host *h, int64_t at);

// Holds or releases the half-shutter (a key held in a window, say); it
// reads pressed while held, on top of cfg.halfshutter_at.
void host_hold_halfshutter(Host *h, bool held);

// A fresh host for the same module and configuration, as at a new start
// (clock, rand, bitmaps, buttons), with the menu the module listed kept:
// the user selecting the entry again. False when module memory runs out.
bool host_restart(Host *h);

// The buffer host drawing goes to now.
uint8_t *host_routed(Host *h);

// The entry named "MENU/ENTRY", or the first one listed when `select` is
// empty. Null with *err set when there is none.
const HostMenuEntry *host_find_entry(const Host *h, const std::string &select, std::string *err);

// Resolves a module path under the card folder. False when the path is
// empty, absolute, or has a ".." component: such a path could leave the
// card folder, so it is treated as a missing file.
bool host_card_path(const std::string &card_dir, const char *path, std::string *out);

// A text in module memory, at most `max` bytes before its terminating 0.
// False when it is not all mapped or has no terminator within max.
bool host_module_text(const Host *h, ModAddr addr, size_t max, std::string *out);
// The same, but a longer text is cut to its first max bytes.
bool host_module_text_cut(const Host *h, ModAddr addr, size_t max, std::string *out);

// The scene the module is in now, as its scenes record says: false when it
// has none or the record does not read.
bool host_module_scene(const Host *h, int32_t *scene);
// The name the module's scenes record gives scene `number`: false when it
// names none.
bool host_module_scene_name(const Host *h, int32_t number, std::string *name);

// zlib's CRC-32 of p[0, n), as crc32(0, p, n): the fastest form this build
// has, and the portable table form every build has.
uint32_t host_crc32(const uint8_t *p, size_t n);
uint32_t host_crc32_portable(const uint8_t *p, size_t n);

// ISO C example generator: one step from *state.
int host_rand_next(uint32_t *state);
