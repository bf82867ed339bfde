// core.cpp - the host core and the services of host/kelvane.h.
//
// The services are thin: each reads the bound Host, does its work through
// the host_ procedures below and traces the call. Per frame the host does
// only clear, copy and (when tracing) one CRC; nothing touches pixels one
// by one except text.
#include "core/host.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HOST_CRC_CLMUL 1
#endif

#include "util/files.h"
#include "core/font.h"
#include "core/trace.h"

extern "C" {
int menu_redraw_blocked;
volatile int kv_shutdown_requested;
}

static Host *g_host;

void host_bind(Host *h) { g_host = h; }
Host *host_bound() { return g_host; }

static Host *bound()
{
    assert(g_host && "a host service was called with no host bound");
    return g_host;
}

int host_clock_at(const HostConfig &cfg, uint64_t elapsed)
{
    // Modulo 2^32; the conversion back to int is two's complement.
    return (int)(uint32_t)((uint32_t)cfg.clock_start + (uint32_t)elapsed);
}

int host_clock(const Host *h) { return host_clock_at(h->cfg, h->elapsed); }

// Virtual time as one number that never wraps, for the button times.
static int64_t host_time64(const Host *h)
{
    return (int64_t)h->cfg.clock_start + (int64_t)h->elapsed;
}

void host_request_shutdown(Host *h)
{
    kv_shutdown_requested = 1;
    if (!h->shutdown_sent) {
        h->shutdown_sent = true;
        trace_shutdown(h->trace, host_clock(h));
    }
}

static void host_check_shutdown(Host *h)
{
    if (host_time64(h) >= h->cfg.shutdown_at)
        host_request_shutdown(h);
}

void host_advance(Host *h, uint32_t ms)
{
    if (ms == 0)
        return;
    uint64_t to = h->elapsed + ms;
    if (h->hooks.advance)
        h->hooks.advance(h->hooks.user, h->elapsed, to, h->displayed.data());
    h->elapsed = to;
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
        std::free(b.buf);
    h->buffers.clear();
    return n;
}

void host_init(Host *h, const HostConfig &cfg)
{
    host_release(h);
    h->cfg = cfg;
    h->idle.assign(HOST_BITMAP_BYTES, 0);
    h->displayed.assign(HOST_BITMAP_BYTES, 0);
    h->draw_to_idle = false;
    h->elapsed = 0;
    h->rand_state = cfg.seed;
    h->shutdown_sent = false;
    h->menu.clear();
    h->beeper = Beeper();
    h->presents = h->beeps = h->sleeps = h->reads = h->frees = 0;
    h->refused_paths = h->bad_frees = 0;
    menu_redraw_blocked = 0;
    kv_shutdown_requested = 0;
    host_check_shutdown(h);
}

uint8_t *host_routed(Host *h)
{
    return h->draw_to_idle ? h->idle.data() : h->displayed.data();
}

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
            if (e.menu == menu && e.entry->name && name == e.entry->name)
                return &e;
    }
    *err = "no menu entry '" + select + "'; the module registered:";
    for (const HostMenuEntry &e : h->menu)
        *err += " '" + e.menu + "/" + (e.entry->name ? e.entry->name : "") + "'";
    return nullptr;
}

void host_select(Host *h, const HostMenuEntry &e)
{
    trace_select(h->trace, host_clock(h), e.menu.c_str(), e.entry->name);
    if (e.entry->select)
        e.entry->select(nullptr, 0);
    trace_return(h->trace, host_clock(h));
    // Host drawing goes back to the screen once the module is done.
    h->draw_to_idle = false;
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

// A card file whole, in a malloc'd buffer for __mem_free to release. Null
// for anything file_read_all refuses (missing, not a regular file, a size
// the module's int cannot hold): the module sees a missing file.
static void *read_file(const std::string &full, int *size)
{
    std::vector<uint8_t> bytes;
    std::string err;
    if (!file_read_all(full, INT32_MAX, &bytes, &err))
        return nullptr;
    void *buf = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!buf)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(buf, bytes.data(), bytes.size());
    *size = (int)bytes.size();
    return buf;
}

// ---- CRC-32 -------------------------------------------------------------
//
// zlib's CRC-32, folded with carry-less multiplies where the processor has
// them: a traced demo run checksums 1.7 GB of frames (3,335 presents).
// Measured on x86-64 with zlib 1.2.13, crc32_z takes 0.75 s of that run's
// 1.66 s (45%); folding takes 0.18 s and the run 1.20 s, 28% less.
//
// Bits are reflected: in a 128-bit lane, bit k of the little-endian bytes
// is the coefficient of x^(127-k), so 16 message bytes are a polynomial X
// of degree < 128 and the raw CRC of a message M is M * x^32 mod P. A
// carry-less product of two such 64-bit halves comes out multiplied by x
// once more, hence the x^(n-1) in the constants. Folding replaces X * x^n by
// its upper half times (x^(n+64) mod P) plus its lower half times
// (x^n mod P), which keeps the sum congruent mod P and 128 bits wide.

#ifdef HOST_CRC_CLMUL
// x^n mod P, reflected into the top 32 bits of a 64-bit half.
static uint64_t crc_xpow(int n)
{
    uint64_t r = 1;
    for (int i = 0; i < n; i++) {
        r <<= 1;
        if (r >> 32)
            r ^= 0x104C11DB7ull;
    }
    uint64_t k = 0;
    for (int j = 0; j < 32; j++)
        if ((r >> j) & 1)
            k |= 1ull << (63 - j);
    return k;
}

__attribute__((target("sse2,pclmul")))
static __m128i crc_fold(__m128i x, __m128i k, __m128i next)
{
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x00);   // first 8 bytes: x^(n+64)
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x11);   // last 8 bytes: x^n
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Needs n >= 64. Returns the zlib-style CRC of p[0, n - n % 16) after `crc`;
// *done gets how many bytes that is.
__attribute__((target("sse2,pclmul")))
static uint32_t crc_clmul(uint32_t crc, const uint8_t *p, size_t n, size_t *done)
{
    static const uint64_t k512[2] = {crc_xpow(512 + 64 - 1), crc_xpow(512 - 1)};
    static const uint64_t k128[2] = {crc_xpow(128 + 64 - 1), crc_xpow(128 - 1)};
    const __m128i *q = (const __m128i *)p;
    __m128i x1 = _mm_loadu_si128(q), x2 = _mm_loadu_si128(q + 1);
    __m128i x3 = _mm_loadu_si128(q + 2), x4 = _mm_loadu_si128(q + 3);
    // The register's start value enters as the message's first 32 bits.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128((int)~crc));
    size_t left = n - 64;
    q += 4;
    __m128i k = _mm_loadu_si128((const __m128i *)k512);
    for (; left >= 64; left -= 64, q += 4) {
        x1 = crc_fold(x1, k, _mm_loadu_si128(q));
        x2 = crc_fold(x2, k, _mm_loadu_si128(q + 1));
        x3 = crc_fold(x3, k, _mm_loadu_si128(q + 2));
        x4 = crc_fold(x4, k, _mm_loadu_si128(q + 3));
    }
    k = _mm_loadu_si128((const __m128i *)k128);
    x1 = crc_fold(x1, k, x2);
    x1 = crc_fold(x1, k, x3);
    x1 = crc_fold(x1, k, x4);
    for (; left >= 16; left -= 16, q++)
        x1 = crc_fold(x1, k, _mm_loadu_si128(q));
    // X * x^32 mod P is the raw CRC of X's 16 bytes from a zero register.
    uint8_t last[16];
    _mm_storeu_si128((__m128i *)last, x1);
    *done = n - left;
    return (uint32_t)crc32(0xffffffffUL, last, 16);
}
#endif

uint32_t host_crc32(const uint8_t *p, size_t n)
{
    uint32_t crc = 0;
#ifdef HOST_CRC_CLMUL
    static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    if (clmul && n >= 64) {
        size_t done;
        crc = crc_clmul(crc, p, n, &done);
        p += done;
        n -= done;
    }
#endif
    return (uint32_t)crc32_z(crc, p, n);
}

// ---- the services -----------------------------------------------------

extern "C" {

int menu_add(const char *menu, struct menu_entry *entries, int count) noexcept
{
    Host *h = bound();
    trace_menu_add(h->trace, host_clock(h), menu, count);
    if (!entries || count <= 0)
        return -1;
    for (int i = 0; i < count; i++)
        h->menu.push_back(HostMenuEntry{menu ? menu : "", &entries[i]});
    return 0;
}

uint8_t *bmp_vram_idle(void) noexcept { return bound()->idle.data(); }

void clrscr(void) noexcept
{
    Host *h = bound();
    trace_clear(h->trace, host_clock(h), h->draw_to_idle);
    std::memset(host_routed(h), 0, HOST_BITMAP_BYTES);
}

void bmp_draw_to_idle(int on) noexcept
{
    Host *h = bound();
    trace_route(h->trace, host_clock(h), on);
    h->draw_to_idle = on != 0;
}

void bmp_idle_copy(int to_display, int unused) noexcept
{
    (void)unused;
    Host *h = bound();
    int t = host_clock(h);
    if (!to_display) {
        trace_copy(h->trace, t);
        std::memcpy(h->idle.data(), h->displayed.data(), HOST_BITMAP_BYTES);
        return;
    }
    std::memcpy(h->displayed.data(), h->idle.data(), HOST_BITMAP_BYTES);
    int n = ++h->presents;
    if (h->trace) {
        trace_present(h->trace, t, n, host_crc32(h->idle.data(), HOST_BITMAP_BYTES));
    }
    if (h->hooks.present)
        h->hooks.present(h->hooks.user, n, h->displayed.data());
    host_advance(h, (uint32_t)h->cfg.work_ms);
}

// Every font selector draws with the one host font.
void bmp_printf(uint32_t font, int x, int y, const char *text, ...) noexcept
{
    (void)font;
    Host *h = bound();
    if (!text)
        return;
    char s[1024];
    va_list ap;
    va_start(ap, text);
    std::vsnprintf(s, sizeof s, text, ap);
    va_end(ap);
    trace_text(h->trace, host_clock(h), x, y, s);
    // Positions far outside the bitmap draw nothing; this also keeps the
    // window offset from overflowing.
    int64_t bx = (int64_t)BMP_VISIBLE_X + x, by = (int64_t)BMP_VISIBLE_Y + y;
    if (bx < -(1 << 20) || bx > (1 << 20) || by < -(1 << 20) || by > (1 << 20))
        return;
    font_draw(host_routed(h), (int)bx, (int)by, s, COLOR_WHITE, COLOR_BLACK);
}

void bmp_fill(uint8_t colour, int x, int y, int w, int h_) noexcept
{
    Host *h = bound();
    trace_fill(h->trace, host_clock(h), colour, x, y, w, h_);
    int64_t x0 = x, y0 = y, x1 = (int64_t)x + w, y1 = (int64_t)y + h_;
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > BMP_WIDTH) x1 = BMP_WIDTH;
    if (y1 > BMP_HEIGHT) y1 = BMP_HEIGHT;
    if (x0 >= x1 || y0 >= y1)
        return;
    uint8_t *buf = host_routed(h);
    for (int64_t row = y0; row < y1; row++)
        std::memset(buf + row * BMP_PITCH + x0, colour, (size_t)(x1 - x0));
}

int get_ms_clock_value(void) noexcept { return host_clock(bound()); }

void msleep(int ms) noexcept
{
    Host *h = bound();
    trace_sleep(h->trace, host_clock(h), ms);
    h->sleeps++;
    if (ms > 0)
        host_advance(h, (uint32_t)ms);
}

int get_halfshutter_pressed(void) noexcept
{
    Host *h = bound();
    return host_time64(h) >= h->cfg.halfshutter_at ? 1 : 0;
}

int beep_custom_vorn(int ms, int hz) noexcept
{
    Host *h = bound();
    trace_beep(h->trace, host_clock(h), ms, hz);
    h->beeps++;
    beeper_tone(&h->beeper, (int64_t)h->elapsed, ms, hz);
    return 0;
}

void *read_entire_file(const char *path, int *size) noexcept
{
    Host *h = bound();
    int t = host_clock(h);
    int got = -1;
    void *buf = nullptr;
    std::string full;
    bool refused = !host_card_path(h->cfg.card_dir, path, &full);
    if (refused) {
        h->refused_paths++;
        if (path && *path)
            std::fprintf(stderr, "kvhost: card path '%s' could leave the card folder; treated as missing\n",
                         path);
        else
            std::fprintf(stderr, "kvhost: empty card path; treated as missing\n");
    } else {
        buf = read_file(full, &got);
    }
    if (buf) {
        h->buffers.push_back(HostCardBuffer{buf, path});
        h->reads++;
    } else {
        got = -1;
    }
    trace_read(h->trace, t, path, got, refused);
    if (size)
        *size = got;
    return buf;
}

void __mem_free(void *buf) noexcept
{
    Host *h = bound();
    if (!buf)
        return;
    for (size_t i = 0; i < h->buffers.size(); i++) {
        if (h->buffers[i].buf != buf)
            continue;
        trace_free(h->trace, host_clock(h), h->buffers[i].path.c_str());
        std::free(buf);
        h->buffers.erase(h->buffers.begin() + (long)i);
        h->frees++;
        return;
    }
    // Not ours, or freed already: keep the run alive and say so.
    h->bad_frees++;
    trace_free(h->trace, host_clock(h), nullptr);
    std::fprintf(stderr, "kvhost: __mem_free of %p, which is not a live card buffer; ignored\n", buf);
}

int rand(void) noexcept { return host_rand_next(&bound()->rand_state); }

}   // extern "C"

#define KV_FUNC(name) {#name, (void *)&name, false},
#define KV_VAR(name) {#name, (void *)&name, true},
const HostService host_services[] = {
#include "services.def"
    {nullptr, nullptr, false},
};
