// host.cpp - the host core and the services of host/kelvane.h as
// procedures on the Host record.
//
// The services are thin: each does its work through the host_ procedures
// below and traces the call. Per frame the host does only clear, copy and
// (when tracing) one CRC; nothing touches pixels one by one except text.
// Whatever the module handed over (texts, records, the int a read's size
// goes to, buffers) is reached through the module's memory and checked
// there; a bad address reads as a missing text or is ignored, never a
// crash of the host.
#include "core/host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "core/font.h"
#include "core/services.h"
#include "core/trace.h"
#include "util/files.h"

// ---- plain memory --------------------------------------------------------

static size_t page_round(size_t n) { return (n + HOST_PAGE - 1) / HOST_PAGE * HOST_PAGE; }

static uint8_t *plain_alloc(void *, size_t n, ModAddr *addr)
{
    size_t bytes = page_round(n ? n : 1);
    void *p = std::aligned_alloc(HOST_PAGE, bytes);
    if (!p)
        return nullptr;
    std::memset(p, 0, bytes);
    *addr = (ModAddr)(uintptr_t)p;
    return (uint8_t *)p;
}

static void plain_release(void *, uint8_t *p) { std::free(p); }

static uint8_t *plain_at(void *, ModAddr addr, size_t) { return (uint8_t *)(uintptr_t)addr; }

HostMemory host_plain_memory()
{
    HostMemory m;
    m.word_bytes = (int)sizeof(void *);
    m.alloc = plain_alloc;
    m.release = plain_release;
    m.at = plain_at;
    return m;
}

static uint8_t *mem_at(const Host *h, ModAddr addr, size_t n)
{
    if (!addr)
        return nullptr;
    return h->module->mem.at(h->module->mem.user, addr, n);
}

// A pointer-sized word of the module's records, little-endian.
static bool mem_word(const Host *h, ModAddr addr, ModAddr *out)
{
    int wb = h->module->mem.word_bytes;
    const uint8_t *p = mem_at(h, addr, (size_t)wb);
    if (!p)
        return false;
    ModAddr v = 0;
    for (int i = wb - 1; i >= 0; i--)
        v = v << 8 | p[i];
    *out = v;
    return true;
}

// The text at addr into *out, at most max bytes of it. True when it ended
// within them, or when `cut` allows stopping there.
static bool read_text(const Host *h, ModAddr addr, size_t max, bool cut, std::string *out)
{
    out->clear();
    // Page by page: a text may end just before unmapped memory.
    for (ModAddr a = addr;;) {
        size_t in_page = HOST_PAGE - (size_t)(a % HOST_PAGE);
        const uint8_t *p = mem_at(h, a, in_page);
        if (!p)
            return false;
        const void *nul = std::memchr(p, 0, in_page);
        size_t len = nul ? (size_t)((const uint8_t *)nul - p) : in_page;
        if (out->size() + len > max) {
            if (!cut)
                return false;
            out->append((const char *)p, max - out->size());
            return true;
        }
        out->append((const char *)p, len);
        if (nul)
            return true;
        a += in_page;
    }
}

bool host_module_text(const Host *h, ModAddr addr, size_t max, std::string *out)
{
    return read_text(h, addr, max, false, out);
}

bool host_module_text_cut(const Host *h, ModAddr addr, size_t max, std::string *out)
{
    return read_text(h, addr, max, true, out);
}

// ---- the module's scenes --------------------------------------------------

// Longest text the host reads from a module: a menu or entry name, a path,
// a format, a scene name.
constexpr size_t HOST_TEXT_MAX = 4096;

// Longer lists are not a module's scenes but a damaged record.
constexpr ModAddr HOST_SCENES_MAX = 4096;

bool host_module_scene(const Host *h, int32_t *scene)
{
    ModAddr cur = 0;
    if (!h->module || !h->module->scenes ||
        !mem_word(h, h->module->scenes + KV_SCENES_CURRENT * (ModAddr)h->module->mem.word_bytes, &cur))
        return false;
    const uint8_t *p = mem_at(h, cur, 4);
    if (!p)
        return false;
    *scene = (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    return true;
}

bool host_module_scene_name(const Host *h, int32_t number, std::string *name)
{
    if (!h->module || !h->module->scenes)
        return false;
    ModAddr ws = (ModAddr)h->module->mem.word_bytes, list = 0, count = 0;
    if (!mem_word(h, h->module->scenes + KV_SCENES_LIST * ws, &list) ||
        !mem_word(h, h->module->scenes + KV_SCENES_COUNT * ws, &count))
        return false;
    for (ModAddr i = 0; i < count && i < HOST_SCENES_MAX; i++) {
        ModAddr rec = list + i * KV_SCENE_WORDS * ws, n = 0, text = 0;
        if (!mem_word(h, rec + KV_SCENE_NUMBER * ws, &n) || !mem_word(h, rec + KV_SCENE_NAME * ws, &text))
            return false;
        if ((int32_t)(uint32_t)n == number)
            return host_module_text(h, text, HOST_TEXT_MAX, name);
    }
    return false;
}

// ---- clock, buttons, lifecycle ------------------------------------------

int host_clock_at(const HostConfig &cfg, uint64_t elapsed)
{
    // Modulo 2^32; the conversion back to int is two's complement.
    return (int)(uint32_t)((uint32_t)cfg.clock_start + (uint32_t)elapsed);
}

int host_clock(const Host *h) { return host_clock_at(h->cfg, h->elapsed); }

// Virtual time as one number that never wraps, for the button times.
static int64_t host_time64(const Host *h) { return (int64_t)h->cfg.clock_start + (int64_t)h->elapsed; }

// Virtual time has moved, or the run starts: nothing has stood still yet.
static void host_still_reset(Host *h)
{
    h->still_presents = h->still_calls = h->still_events = 0;
    h->still_calls_alarm = h->cfg.max_still_calls;
    h->still_events_alarm = h->cfg.max_still_events;
    std::memset(h->still_by, 0, sizeof h->still_by);
}

void host_stalled(Host *h, HostStallKind kind, uint64_t count, const std::string &where)
{
    if (h->hooks.stalled)
        h->hooks.stalled(h->hooks.user, h, HostStall{kind, count, where});
}

static std::string host_where(const Host *h)
{
    return h->module->where ? h->module->where(h->module->user) : std::string();
}

// Every service call counts while virtual time stands still: a module
// waiting in a loop of any of them calls it far more often than any frame
// does, whatever the loop calls. A call the trace records (RECORDED) also
// counts against the lower limit, which bounds the trace a stuck loop
// writes; a query (QUERY) writes nothing. The count is on the path of
// every call (the demo makes 94 million, most of them rand), so
// the work past a limit is kept out of it.
enum CallKind { QUERY, RECORDED };

__attribute__((noinline, cold)) static void host_count_reached(Host *h, bool calls, bool events)
{
    if (calls) {
        h->still_calls_alarm += h->cfg.max_still_calls;
        host_stalled(h, HOST_STALL_CALLS, h->still_calls, host_where(h));
    }
    if (events) {
        h->still_events_alarm += h->cfg.max_still_events;
        host_stalled(h, HOST_STALL_EVENTS, h->still_events, host_where(h));
    }
}

static inline void host_count(Host *h, ServiceLine line, CallKind kind)
{
    h->still_by[line]++;
    bool calls = ++h->still_calls >= h->still_calls_alarm;
    bool events = kind == RECORDED && ++h->still_events >= h->still_events_alarm;
    if (__builtin_expect(calls || events, 0))
        host_count_reached(h, calls, events);
}

std::string host_still_services(const Host *h, int max)
{
    std::vector<std::pair<uint64_t, int>> called;
    for (int i = 0; i < SVC_LINES; i++)
        if (h->still_by[i])
            called.push_back({h->still_by[i], i});
    std::stable_sort(
        called.begin(), called.end(),
        [](const std::pair<uint64_t, int> &a, const std::pair<uint64_t, int> &b) { return a.first > b.first; });
    std::string out;
    for (size_t i = 0; i < called.size() && (int)i < max; i++)
        out += (i ? ", " : "") + std::string(host_services[called[i].second].name) + " " +
               std::to_string(called[i].first) + (called[i].first == 1 ? " time" : " times");
    return out;
}

void host_request_shutdown(Host *h)
{
    *h->module->shutdown_requested = 1;
    if (!h->shutdown_sent) {
        h->shutdown_sent = true;
        trace_shutdown(h->trace, host_clock(h));
    }
}

static void host_check_shutdown(Host *h)
{
    if (host_time64(h) >= h->shutdown_due)
        host_request_shutdown(h);
}

void host_request_shutdown_at(Host *h, int64_t at)
{
    if (at < h->shutdown_due)
        h->shutdown_due = at;
}

void host_hold_halfshutter(Host *h, bool held) { h->halfshutter_held = held; }

bool host_restart(Host *h)
{
    std::vector<HostMenuEntry> menu = h->menu;
    if (!host_init(h, h->cfg, h->module))
        return false;
    h->menu = menu;
    return true;
}

void host_advance(Host *h, uint32_t ms)
{
    if (ms == 0)
        return;
    uint64_t to = h->elapsed + ms;
    if (h->hooks.advance)
        h->hooks.advance(h->hooks.user, h, h->elapsed, to);
    h->elapsed = to;
    host_still_reset(h);
    host_check_shutdown(h);
}

int host_rand_next(uint32_t *state)
{
    *state = *state * 1103515245u + 12345u;
    return (int)((*state >> 16) & 0x7fff);
}

int host_release(Host *h)
{
    int n = (int)h->buffers.size();
    for (HostCardBuffer &b : h->buffers)
        h->module->mem.release(h->module->mem.user, b.buf);
    h->buffers.clear();
    h->card_held = 0;
    return n;
}

bool host_init(Host *h, const HostConfig &cfg, HostModule *m)
{
    if (h->module && h->module != m)
        host_close(h);
    h->module = m;
    host_release(h);
    if (!h->idle) {
        ModAddr ignored;
        h->idle = m->mem.alloc(m->mem.user, HOST_BITMAP_BYTES, &h->idle_addr);
        // The displayed buffer is the host's own: the module never sees it.
        h->displayed = plain_alloc(nullptr, HOST_BITMAP_BYTES, &ignored);
        if (!h->idle || !h->displayed)
            return false;
    }
    std::memset(h->idle, 0, HOST_BITMAP_BYTES);
    std::memset(h->displayed, 0, HOST_BITMAP_BYTES);
    h->config_ = cfg;
    h->shutdown_due = cfg.shutdown_at;
    h->draw_to_idle = false;
    h->elapsed = 0;
    host_still_reset(h);
    h->rand_state = cfg.seed;
    h->shutdown_sent = false;
    h->halfshutter_held = false;
    h->menu.clear();
    h->card_reads.clear();
    h->card_peak = HostCardPeak();
    h->beeper = Beeper();
    h->presents = h->beeps = h->sleeps = h->reads = h->frees = 0;
    h->refused_paths = h->bad_frees = 0;
    *m->redraw_blocked = 0;
    *m->shutdown_requested = 0;
    if (m->attach)
        m->attach(m->user, h);
    host_check_shutdown(h);
    return true;
}

void host_close(Host *h)
{
    if (!h->module)
        return;
    host_release(h);
    if (h->idle)
        h->module->mem.release(h->module->mem.user, h->idle);
    plain_release(nullptr, h->displayed);
    h->idle = h->displayed = nullptr;
    h->idle_addr = 0;
    if (h->module->attach)
        h->module->attach(h->module->user, nullptr);
    h->module = nullptr;
}

unsigned host_module_init(Host *h)
{
    int t = host_clock(h);
    unsigned r = h->module->init(h->module->user);
    trace_call(h->trace, t, "init", r);
    return r;
}

unsigned host_module_deinit(Host *h)
{
    int t = host_clock(h);
    unsigned r = h->module->deinit(h->module->user);
    trace_call(h->trace, t, "deinit", r);
    // The entries were the module's records; once it is deinitialised
    // none of them can be selected.
    h->menu.clear();
    return r;
}

void host_select(Host *h, const HostMenuEntry &e)
{
    trace_select(h->trace, host_clock(h), e.menu.c_str(), e.name.c_str());
    if (e.select)
        h->module->select(h->module->user, e.select);
    trace_return(h->trace, host_clock(h));
    // Host drawing goes back to the screen once the module is done.
    h->draw_to_idle = false;
}

uint8_t *host_routed(Host *h) { return h->draw_to_idle ? h->idle : h->displayed; }

const HostMenuEntry *host_find_entry(const Host *h, const std::string &select, std::string *err)
{
    if (h->menu.empty()) {
        *err = "the module registered no menu entry";
        return nullptr;
    }
    if (select.empty())
        return &h->menu[0];
    size_t slash = select.find('/');
    if (slash != std::string::npos) {
        std::string menu = select.substr(0, slash), name = select.substr(slash + 1);
        for (const HostMenuEntry &e : h->menu)
            if (e.menu == menu && name == e.name)
                return &e;
    }
    *err = "no menu entry '" + select + "'; the module registered:";
    for (const HostMenuEntry &e : h->menu)
        *err += " '" + e.menu + "/" + e.name + "'";
    return nullptr;
}

bool host_card_path(const std::string &card_dir, const char *path, std::string *out)
{
    if (!path || !*path || path[0] == '/')
        return false;
    for (const char *p = path; *p;) {
        const char *end = std::strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (!end)
            break;
        p = end + 1;
    }
    *out = (card_dir.empty() ? std::string(".") : card_dir) + "/" + path;
    return true;
}

// ---- the services --------------------------------------------------------

// A module text, or null (with `storage` empty) when there is none or it
// cannot be read.
static const char *module_text(const Host *h, ModAddr addr, std::string *storage)
{
    if (!addr || !host_module_text(h, addr, HOST_TEXT_MAX, storage))
        return nullptr;
    return storage->c_str();
}


int32_t svc_menu_add(Host *h, ModAddr menu_addr, ModAddr entries, int32_t count)
{
    host_count(h, SVC_LINE_menu_add, RECORDED);
    std::string menu_s;
    const char *menu = module_text(h, menu_addr, &menu_s);
    trace_menu_add(h->trace, host_clock(h), menu, count);
    if (!entries || count <= 0)
        return -1;
    ModAddr ws = (ModAddr)h->module->mem.word_bytes;
    for (int32_t i = 0; i < count; i++) {
        ModAddr rec = entries + (ModAddr)i * KV_MENU_ENTRY_WORDS * ws;
        ModAddr name = 0, select = 0, help = 0;
        if (!mem_word(h, rec + KV_MENU_ENTRY_NAME * ws, &name) ||
            !mem_word(h, rec + KV_MENU_ENTRY_SELECT * ws, &select) ||
            !mem_word(h, rec + KV_MENU_ENTRY_HELP * ws, &help))
            return -1;
        HostMenuEntry e;
        e.menu = menu ? menu : "";
        std::string s;
        if (module_text(h, name, &s))
            e.name = s;
        if (module_text(h, help, &s))
            e.help = s;
        e.select = select;
        h->menu.push_back(e);
    }
    return 0;
}

ModAddr svc_bmp_vram_idle(Host *h)
{
    host_count(h, SVC_LINE_bmp_vram_idle, QUERY);
    return h->idle_addr;
}

void svc_clrscr(Host *h)
{
    host_count(h, SVC_LINE_clrscr, RECORDED);
    trace_clear(h->trace, host_clock(h), h->draw_to_idle);
    std::memset(host_routed(h), 0, HOST_BITMAP_BYTES);
}

void svc_bmp_draw_to_idle(Host *h, int32_t on)
{
    host_count(h, SVC_LINE_bmp_draw_to_idle, RECORDED);
    trace_route(h->trace, host_clock(h), on);
    h->draw_to_idle = on != 0;
}

void svc_bmp_idle_copy(Host *h, int32_t to_display, int32_t)
{
    host_count(h, SVC_LINE_bmp_idle_copy, RECORDED);
    int t = host_clock(h);
    if (!to_display) {
        trace_copy(h->trace, t);
        std::memcpy(h->idle, h->displayed, HOST_BITMAP_BYTES);
        return;
    }
    std::memcpy(h->displayed, h->idle, HOST_BITMAP_BYTES);
    int n = ++h->presents;
    if (h->trace)
        trace_present(h->trace, t, n, host_crc32(h->idle, HOST_BITMAP_BYTES));
    if (h->hooks.present)
        h->hooks.present(h->hooks.user, h, n);
    if (h->cfg.work_ms == 0 && ++h->still_presents % HOST_STILL_PRESENTS == 0)
        host_stalled(h, HOST_STALL_PRESENTS, h->still_presents, host_where(h));
    host_advance(h, (uint32_t)h->cfg.work_ms);
}

// Every font selector draws with the one host font.
void svc_bmp_printf(Host *h, uint32_t, int32_t x, int32_t y, ModAddr fmt_addr, HostArgs *rest)
{
    host_count(h, SVC_LINE_bmp_printf, RECORDED);
    std::string fmt;
    if (!fmt_addr || !host_module_text_cut(h, fmt_addr, HOST_TEXT_MAX, &fmt))
        return;
    std::string s = host_format(h, fmt, rest, 1023);
    trace_text(h->trace, host_clock(h), x, y, s.c_str());
    // Positions far outside the bitmap draw nothing; this also keeps the
    // window offset from overflowing.
    int64_t bx = (int64_t)BMP_VISIBLE_X + x, by = (int64_t)BMP_VISIBLE_Y + y;
    if (bx < -(1 << 20) || bx > (1 << 20) || by < -(1 << 20) || by > (1 << 20))
        return;
    font_draw(host_routed(h), (int)bx, (int)by, s.c_str(), COLOR_WHITE, COLOR_BLACK);
}

void svc_bmp_fill(Host *h, uint8_t colour, int32_t x, int32_t y, int32_t w, int32_t h_)
{
    host_count(h, SVC_LINE_bmp_fill, RECORDED);
    trace_fill(h->trace, host_clock(h), colour, x, y, w, h_);
    int64_t x0 = x, y0 = y, x1 = (int64_t)x + w, y1 = (int64_t)y + h_;
    if (x0 < 0)
        x0 = 0;
    if (y0 < 0)
        y0 = 0;
    if (x1 > BMP_WIDTH)
        x1 = BMP_WIDTH;
    if (y1 > BMP_HEIGHT)
        y1 = BMP_HEIGHT;
    if (x0 >= x1 || y0 >= y1)
        return;
    uint8_t *buf = host_routed(h);
    for (int64_t row = y0; row < y1; row++)
        std::memset(buf + row * BMP_PITCH + x0, colour, (size_t)(x1 - x0));
}

int32_t svc_get_ms_clock_value(Host *h)
{
    host_count(h, SVC_LINE_get_ms_clock_value, QUERY);
    return host_clock(h);
}

void svc_msleep(Host *h, int32_t ms)
{
    host_count(h, SVC_LINE_msleep, RECORDED);
    trace_sleep(h->trace, host_clock(h), ms);
    h->sleeps++;
    if (ms > 0)
        host_advance(h, (uint32_t)ms);
}

int32_t svc_get_halfshutter_pressed(Host *h)
{
    host_count(h, SVC_LINE_get_halfshutter_pressed, QUERY);
    return h->halfshutter_held || host_time64(h) >= h->cfg.halfshutter_at ? 1 : 0;
}

int32_t svc_beep_custom_vorn(Host *h, int32_t ms, int32_t hz)
{
    host_count(h, SVC_LINE_beep_custom_vorn, RECORDED);
    trace_beep(h->trace, host_clock(h), ms, hz);
    h->beeps++;
    beeper_tone(&h->beeper, (int64_t)h->elapsed, ms, hz);
    return 0;
}

// A card file whole, in a block of module memory for __mem_free to
// release. Null for anything file_read_all refuses (missing, not a regular
// file, longer than HOST_CARD_FILE_MAX, which is said): the module sees a
// missing file. A longer file is refused by its size, before a byte is read.
static uint8_t *read_card_file(Host *h, const std::string &full, int *size, ModAddr *addr)
{
    std::vector<uint8_t> bytes;
    std::string err;
    if (!file_read_all(full, HOST_CARD_FILE_MAX, &bytes, &err)) {
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size > HOST_CARD_FILE_MAX)
            std::fprintf(stderr,
                         "kvhost: card file '%s' is %lld bytes, more than the %d MB a card file may be "
                         "here; treated as missing\n",
                         full.c_str(), (long long)st.st_size, HOST_CARD_FILE_MAX >> 20);
        return nullptr;
    }
    uint8_t *buf = h->module->mem.alloc(h->module->mem.user, bytes.empty() ? 1 : bytes.size(), addr);
    if (!buf)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    *size = (int)bytes.size();
    return buf;
}

ModAddr svc_read_entire_file(Host *h, ModAddr path_addr, ModAddr size_addr)
{
    host_count(h, SVC_LINE_read_entire_file, RECORDED);
    int t = host_clock(h);
    int got = -1;
    uint8_t *buf = nullptr;
    ModAddr addr = 0;
    std::string path_s, full;
    const char *path = module_text(h, path_addr, &path_s);
    bool refused = !host_card_path(h->cfg.card_dir, path, &full);
    if (refused) {
        h->refused_paths++;
        if (path && *path)
            std::fprintf(stderr, "kvhost: card path '%s' could leave the card folder; treated as missing\n", path);
        else
            std::fprintf(stderr, "kvhost: empty card path; treated as missing\n");
    } else {
        buf = read_card_file(h, full, &got, &addr);
    }
    if (buf) {
        h->buffers.push_back(HostCardBuffer{buf, addr, path, got});
        h->reads++;
        h->card_held += got;
        if (h->card_held > h->card_peak.bytes)
            h->card_peak = HostCardPeak{h->card_held, (int)h->buffers.size(), path, t};
    } else {
        got = -1;
    }
    trace_read(h->trace, t, path, got, refused);
    h->card_reads.push_back(HostCardRead{path ? path : "", got});
    if (uint8_t *size = mem_at(h, size_addr, 4)) {
        uint32_t v = (uint32_t)got;
        for (int i = 0; i < 4; i++)
            size[i] = (uint8_t)(v >> (8 * i));
    }
    return addr;
}

void svc___mem_free(Host *h, ModAddr addr)
{
    host_count(h, SVC_LINE___mem_free, RECORDED);
    if (!addr)
        return;
    for (size_t i = 0; i < h->buffers.size(); i++) {
        if (h->buffers[i].addr != addr)
            continue;
        trace_free(h->trace, host_clock(h), h->buffers[i].path.c_str());
        h->module->mem.release(h->module->mem.user, h->buffers[i].buf);
        h->card_held -= h->buffers[i].size;
        h->buffers.erase(h->buffers.begin() + (long)i);
        h->frees++;
        return;
    }
    // Not ours, or freed already: keep the run alive and say so.
    h->bad_frees++;
    trace_free(h->trace, host_clock(h), nullptr);
    std::fprintf(stderr, "kvhost: __mem_free of 0x%llx, which is not a live card buffer; ignored\n",
                 (unsigned long long)addr);
}

int32_t svc_rand(Host *h)
{
    host_count(h, SVC_LINE_rand, QUERY);
    return host_rand_next(&h->rand_state);
}

#define KV_FUNC0(r, name) \
    {                     \
#name, false, -1,
#define KV_FUNC1(r, name, a) \
    {                        \
#name, false, -1,
#define KV_FUNC2(r, name, a, b) \
    {                           \
#name, false, -1,
#define KV_FUNC3(r, name, a, b, c) \
    {                              \
#name, false, -1,
#define KV_FUNC4(r, name, a, b, c, d) \
    {                                 \
#name, false, -1,
#define KV_FUNC5(r, name, a, b, c, d, e) \
    {                                    \
#name, false, -1,
#define KV_FUNCV(r, name, a, b, c, d) \
    {                                 \
#name, false, 3,
#define KV_VAR(name) \
    {                \
#name, true, -1,
// Closes the record each line's first macro opened: a line without its
// cost does not compile.
#define KV_COST(call, chr, draws, why) \
    call, chr, draws != 0, why         \
    }                                  \
    ,
const HostService host_services[] = {
#include "services.def"
    {nullptr, false, -1, 0, 0, false, nullptr},
};
