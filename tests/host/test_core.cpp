// test_core.cpp - the host core against its contract: routing, clear and
// present, CRC, clock and wrap, rand, buttons, card files, menu, fill.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "core/host.h"
#include "core/font.h"
#include "core/trace.h"
#include "loaders/native.h"
#include "test_files.h"

namespace {

// A fresh host bound for one test, tracing into memory.
class Core : public ::testing::Test {
protected:
    Host *h = nullptr;
    Trace trace;
    HostModule process = native_process_module();

    void start(const HostConfig &cfg = HostConfig())
    {
        if (!h)
            h = new Host();
        trace = Trace();
        h->trace = &trace;
        host_init(h, cfg, &process);
    }
    void SetUp() override { start(); }
    void TearDown() override
    {
        host_close(h);
        delete h;
    }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        size_t at = 0, nl;
        while ((nl = trace.buf.find('\n', at)) != std::string::npos) {
            out.push_back(trace.buf.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    std::vector<std::string> lines_of(const std::string &kind) const
    {
        std::vector<std::string> out;
        for (const std::string &l : lines())
            if (l.rfind("{\"ev\":\"" + kind + "\"", 0) == 0)
                out.push_back(l);
        return out;
    }
};

size_t count_value(const uint8_t *b, uint8_t v)
{
    size_t n = 0;
    for (int i = 0; i < HOST_BITMAP_BYTES; i++)
        n += b[i] == v;
    return n;
}

// A bitmap's bytes, to compare whole.
std::vector<uint8_t> bytes(const uint8_t *b) { return std::vector<uint8_t>(b, b + HOST_BITMAP_BYTES); }

// ---- routing, clear, present -----------------------------------------

struct RouteCase {
    const char *what;
    int route;   // -1: no bmp_draw_to_idle call; else its argument
    bool expect_idle;
};

const RouteCase route_cases[] = {
    {"before any routing call", -1, false},
    {"after bmp_draw_to_idle(1)", 1, true},
    {"after bmp_draw_to_idle(0)", 0, false},
};

TEST_F(Core, RoutingDecidesWhichBufferHostDrawingChanges)
{
    for (const RouteCase &c : route_cases) {
        SCOPED_TRACE(c.what);
        start();
        if (c.route >= 0)
            bmp_draw_to_idle(c.route);
        uint8_t *to = c.expect_idle ? h->idle : h->displayed;
        uint8_t *other = c.expect_idle ? h->displayed : h->idle;

        bmp_fill(9, 0, 0, BMP_WIDTH, BMP_HEIGHT);
        EXPECT_EQ(count_value(to, 9), (size_t)HOST_BITMAP_BYTES);
        EXPECT_EQ(count_value(other, 0), (size_t)HOST_BITMAP_BYTES);

        // clrscr: every byte of the routed buffer, none of the other.
        std::memset(other, 0xAA, HOST_BITMAP_BYTES);
        clrscr();
        EXPECT_EQ(count_value(to, 0), (size_t)HOST_BITMAP_BYTES);
        EXPECT_EQ(count_value(other, 0xAA), (size_t)HOST_BITMAP_BYTES);
        std::memset(other, 0, HOST_BITMAP_BYTES);

        bmp_printf(FONT_MED, 0, 0, "A");
        EXPECT_GT(count_value(to, COLOR_WHITE), 0u);
        EXPECT_EQ(count_value(other, 0), (size_t)HOST_BITMAP_BYTES);
    }
}

TEST_F(Core, BothBuffersStartClearAndIdleHandleIsIdle)
{
    std::memset(h->idle, 5, HOST_BITMAP_BYTES);
    bmp_idle_copy(1, 0);
    start();   // a new run starts from zero again
    EXPECT_EQ(count_value(h->idle, 0), (size_t)HOST_BITMAP_BYTES);
    EXPECT_EQ(count_value(h->displayed, 0), (size_t)HOST_BITMAP_BYTES);
    EXPECT_EQ(BMP_VRAM_START(bmp_vram_idle()), h->idle);
}

// Select action for the fixture entry: routes to idle and draws.
void select_routes_to_idle(void *, int)
{
    bmp_draw_to_idle(1);
    clrscr();
}

TEST_F(Core, RoutingReturnsToDisplayedWhenSelectReturns)
{
    menu_entry e{};
    e.name = "Entry";
    e.select = select_routes_to_idle;
    ASSERT_EQ(menu_add("Test", &e, 1), 0);
    std::string err;
    const HostMenuEntry *found = host_find_entry(h, "", &err);
    ASSERT_NE(found, nullptr) << err;
    host_select(h, *found);
    bmp_fill(3, 0, 0, 1, 1);
    EXPECT_EQ(h->displayed[0], 3);
    EXPECT_EQ(h->idle[0], 0);
    std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(lines_of("select").at(0), R"({"ev":"select","t":0,"menu":"Test","entry":"Entry"})");
    EXPECT_EQ(lines_of("return").size(), 1u);
}

TEST_F(Core, TextLandsAtWindowOffsetInOneCell)
{
    bmp_draw_to_idle(1);
    const int x = 10, y = 20;
    bmp_printf(FONT_MED, x, y, "%s", "M");
    // Everything drawn lies in the one cell of "M" at bitmap (130, 50).
    size_t inside = 0;
    for (int py = 0; py < BMP_HEIGHT; py++)
        for (int px = 0; px < BMP_WIDTH; px++) {
            uint8_t c = h->idle[py * BMP_PITCH + px];
            bool in_cell = px >= BMP_VISIBLE_X + x && py >= BMP_VISIBLE_Y + y && px < BMP_VISIBLE_X + x + FONT_WIDTH &&
                           py < BMP_VISIBLE_Y + y + FONT_HEIGHT;
            if (!in_cell)
                ASSERT_EQ(c, 0) << "drawn outside the text at " << px << "," << py;
            else if (c)
                inside++;
        }
    EXPECT_GT(count_value(h->idle, COLOR_WHITE), 0u);
    EXPECT_GT(count_value(h->idle, COLOR_BLACK), 0u);
    EXPECT_GT(inside, 0u);
}

TEST_F(Core, TextFarOutsideDrawsNothingAndDoesNotOverflow)
{
    bmp_draw_to_idle(1);
    bmp_printf(FONT_MED, INT_MAX, INT_MAX, "far");
    bmp_printf(FONT_MED, INT_MIN, INT_MIN, "far");
    EXPECT_EQ(count_value(h->idle, 0), (size_t)HOST_BITMAP_BYTES);
    EXPECT_EQ(lines_of("text").size(), 2u);
}

// The host's own formatter: the conversions a module may pass, fetched
// through the call's variable arguments; anything else as it stands, with
// no argument taken for it (%n writes nothing, %f reads nothing).
TEST_F(Core, PrintfFormatsOnlyTheConversionsItKnows)
{
    struct {
        const char *fmt;
        int a, b;
        const char *want;
    } cases[] = {
        {"plain", 0, 0, "plain"},
        {"%d|%i", -5, 7, "-5|7"},
        {"%5d|%-5d|", 42, 42, "   42|42   |"},
        {"%05d %03d", -42, 7, "-0042 007"},
        {"%u %x", -1, 255, "4294967295 ff"},
        {"%X%c", 0xbeef, 'A', "BEEFA"},
        {"100%% %d", 9, 0, "100% 9"},
        {"%n%d", 3, 0, "%n3"},
        {"%f %ld %d", 8, 0, "%f %ld 8"},
        {"%100d", 1, 0, "%100d"},
        {"end %", 1, 0, "end %"},
        {"%d", INT32_MIN, 0, "-2147483648"},
        // Widths of two digits, the most it reads.
        {"%12d|%-10x|", 5, 255, "           5|ff        |"},
        {"%099d", -3, 0,
         "-00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000003"},
    };
    bmp_draw_to_idle(1);
    for (const auto &c : cases) {
        trace.buf.clear();
        bmp_printf(FONT_MED, 0, 0, c.fmt, c.a, c.b);
        std::string want = std::string(R"({"ev":"text","t":0,"x":0,"y":0,"text":")") + c.want + "\"}";
        EXPECT_EQ(lines_of("text").at(0), want) << c.fmt;
    }
    trace.buf.clear();
    bmp_printf(FONT_MED, 1, 2, "%s and %8s|%-4s|", "texts", "right", "l");
    EXPECT_EQ(lines_of("text").at(0), R"({"ev":"text","t":0,"x":1,"y":2,"text":"texts and    right|l   |"})");
    trace.buf.clear();
    bmp_printf(FONT_MED, 0, 0, "%05s|%03c", "ab", 'z');   // zeros pad numbers only
    EXPECT_EQ(lines_of("text").at(0), R"({"ev":"text","t":0,"x":0,"y":0,"text":"   ab|  z"})");
    trace.buf.clear();
    bmp_printf(FONT_MED, 0, 0, "%s", (const char *)nullptr);
    EXPECT_EQ(lines_of("text").at(0), R"x({"ev":"text","t":0,"x":0,"y":0,"text":"(null)"})x");
    // A text longer than a line of the trace can hold is cut, not overrun.
    std::string longer(5000, 'x');
    trace.buf.clear();
    bmp_printf(FONT_MED, 0, 0, "%s%s", longer.c_str(), longer.c_str());
    EXPECT_EQ(lines_of("text").at(0).size(), std::string(R"({"ev":"text","t":0,"x":0,"y":0,"text":""})").size() + 1023);
    trace.buf.clear();
    bmp_printf(FONT_MED, 0, 0, "ab%s", longer.c_str());   // the text after a prefix is cut too
    EXPECT_EQ(lines_of("text").at(0), R"({"ev":"text","t":0,"x":0,"y":0,"text":"ab)" + longer.substr(0, 1021) + "\"}");
}

TEST_F(Core, IdleCopyDirections)
{
    std::mt19937 gen(7);
    for (int i = 0; i < HOST_BITMAP_BYTES; i++)
        h->idle[i] = (uint8_t)gen();
    for (int i = 0; i < HOST_BITMAP_BYTES; i++)
        h->displayed[i] = (uint8_t)gen();
    std::vector<uint8_t> idle0 = bytes(h->idle), displayed0 = bytes(h->displayed);

    bmp_idle_copy(0, 0);   // displayed -> idle, not a present
    EXPECT_EQ(bytes(h->idle), displayed0);
    EXPECT_EQ(h->presents, 0);
    EXPECT_TRUE(lines_of("present").empty());

    std::memcpy(h->idle, idle0.data(), HOST_BITMAP_BYTES);
    bmp_idle_copy(1, 0);   // idle -> displayed: present 1
    EXPECT_EQ(bytes(h->displayed), idle0);
    EXPECT_EQ(bytes(h->idle), idle0);
    EXPECT_EQ(h->presents, 1);
    ASSERT_EQ(lines_of("present").size(), 1u);
}

TEST_F(Core, PresentCarriesZlibCrcOfIdleAndCountsFromOne)
{
    std::mt19937 gen(11);
    for (int n = 1; n <= 3; n++) {
        for (int i = 0; i < HOST_BITMAP_BYTES; i++)
            h->idle[i] = (uint8_t)(gen() % 7 == 0 ? gen() : 0);
        uLong want = crc32(crc32(0L, Z_NULL, 0), h->idle, HOST_BITMAP_BYTES);
        char line[96];
        std::snprintf(line, sizeof line, R"({"ev":"present","t":0,"n":%d,"crc32":"%08lx"})", n, want);
        bmp_idle_copy(1, 0);
        EXPECT_EQ(lines_of("present").back(), line);
    }
}

// Lengths around the folding widths, unaligned starts and a whole frame.
TEST(HostCrc, MatchesZlibForEveryLengthAndOffset)
{
    std::vector<uint8_t> data(HOST_BITMAP_BYTES + 64);
    std::mt19937 gen(3);
    for (uint8_t &b : data)
        b = (uint8_t)gen();
    const size_t lengths[] = {0,   1,   15,  16,   17,   63,    64,
                              65,  79,  80,  127,  128,  129,   191,
                              192, 255, 256, 1000, 4096, 65537, (size_t)HOST_BITMAP_BYTES};
    // The build's fast form and the portable form every build has.
    for (auto crc : {host_crc32, host_crc32_portable}) {
        for (size_t off = 0; off < 4; off++)
            for (size_t n : lengths) {
                uLong want = crc32_z(0, data.data() + off, n);
                EXPECT_EQ(crc(data.data() + off, n), (uint32_t)want) << "length " << n << " at " << off;
            }
        std::vector<uint8_t> zeros(HOST_BITMAP_BYTES, 0), ones(HOST_BITMAP_BYTES, 0xff);
        EXPECT_EQ(crc(zeros.data(), zeros.size()), (uint32_t)crc32_z(0, zeros.data(), zeros.size()));
        EXPECT_EQ(crc(ones.data(), ones.size()), (uint32_t)crc32_z(0, ones.data(), ones.size()));
    }
}

// ---- clock --------------------------------------------------------------

struct ClockCase {
    const char *what;
    int clock_start, work_ms;
    std::vector<int> sleeps;   // msleep calls; a 0 entry stands for one present
    int want;
};

const ClockCase clock_cases[] = {
    {"starts at clock-start", 1234, 0, {}, 1234},
    {"msleep adds", 0, 0, {5, 33, 1000}, 1038},
    {"msleep of 0 or less does not go back", 100, 0, {-50, 0}, 100},
    {"work-ms after each present", 10, 7, {0, 0, 0}, 31},
    {"presents alone do not advance without work-ms", 10, 0, {0, 0}, 10},
    {"wraps past INT_MAX", INT_MAX - 5, 0, {10}, INT_MIN + 4},
    {"work-ms wraps too", INT_MAX, INT_MAX, {0, 0}, INT_MAX - 2},
    {"negative start", -1000, 0, {999, 2}, 1},
};

TEST_F(Core, ClockStartSleepsWorkAndWrap)
{
    for (const ClockCase &c : clock_cases) {
        SCOPED_TRACE(c.what);
        HostConfig cfg;
        cfg.clock_start = c.clock_start;
        cfg.work_ms = c.work_ms;
        start(cfg);
        int before = get_ms_clock_value();
        EXPECT_EQ(before, c.clock_start);
        uint32_t total = 0;
        for (int s : c.sleeps) {
            if (s == 0) {
                bmp_idle_copy(1, 0);
                total += (uint32_t)c.work_ms;
            } else {
                msleep(s);
                total += s > 0 ? (uint32_t)s : 0;
            }
        }
        EXPECT_EQ(get_ms_clock_value(), c.want);
        // Differences taken as the module takes them: unsigned, modulo 2^32.
        EXPECT_EQ((uint32_t)get_ms_clock_value() - (uint32_t)before, total);
    }
}

TEST_F(Core, EventTimesAreTakenBeforeTheirOwnAdvance)
{
    HostConfig cfg;
    cfg.clock_start = 100;
    cfg.work_ms = 5;
    start(cfg);
    msleep(20);
    bmp_idle_copy(1, 0);
    beep_custom_vorn(50, 440);
    std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], R"({"ev":"sleep","t":100,"ms":20})");
    EXPECT_EQ(l[1].rfind(R"({"ev":"present","t":120,"n":1,"crc32":")", 0), 0u) << l[1];
    EXPECT_EQ(l[2], R"({"ev":"beep","t":125,"ms":50,"hz":440})");
}

struct AdvanceLog {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
};

void log_advance(void *user, Host *, uint64_t from, uint64_t to) { ((AdvanceLog *)user)->spans.push_back({from, to}); }

TEST_F(Core, AdvanceHookSeesEverySpanSinceStartAcrossTheWrap)
{
    AdvanceLog log;
    h->hooks.user = &log;
    h->hooks.advance = log_advance;
    HostConfig cfg;
    cfg.clock_start = INT_MAX - 1;
    cfg.work_ms = 3;
    start(cfg);
    msleep(2);
    bmp_idle_copy(1, 0);
    msleep(0);
    msleep(10);
    std::vector<std::pair<uint64_t, uint64_t>> want = {{0, 2}, {2, 5}, {5, 15}};
    EXPECT_EQ(log.spans, want);
    h->hooks = HostHooks();
}

// ---- rand -----------------------------------------------------------

TEST_F(Core, RandIsTheIsoCExampleGenerator)
{
    // Seed 1: the well-known first values.
    EXPECT_EQ(rand(), 16838);
    EXPECT_EQ(rand(), 5758);
    EXPECT_EQ(rand(), 10113);

    const uint32_t seeds[] = {0, 2, 12345, 0xffffffffu};
    for (uint32_t seed : seeds) {
        HostConfig cfg;
        cfg.seed = seed;
        start(cfg);
        unsigned long next = seed;
        for (int i = 0; i < 1000; i++) {
            next = (next * 1103515245ul + 12345ul) & 0xfffffffful;
            int want = (int)((next / 65536) % 32768);
            ASSERT_EQ(rand(), want) << "seed " << seed << ", call " << i;
        }
    }
}

// ---- buttons ----------------------------------------------------------

struct ButtonCase {
    const char *what;
    int clock_start;
    int64_t at;
    std::vector<int> sleeps;
    std::vector<int> want;   // state after start, then after each sleep
};

const ButtonCase button_cases[] = {
    {"never when not given", 0, HOST_NEVER, {1000000}, {0, 0}},
    {"from the given time on", 0, 1000, {999, 1, 5000}, {0, 0, 1, 1}},
    {"already past at start", 5000, 1000, {}, {1}},
    {"at start exactly", 1000, 1000, {}, {1}},
    {"stays after the clock wraps", INT_MAX - 10, INT_MAX - 5, {4, 1, 10}, {0, 0, 1, 1}},
    {"negative times", -100, -50, {49, 1}, {0, 0, 1}},
};

TEST_F(Core, HalfShutterFollowsVirtualTime)
{
    for (const ButtonCase &c : button_cases) {
        SCOPED_TRACE(c.what);
        HostConfig cfg;
        cfg.clock_start = c.clock_start;
        cfg.halfshutter_at = c.at;
        start(cfg);
        std::vector<int> got = {get_halfshutter_pressed()};
        for (int s : c.sleeps) {
            msleep(s);
            got.push_back(get_halfshutter_pressed());
        }
        EXPECT_EQ(got, c.want);
    }
}

// A front end's hold (a key held down) presses the half-shutter on top of
// the configured time, and letting go releases it only before that time.
struct HoldStep {
    char what;   // 'h' hold, 'r' release, 's' sleep `ms`
    int ms;
    int want;   // get_halfshutter_pressed() after the step
};

struct HoldCase {
    const char *what;
    int64_t at;
    std::vector<HoldStep> steps;
};

const HoldCase hold_cases[] = {
    {"held and released, no time given",
     HOST_NEVER,
     {{'s', 10, 0}, {'h', 0, 1}, {'s', 10, 1}, {'r', 0, 0}, {'s', 10, 0}}},
    {"release before the time", 100, {{'h', 0, 1}, {'r', 0, 0}, {'s', 99, 0}, {'s', 1, 1}}},
    {"release after the time keeps it pressed", 100, {{'h', 0, 1}, {'s', 200, 1}, {'r', 0, 1}}},
};

TEST_F(Core, HalfShutterHeldByTheFrontEnd)
{
    for (const HoldCase &c : hold_cases) {
        SCOPED_TRACE(c.what);
        HostConfig cfg;
        cfg.halfshutter_at = c.at;
        start(cfg);
        for (const HoldStep &s : c.steps) {
            if (s.what == 'h')
                host_hold_halfshutter(h, true);
            else if (s.what == 'r')
                host_hold_halfshutter(h, false);
            else
                msleep(s.ms);
            EXPECT_EQ(get_halfshutter_pressed(), s.want) << s.what << " " << s.ms;
        }
    }
    // A new run starts with the button let go.
    host_hold_halfshutter(h, true);
    start();
    EXPECT_EQ(get_halfshutter_pressed(), 0);
}

TEST_F(Core, ShutdownIsRequestedWhenTimeReachesIt)
{
    for (const ButtonCase &c : button_cases) {
        SCOPED_TRACE(c.what);
        HostConfig cfg;
        cfg.clock_start = c.clock_start;
        cfg.shutdown_at = c.at;
        start(cfg);
        std::vector<int> got = {kv_shutdown_requested};
        for (int s : c.sleeps) {
            msleep(s);
            got.push_back((int)kv_shutdown_requested);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(lines_of("shutdown").size(), (size_t)(c.want.back() ? 1 : 0));
    }
}

TEST_F(Core, WorkAfterPresentAlsoReachesShutdown)
{
    HostConfig cfg;
    cfg.work_ms = 40;
    cfg.shutdown_at = 30;
    start(cfg);
    EXPECT_EQ(kv_shutdown_requested, 0);
    bmp_idle_copy(1, 0);
    EXPECT_EQ(kv_shutdown_requested, 1);
    EXPECT_EQ(lines_of("shutdown").at(0), R"({"ev":"shutdown","t":40})");
}

TEST_F(Core, RequestedShutdownIsSetAndTracedOnce)
{
    HostConfig cfg;
    cfg.clock_start = 70;
    start(cfg);
    msleep(5);
    host_request_shutdown(h);
    EXPECT_EQ(kv_shutdown_requested, 1);
    host_request_shutdown(h);
    msleep(5);
    EXPECT_EQ(kv_shutdown_requested, 1);
    std::vector<std::string> want = {R"({"ev":"shutdown","t":75})"};
    EXPECT_EQ(lines_of("shutdown"), want);
}

// A front end asks for shutdown at a time (a key, --to) through the core;
// the earliest time asked for wins, the configuration stays as it was
// given, and a restart goes back to it.
TEST_F(Core, ShutdownAskedForAtATimeKeepsTheEarliest)
{
    struct Ask {
        const char *what;
        int64_t configured;           // --shutdown-at
        std::vector<int64_t> asked;   // host_request_shutdown_at, in order
        int64_t first_set;            // clock value at which the flag is first 1
    };
    const Ask cases[] = {
        {"one time", HOST_NEVER, {150}, 150},
        {"a later one does not move it", HOST_NEVER, {150, 300}, 150},
        {"an earlier one does", HOST_NEVER, {300, 150}, 150},
        {"the configured time is earlier", 120, {150}, 120},
        {"asked before the configured time", 300, {150}, 150},
        {"a time already past acts at the next advance", HOST_NEVER, {-5}, 10},
    };
    for (const Ask &c : cases) {
        SCOPED_TRACE(c.what);
        HostConfig cfg;
        cfg.shutdown_at = c.configured;
        start(cfg);
        for (int64_t at : c.asked)
            host_request_shutdown_at(h, at);
        int64_t set_at = -1;
        for (int t = 0; t < 400 && set_at < 0; t += 10) {
            msleep(10);
            if (kv_shutdown_requested)
                set_at = get_ms_clock_value();
        }
        EXPECT_EQ(set_at, c.first_set);
        EXPECT_EQ(h->cfg.shutdown_at, c.configured);
        EXPECT_EQ(lines_of("shutdown").size(), 1u);
    }
}

// The configuration is the Host's own once host_init has it: a front end
// cannot write it.
static_assert(!std::is_assignable<decltype((std::declval<Host &>().cfg)), HostConfig>::value,
              "Host::cfg is read-only outside host_init");
static_assert(!std::is_assignable<decltype((std::declval<Host &>().cfg.shutdown_at)), int64_t>::value,
              "a front end asks for shutdown through host_request_shutdown_at");

// Selecting again: a fresh clock, rand, bitmaps and buttons, the same
// configuration, and the menu the module listed.
TEST_F(Core, RestartKeepsTheMenuAndTheConfiguration)
{
    HostConfig cfg;
    cfg.clock_start = 500;
    cfg.seed = 9;
    start(cfg);
    menu_entry entries[2] = {};
    entries[0].name = "One";
    entries[1].name = "Two";
    ASSERT_EQ(menu_add("Debug", entries, 2), 0);
    int first = rand();
    msleep(40);
    host_hold_halfshutter(h, true);
    host_request_shutdown_at(h, 520);
    clrscr();
    ASSERT_TRUE(host_restart(h));
    ASSERT_EQ(h->menu.size(), 2u);
    EXPECT_EQ(h->menu[1].name, "Two");
    EXPECT_EQ(get_ms_clock_value(), 500);
    EXPECT_EQ(rand(), first);
    EXPECT_EQ(get_halfshutter_pressed(), 0);
    EXPECT_EQ(h->cfg.seed, 9u);
    msleep(30);
    EXPECT_EQ(kv_shutdown_requested, 0) << "the shutdown asked for in the run before";
    // Deinit ends the module's entries.
    host_module_deinit(h);
    EXPECT_TRUE(h->menu.empty());
}

// ---- the module's scenes ---------------------------------------------------

int scene_now;
const module_scene scene_list[] = {{-2, "intro"}, {0, "start"}, {7, "credits"}};

TEST_F(Core, ScenesAreReadThroughTheModulesRecord)
{
    int32_t scene = 99;
    std::string name;
    EXPECT_FALSE(host_module_scene(h, &scene)) << "a module without the record";
    EXPECT_FALSE(host_module_scene_name(h, 0, &name));

    module_scenes rec = {&scene_now, scene_list, 3};
    process.scenes = (ModAddr)(uintptr_t)&rec;
    for (int now : {-2, 7, 12}) {
        scene_now = now;
        ASSERT_TRUE(host_module_scene(h, &scene));
        EXPECT_EQ(scene, now);
    }
    struct Named {
        int32_t number;
        const char *name;   // null: the record names none
    };
    for (Named n :
         {Named{-2, "intro"}, Named{0, "start"}, Named{7, "credits"}, Named{12, nullptr}, Named{1, nullptr}}) {
        bool got = host_module_scene_name(h, n.number, &name);
        EXPECT_EQ(got, n.name != nullptr) << n.number;
        if (got && n.name) {
            EXPECT_EQ(name, n.name);
        }
    }
    // A record that points where the module has nothing is not read.
    module_scenes broken = {nullptr, scene_list, 3};
    process.scenes = (ModAddr)(uintptr_t)&broken;
    EXPECT_FALSE(host_module_scene(h, &scene));
    process.scenes = 0;
}

// ---- card ---------------------------------------------------------------

class Card : public Core {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = test_files::scratch_dir();
        std::filesystem::create_directories(dir + "/KV/sub");
        std::ofstream(dir + "/KV/kov.raw", std::ios::binary) << "picture";
        std::ofstream(dir + "/KV/empty.raw", std::ios::binary);
        std::ofstream(dir + "/outside.raw", std::ios::binary) << "x";
        HostConfig cfg;
        cfg.card_dir = dir + "/KV";   // outside.raw lies above the card
        start(cfg);
    }
};

TEST_F(Card, ReadsWholeFileAndFreesOnce)
{
    int size = 0;
    void *buf = read_entire_file("kov.raw", &size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(std::memcmp(buf, "picture", 7), 0);
    __mem_free(buf);
    EXPECT_EQ(h->frees, 1);
    EXPECT_TRUE(h->buffers.empty());
    EXPECT_EQ(lines_of("read").at(0), R"({"ev":"read","t":0,"path":"kov.raw","size":7})");
    EXPECT_EQ(lines_of("free").at(0), R"({"ev":"free","t":0,"path":"kov.raw"})");

    // A second free of the same buffer is reported, not passed to free().
    __mem_free(buf);
    EXPECT_EQ(h->bad_frees, 1);
    EXPECT_EQ(lines_of("free").at(1), R"({"ev":"free","t":0,"path":null})");
}

// The peak is of the buffers held together: one freed before the next
// read no longer counts.
TEST_F(Card, PeakIsWhatIsHeldTogether)
{
    std::ofstream(dir + "/KV/big.raw", std::ios::binary) << "0123456789";
    int size = 0;
    void *a = read_entire_file("kov.raw", &size);   // 7 bytes
    __mem_free(a);
    void *b = read_entire_file("big.raw", &size);   // 10 bytes
    void *c = read_entire_file("kov.raw", &size);   // 7 more: 17 together
    EXPECT_EQ(h->card_peak.bytes, 17);
    EXPECT_EQ(h->card_peak.buffers, 2);
    EXPECT_EQ(h->card_peak.path, "kov.raw");
    __mem_free(b);
    __mem_free(c);
    void *d = read_entire_file("big.raw", &size);   // 10 alone: under the peak
    EXPECT_EQ(h->card_peak.bytes, 17);
    __mem_free(d);
}

TEST_F(Card, EmptyFileIsABufferOfSizeZero)
{
    int size = -5;
    void *buf = read_entire_file("empty.raw", &size);
    EXPECT_NE(buf, nullptr);
    EXPECT_EQ(size, 0);
    __mem_free(buf);
}

struct MissingCase {
    const char *path;
    bool refused;   // escapes the card folder
};

const MissingCase missing_cases[] = {
    {"nothere.raw", false},
    {"sub", false},         // a folder is not a file
    {"sub/..raw", false},   // ".." inside a name is harmless
    {"", true},
    {"../outside.raw", true},
    {"sub/../../outside.raw", true},
    {"sub/../kov.raw", true},   // would stay inside, but ".." is refused outright
    {"..", true},
    {"/etc/passwd", true},
    {nullptr, true},
};

TEST_F(Card, MissingAndEscapingPathsReadAsMissing)
{
    for (const MissingCase &c : missing_cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        trace.buf.clear();
        int size = 123;
        void *buf = read_entire_file(c.path, &size);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(size, -1);
        std::string line = lines_of("read").at(0);
        EXPECT_NE(line.find("\"size\":-1"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"refused\":true") != std::string::npos, c.refused) << line;
    }
    EXPECT_TRUE(h->buffers.empty());
}

// Opening a FIFO for reading waits for a writer; the card must not. The
// read runs in a child so that a read that waits fails the test instead of
// hanging it.
TEST_F(Card, FifoReadsAsMissingWithoutWaiting)
{
    ASSERT_EQ(mkfifo((dir + "/KV/pipe.raw").c_str(), 0600), 0) << std::strerror(errno);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        alarm(20);
        int size = 123;
        void *buf = read_entire_file("pipe.raw", &size);
        bool traced = trace.buf.find(R"("path":"pipe.raw","size":-1)") != std::string::npos;
        _exit(buf ? 1 : size != -1 ? 2 : !traced ? 3 : 0);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGALRM) << "read_entire_file waited on the FIFO";
    ASSERT_TRUE(WIFEXITED(ws)) << "the reading child died of signal " << WTERMSIG(ws);
    const char *why[] = {"", "gave a buffer", "gave a size other than -1", "traced no size -1"};
    EXPECT_EQ(WEXITSTATUS(ws), 0) << "read_entire_file of a FIFO " << why[WEXITSTATUS(ws) & 3];
}

TEST_F(Card, ReleaseFreesWhatTheModuleKept)
{
    int size;
    read_entire_file("kov.raw", &size);
    read_entire_file("kov.raw", &size);
    EXPECT_EQ(host_release(h), 2);
    EXPECT_EQ(host_release(h), 0);
}

// ---- menu -----------------------------------------------------------------

TEST_F(Core, MenuAddRecordsEntriesAndSelectFindsThem)
{
    menu_entry entries[2] = {};
    entries[0].name = "One";
    entries[1].name = "Two";
    std::string err;
    EXPECT_EQ(host_find_entry(h, "", &err), nullptr);
    EXPECT_NE(err.find("no menu entry"), std::string::npos);

    EXPECT_NE(menu_add("Debug", entries, 0), 0);
    EXPECT_TRUE(h->menu.empty());
    EXPECT_EQ(menu_add("Debug", entries, 2), 0);
    ASSERT_EQ(h->menu.size(), 2u);
    EXPECT_EQ(lines_of("menu_add").at(1), R"({"ev":"menu_add","t":0,"menu":"Debug","count":2})");

    struct {
        const char *select;
        const char *want;   // the entry's name, or null for none
    } cases[] = {
        {"", "One"},      {"Debug/Two", "Two"}, {"Debug/One", "One"}, {"Debug/Three", nullptr}, {"Other/One", nullptr},
        {"One", nullptr},
    };
    for (auto &c : cases) {
        const HostMenuEntry *e = host_find_entry(h, c.select, &err);
        EXPECT_EQ(e ? e->name : "(none)", c.want ? c.want : "(none)") << c.select;
        if (!c.want) {
            EXPECT_NE(err.find("'Debug/Two'"), std::string::npos) << err;
        }
    }
}

// ---- fill -----------------------------------------------------------

struct FillCase {
    int x, y, w, h;
    int x0, y0, x1, y1;   // the filled rectangle after clipping; empty if x0 >= x1
};

const FillCase fill_cases[] = {
    {10, 20, 3, 2, 10, 20, 13, 22},
    {-5, -5, 10, 10, 0, 0, 5, 5},
    {950, 530, 100, 100, 950, 530, 960, 540},
    {0, 0, 0, 10, 0, 0, 0, 0},
    {5, 5, -3, 4, 0, 0, 0, 0},
    {960, 0, 5, 5, 0, 0, 0, 0},
    {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0, 0, 0},
    {INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0, 0, 0, 0},
    {-10, 100, INT_MAX, 1, 0, 100, 960, 101},
};

TEST_F(Core, FillIsClippedToTheBitmap)
{
    for (const FillCase &c : fill_cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        start();
        bmp_fill(4, c.x, c.y, c.w, c.h);
        size_t want = c.x0 < c.x1 ? (size_t)(c.x1 - c.x0) * (size_t)(c.y1 - c.y0) : 0;
        EXPECT_EQ(count_value(h->displayed, 4), want);
        if (want) {
            EXPECT_EQ(h->displayed[c.y0 * BMP_PITCH + c.x0], 4);
            EXPECT_EQ(h->displayed[(c.y1 - 1) * BMP_PITCH + c.x1 - 1], 4);
        }
    }
}

// ---- a run that goes nowhere -------------------------------------------------

// What the stalled hook heard, in order.
struct Stalls {
    std::vector<HostStallKind> kinds;
    std::vector<uint64_t> counts;
    std::string services;   // host_still_services at the first
};

void record_stall(void *user, Host *h, const HostStall &st)
{
    Stalls *s = (Stalls *)user;
    if (s->kinds.empty())
        s->services = host_still_services(h, 3);
    s->kinds.push_back(st.kind);
    s->counts.push_back(st.count);
}

// Each service a module can wait in a loop of, made with the clock
// standing still; the recorded ones also write a line of the trace.
struct StillCall {
    const char *service;
    bool recorded;
    void (*call)();
};

const StillCall still_calls[] = {
    {"get_halfshutter_pressed", false, [] { (void)get_halfshutter_pressed(); }},
    {"get_ms_clock_value", false, [] { (void)get_ms_clock_value(); }},
    {"rand", false, [] { (void)rand(); }},
    {"bmp_vram_idle", false, [] { (void)bmp_vram_idle(); }},
    {"msleep", true, [] { msleep(0); }},
    {"bmp_fill", true, [] { bmp_fill(1, 0, 0, 2, 2); }},
    {"bmp_printf", true, [] { bmp_printf(FONT_MED, 0, 0, "x"); }},
    {"clrscr", true, [] { clrscr(); }},
    {"bmp_draw_to_idle", true, [] { bmp_draw_to_idle(1); }},
    {"bmp_idle_copy", true, [] { bmp_idle_copy(0, 0); }},
    {"beep_custom_vorn", true, [] { beep_custom_vorn(10, 440); }},
    {"__mem_free", true, [] { __mem_free(nullptr); }},
    {"menu_add", true, [] { menu_add("M", nullptr, 0); }},
};

// Every service counts while the clock stands still, whatever the loop
// calls: 12 calls with a limit of 5 calls are heard at the 5th and the
// 10th; with a limit of 3 recorded calls, a recorded service is heard at
// the 3rd, 6th and 9th as well. The hook names the service.
TEST_F(Core, EveryServiceCountsWhileTheClockStandsStill)
{
    for (const StillCall &c : still_calls) {
        SCOPED_TRACE(c.service);
        HostConfig cfg;
        cfg.max_still_calls = 5;
        cfg.max_still_events = 3;
        Stalls got;
        h->hooks.user = &got;
        h->hooks.stalled = record_stall;
        start(cfg);
        for (int i = 0; i < 12; i++)
            c.call();
        std::vector<HostStallKind> want_kinds;
        std::vector<uint64_t> want_counts;
        if (c.recorded) {
            want_kinds = {HOST_STALL_EVENTS, HOST_STALL_CALLS, HOST_STALL_EVENTS,
                          HOST_STALL_EVENTS, HOST_STALL_CALLS, HOST_STALL_EVENTS};
            want_counts = {3, 5, 6, 9, 10, 12};
        } else {
            want_kinds = {HOST_STALL_CALLS, HOST_STALL_CALLS};
            want_counts = {5, 10};
        }
        EXPECT_EQ(got.kinds, want_kinds);
        EXPECT_EQ(got.counts, want_counts);
        EXPECT_EQ(got.services, std::string(c.service) + " " + (c.recorded ? "3" : "5") + " times");
    }
    h->hooks = HostHooks();
}

// Time that moves, by a sleep or by work time after a present, starts the
// counts again: a module that calls services between sleeps is never heard
// of, however long it runs. Without work time, presents alone are heard at
// every thousandth.
TEST_F(Core, ClockThatMovesStartsTheCountsAgain)
{
    struct Case {
        const char *what;
        int work_ms;
        void (*step)();   // one turn of the module's loop
        size_t heard;
    } cases[] = {
        {"sleeps", 0,
         [] {
             (void)get_halfshutter_pressed();
             bmp_fill(1, 0, 0, 1, 1);
             msleep(1);
         },
         0},
        {"work time", 1,
         [] {
             (void)rand();
             bmp_idle_copy(1, 0);
         },
         0},
        {"msleep(0)", 0,
         [] {
             (void)rand();
             msleep(0);
         },
         2},
        {"presents", 0, [] { bmp_idle_copy(1, 0); }, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostConfig cfg;
        cfg.work_ms = c.work_ms;
        cfg.max_still_calls = 3000;
        cfg.max_still_events = 2000;
        Stalls got;
        h->hooks.user = &got;
        h->hooks.stalled = record_stall;
        start(cfg);
        for (int i = 0; i < 2000; i++)
            c.step();
        EXPECT_EQ(got.kinds.size(), c.heard);
    }
    h->hooks = HostHooks();
}

}   // namespace
