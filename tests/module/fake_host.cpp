// fake_host.cpp - the recording stand-in host for the module's tests.
#include "fake_host.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/mman.h>
#include <unistd.h>

extern "C" {
// These two are plain C globals outside FakeHost, so replacing the host does not clear them;
// fake_reset does that by hand.
int menu_redraw_blocked;
volatile int kv_shutdown_requested;
}

// Null until the first fake_reset. The services use it without a check, so a test must reset
// before it calls any module code.
static std::unique_ptr<FakeHost> g_host;

// Both buffers cover the whole bitmap at its full pitch and start at 0, so a pixel sits at y *
// BMP_PITCH + x in either.
FakeHost::FakeHost() : idle(BMP_PITCH * BMP_HEIGHT, 0), displayed(BMP_PITCH * BMP_HEIGHT, 0) {}

FakeHost::~FakeHost() = default;

GuardedBuffer::GuardedBuffer(size_t n, const uint8_t *bytes)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages. With 4096-byte pages and n = 5000 there are 2 data pages and 1
    // guard page; the data starts at offset 3192 and ends at 8192, where the guard begins. With n
    // = 0 only the guard is mapped, and data_ points at it, not null.
    size_t data_pages = (n + page - 1) / page;
    length_ = (data_pages + 1) * page;
    base_ = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED)
        std::abort();
    mprotect((uint8_t *)base_ + data_pages * page, page, PROT_NONE);
    data_ = (uint8_t *)base_ + data_pages * page - n;
    // Without `bytes` the buffer keeps the zeros that anonymous pages start with.
    if (n && bytes)
        std::memcpy(data_, bytes, n);
}

GuardedBuffer::~GuardedBuffer() { munmap(base_, length_); }

void FakeHost::advance(int ms)
{
    // Added as unsigned, so the clock wraps at the int limit instead of overflowing.
    clock = (int)((unsigned)clock + (unsigned)ms);
    // Once set, the flag stays set until fake_reset.
    if (shutdown_at >= 0 && clock >= shutdown_at)
        kv_shutdown_requested = 1;
}

int FakeHost::count(const std::string &name) const
{
    int n = 0;
    for (const FakeCall &c : calls)
        n += c.name == name;
    return n;
}

std::vector<FakeCall> FakeHost::only(const std::string &name) const
{
    std::vector<FakeCall> out;
    for (const FakeCall &c : calls)
        if (c.name == name)
            out.push_back(c);
    return out;
}

FakeHost &fake() { return *g_host; }

void fake_reset()
{
    // Destroys the old host with its records and card buffers, so references from fake() and
    // pointers into it end here.
    g_host.reset(new FakeHost());
    menu_redraw_blocked = 0;
    kv_shutdown_requested = 0;
}

menu_entry *fake_load_module()
{
    __module_info_demo.init();
    // The entry registered last, or null if init registered none.
    return fake().entries.empty() ? nullptr : fake().entries.back();
}

void script_rand(std::vector<int> values)
{
    // The values and the position live inside the stored function: {3, 7} gives 3, 7, 3 and so on.
    // The list must not be empty, since its size is the divisor. fake_reset drops the script, so
    // it has to be set after the reset.
    fake().rand_source = [values, i = size_t(0)]() mutable { return values[i++ % values.size()]; };
}

static void record(const char *name, int a = 0, int b = 0, const std::string &text = "")
{
    // Stamped before the service acts, so an msleep carries the time at which it began.
    g_host->calls.push_back(FakeCall{name, g_host->clock, a, b, text});
}

extern "C" {

int menu_add(const char *menu, struct menu_entry *entries, int count) noexcept
{
    record("menu_add", count, 0, menu);
    for (int i = 0; i < count; i++) {
        g_host->menus.push_back(menu);
        // Keeps pointers into the caller's array, not copies, so the array must outlive the host's
        // use of them. `menus` grows in step, with one name per entry.
        g_host->entries.push_back(&entries[i]);
    }
    return 0;
}

uint8_t *bmp_vram_idle(void) noexcept { return g_host->idle.data(); }

void clrscr(void) noexcept
{
    record("clrscr");
    std::vector<uint8_t> &b = g_host->routed_to_idle ? g_host->idle : g_host->displayed;
    std::fill(b.begin(), b.end(), 0);
}

void bmp_draw_to_idle(int on) noexcept
{
    record("bmp_draw_to_idle", on);
    if (on)
        g_host->routed_to_idle = true;
    // Called after the routing is set, so the callback already sees drawing go to the idle buffer.
    if (on && g_host->on_route)
        g_host->on_route();
}

void bmp_idle_copy(int to_display, int unused) noexcept
{
    record(to_display ? "present" : "bmp_idle_copy_back", to_display, unused);
    if (to_display) {
        // The order matters to callbacks: on_present finds the new frame already displayed and the
        // clock still at the time of the call, before the frame's work time is added.
        g_host->displayed = g_host->idle;
        if (g_host->keep_frames)
            g_host->presented.push_back(g_host->idle);
        if (g_host->on_present)
            g_host->on_present();
        if (g_host->work_ms_per_present)
            g_host->advance(g_host->work_ms_per_present);
    } else {
        g_host->idle = g_host->displayed;
    }
}

void bmp_printf(uint32_t font, int x, int y, const char *text, ...) noexcept
{
    // Records the format string itself, without its arguments filled in, and draws no pixels.
    record("bmp_printf", x, y, text);
    (void)font;
}

void bmp_fill(uint8_t colour, int x, int y, int w, int h) noexcept
{
    // Records the rectangle as requested, before clipping: colour 3 at 10 by 20 gives "3 10x20".
    record("bmp_fill", x, y, std::to_string(colour) + " " + std::to_string(w) + "x" + std::to_string(h));
    std::vector<uint8_t> &b = g_host->routed_to_idle ? g_host->idle : g_host->displayed;
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++)
            if (i >= 0 && i < BMP_WIDTH && j >= 0 && j < BMP_HEIGHT)
                b[j * BMP_PITCH + i] = colour;
}

int get_ms_clock_value(void) noexcept
{
    // Reading the clock does not advance it, so a loop that only polls the time would never end
    // here.
    record("clock");
    return g_host->clock;
}

void msleep(int ms) noexcept
{
    record("msleep", ms);
    g_host->advance(ms);
}

int get_halfshutter_pressed(void) noexcept
{
    return g_host->halfshutter_at >= 0 && g_host->clock >= g_host->halfshutter_at;
}

int beep_custom_vorn(int ms, int hz) noexcept
{
    record("beep", ms, hz);
    return 0;
}

void *read_entire_file(const char *path, int *size) noexcept
{
    record("read", 0, 0, path);
    auto it = g_host->card.find(path);
    // A missing file and an unreadable one look the same to the caller: size -1 and a null result.
    if (it == g_host->card.end() || g_host->unreadable.count(path)) {
        *size = -1;
        return nullptr;
    }
    // The file's bytes end where an inaccessible page begins.
    size_t n = it->second.size();
    auto mapped = std::make_unique<GuardedBuffer>(n, it->second.data());
    uint8_t *buf = mapped->data();
    *size = (int)n;
    // One map remembers the path for the records, the other owns the pages; both are keyed by the
    // address handed out.
    g_host->live_buffers[buf] = path;
    g_host->mappings[buf] = std::move(mapped);
    return buf;
}

void __mem_free(void *buf) noexcept
{
    auto it = g_host->live_buffers.find(buf);
    if (it == g_host->live_buffers.end()) {
        record("free", 0, 0, "?");
        // Null is noted as a bad free too, as it is never among the live buffers.
        g_host->bad_frees.push_back(buf ? "unknown buffer" : "null");
        return;
    }
    record("free", 0, 0, it->second);
    g_host->freed.push_back(it->second);
    // Unmaps the pages, so a later access through the old pointer normally crashes. The path is
    // recorded before the entry holding it is erased.
    g_host->mappings.erase(buf);
    g_host->live_buffers.erase(it);
}

int rand(void) noexcept
{
    g_host->rand_calls++;
    if (g_host->rand_source)
        return g_host->rand_source();
    // Used only without a script. From the initial state 1 the new state is 1103527590, and its
    // upper bits give 16838 as the first value.
    g_host->rand_state = g_host->rand_state * 1103515245u + 12345u;
    return (int)((g_host->rand_state >> 16) & 0x7fff);
}

}   // extern "C"
