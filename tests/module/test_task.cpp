// test_task.cpp - whole runs of the demo task against the recording host:
// the timeline's limits, pacing, the music it hands in, the exits, the
// pictures' lifetimes and what each scene puts on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "demo.h"
#include "fake_host.h"
#include "timeline.h"

namespace {

struct PictureFile {
    const char *path;
    int w, h;
};

const PictureFile picture_files[] = {
    {"KV/kov.raw", 347, 285},    {"KV/kovrak.raw", 231, 199},   {"KV/silo.raw", 720, 480},
    {"KV/TheEnd.raw", 390, 285}, {"KV/brindle2.raw", 720, 480},
};

// Pictures of exactly their sizes, all ink (zero bytes) unless `fill` says.
void put_pictures(uint8_t fill = 0)
{
    for (const PictureFile &p : picture_files)
        fake().card[p.path] = std::vector<uint8_t>((size_t)p.w * p.h, fill);
}

// One present as the test sees it.
struct Shown {
    int t;         // virtual time of the present
    int state;     // demo_state when the pass began drawing
    int inv;       // invstate while it was made
    int blocked;   // menu_redraw_blocked
};

struct DemoRun {
    std::vector<Shown> shown;
    std::vector<FakeCall> calls;
    int end_clock = 0;
};

// Runs the demo once on the current fake host; `inspect` sees each present.
DemoRun run_demo(const std::function<void(const Shown &)> &inspect = nullptr)
{
    DemoRun run;
    // A pass may change scenes before it presents: take the scene it drew.
    int pass_state = DEMO_INTRO;
    fake().on_route = [&] { pass_state = demo_state; };
    fake().on_present = [&] {
        Shown s{fake().clock, pass_state, invstate, menu_redraw_blocked};
        run.shown.push_back(s);
        if (inspect)
            inspect(s);
    };
    menu_entry *entry = fake_load_module();
    EXPECT_NE(entry, nullptr);
    if (entry)
        entry->select(nullptr, 0);
    fake().on_present = nullptr;
    fake().on_route = nullptr;
    run.calls = fake().calls;
    run.end_clock = fake().clock;
    return run;
}

// Consecutive presents of one scene.
struct Stretch {
    int state;
    std::vector<int> times;
};

std::vector<Stretch> stretches(const DemoRun &run)
{
    std::vector<Stretch> out;
    for (const Shown &s : run.shown) {
        if (out.empty() || out.back().state != s.state)
            out.push_back({s.state, {}});
        out.back().times.push_back(s.t);
    }
    return out;
}

int window_pixel(int x, int y) { return fake().idle[(30 + y) * BMP_PITCH + 120 + x]; }

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_reset();
        put_pictures();
    }
};

TEST_F(TaskTest, RegistersOneEntryUnderDebug)
{
    EXPECT_EQ(__module_info_demo.magic, 0x65Au);
    EXPECT_STREQ(__module_info_demo.name, "demo");
    EXPECT_EQ(__module_info_demo.init(), 0u);
    EXPECT_EQ(__module_info_demo.deinit(), 0u);
    ASSERT_EQ(fake().entries.size(), 1u);
    EXPECT_EQ(fake().menus[0], "Debug");
    EXPECT_STREQ(fake().entries[0]->name, "Kovrak VLM18 demo");
    EXPECT_STREQ(fake().entries[0]->help, "Old Oak Valley by Kovrak, a demo for Vellmark 2018 Vova demo compo");
}

// With no work time every pass lasts 33 ms; each scene ends one pass after
// the pass whose elapsed first meets its limit.
TEST_F(TaskTest, ScenesChangeOnePassAfterTheirLimits)
{
    DemoRun run = run_demo();
    std::vector<Stretch> s = stretches(run);

    ASSERT_EQ(s.size(), std::size(demo_timeline));
    int previous_newframe = 1000 - 33;
    for (size_t i = 0; i < s.size(); i++) {
        const SceneLimit &l = demo_timeline[i];
        SCOPED_TRACE("scene " + std::to_string(l.state));
        ASSERT_EQ(s[i].state, l.state);
        auto meets = [&](int elapsed) { return l.at_equality ? elapsed >= l.limit : elapsed > l.limit; };
        int offset = l.late_present ? 33 : 0;
        std::vector<int> elapsed;
        for (int t : s[i].times)
            elapsed.push_back(t - offset - 1000);
        // The scene follows the previous one's last pass at once.
        EXPECT_EQ(elapsed.front() + 1000, previous_newframe + 33);
        EXPECT_TRUE(meets(elapsed.back()));
        ASSERT_GE(elapsed.size(), 2u);
        EXPECT_FALSE(meets(elapsed[elapsed.size() - 2]));
        previous_newframe = elapsed.back() + 1000;
    }
    // The exit pass still reads the clock 33 ms later, then nothing is shown.
    EXPECT_EQ(run.end_clock, previous_newframe + 33);
    // One present per 33 ms slot up to the first multiple of 33 above 110000;
    // the flame set-up pass shares its slot with the first flame frame.
    EXPECT_EQ(previous_newframe - 1000, 110022);
    EXPECT_EQ(run.shown.size(), 110022u / 33 + 1);
}

TEST_F(TaskTest, TitleLinesShowForTheFirstFifteenSeconds)
{
    DemoRun run = run_demo();
    std::vector<FakeCall> lines = fake().only("bmp_printf");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.size() % 5, 0u);
    for (const FakeCall &c : lines)
        EXPECT_LT(c.t - 1000, 15000);
    EXPECT_GE(lines.back().t - 1000, 15000 - 33);
    EXPECT_EQ(lines[0].text, "Old Oak Valley by Kovrak");
    EXPECT_EQ(lines[0].a, 210);
    EXPECT_EQ(lines[0].b, 75);
    EXPECT_EQ(lines[4].text, "runs as a module on Kelvane.");
}

// The first four scenes hand each sleeping pass's time in twice, so the
// notes due are the clock time since start-up plus 33 ms per such pass.
TEST_F(TaskTest, NotesFollowTheTimeHandedIn)
{
    DemoRun run = run_demo();
    int doubled = 0;
    for (const Shown &s : run.shown)
        doubled += s.state == DEMO_INTRO || s.state == DEMO_SILO || s.state == DEMO_START || s.state == DEMO_LOGO;
    // The very first pass hands in nothing: its newframe is start-up's reading.
    int handed = (run.end_clock - 1000) + 33 * (doubled - 1);
    EXPECT_EQ(fake().count("beep"), handed / 250);
}

// Frames that overrun their 33 ms skip the sleep and the second advance.
TEST_F(TaskTest, OverrunningFramesNeitherSleepNorDoubleTheMusic)
{
    fake().work_ms_per_present = 40;
    DemoRun run = run_demo();
    std::vector<FakeCall> sleeps = fake().only("msleep");
    // The start-up wait, then only the late-presenting scenes sleep.
    int credits_or_end = 0;
    for (const Shown &s : run.shown)
        credits_or_end += s.state == DEMO_CREDITS || s.state == DEMO_END;
    EXPECT_EQ((int)sleeps.size(), 1 + credits_or_end);
    EXPECT_EQ(fake().count("beep"), (run.end_clock - 1000) / 250);
    // The timeline still lasts 110 s.
    EXPECT_GT(run.end_clock - 1000, 110000);
    EXPECT_LT(run.end_clock - 1000, 110000 + 2 * 73);
}

TEST_F(TaskTest, FlameInitIsOnePassWithoutSleepOrPresent)
{
    DemoRun run = run_demo();
    auto last_starfield =
        std::find_if(run.shown.rbegin(), run.shown.rend(), [](const Shown &s) { return s.state == DEMO_STARFIELD; });
    auto first_flames =
        std::find_if(run.shown.begin(), run.shown.end(), [](const Shown &s) { return s.state == DEMO_FLAMES; });
    ASSERT_NE(last_starfield, run.shown.rend());
    ASSERT_NE(first_flames, run.shown.end());
    EXPECT_EQ(first_flames->t - last_starfield->t, 33);   // only the starfield's own sleep
    int sleeps_between = 0;
    std::vector<std::string> freed_between;
    for (const FakeCall &c : run.calls) {
        if (c.t > last_starfield->t && c.t < first_flames->t && c.name == "msleep")
            sleeps_between++;
        if (c.name == "free" && c.t <= first_flames->t)
            freed_between.push_back(c.text);
    }
    EXPECT_EQ(sleeps_between, 0);
    EXPECT_EQ(freed_between, (std::vector<std::string>{"KV/kov.raw", "KV/kovrak.raw", "KV/silo.raw"}));
}

struct ExitCase {
    const char *what;
    int halfshutter_at, shutdown_at;
    int max_presents;   // presents made before the exit
    bool passes_run;    // did any pass read the half-shutter state
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.what; }

class ExitTest : public TaskTest, public ::testing::WithParamInterface<ExitCase> {};

// Every way out clears, unblocks the menu and releases all five pictures once.
TEST_P(ExitTest, ReleasesEveryPictureOnce)
{
    const ExitCase &c = GetParam();
    fake().halfshutter_at = c.halfshutter_at;
    fake().shutdown_at = c.shutdown_at;
    DemoRun run = run_demo();
    EXPECT_LE((int)run.shown.size(), c.max_presents);
    EXPECT_EQ(menu_redraw_blocked, 0);
    EXPECT_TRUE(fake().bad_frees.empty());
    EXPECT_TRUE(fake().live_buffers.empty());
    std::vector<std::string> freed = fake().freed;
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, (std::vector<std::string>{"KV/TheEnd.raw", "KV/brindle2.raw", "KV/kov.raw", "KV/kovrak.raw",
                                               "KV/silo.raw"}));
    // The exit sequence: clear, then the releases, with nothing drawn between.
    auto last_clear =
        std::find_if(run.calls.rbegin(), run.calls.rend(), [](const FakeCall &f) { return f.name == "clrscr"; });
    ASSERT_NE(last_clear, run.calls.rend());
    for (auto it = run.calls.rbegin(); it != last_clear; ++it)
        EXPECT_EQ(it->name, "free");
    for (const Shown &s : run.shown)
        EXPECT_EQ(s.blocked, 1);
}

const ExitCase exit_cases[] = {
    // Held at start-up: the first pass makes its first music advance and leaves.
    {"halfshutter_held_at_start", 0, -1, 0, true},
    // Pressed during the silo scene (elapsed 25 s).
    {"halfshutter_during_silo", 26000, -1, 760, true},
    // Shutdown found before the first pass: no pass runs at all.
    {"shutdown_before_first_pass", -1, 1000, 0, false},
    {"shutdown_during_flames", -1, 90000, 2700, true},
    // One in each other scene: passes read the clock at 1000 + 33k.
    {"shutdown_during_intro", -1, 13345, 375, true},
    {"halfshutter_during_start", 41000, -1, 1213, true},
    {"shutdown_during_logo", -1, 61001, 1819, true},
    {"halfshutter_during_starfield", 71000, -1, 2122, true},
    {"halfshutter_during_credits", 103000, -1, 3092, true},
    {"shutdown_during_end", -1, 109999, 3334, true},
    // The flame set-up pass reads 81058: pressed then, it leaves before its
    // releases; a shutdown a millisecond later comes after them.
    {"halfshutter_in_flame_setup", 81058, -1, 2426, true},
    {"shutdown_after_flame_setup", -1, 81059, 2427, true},
    // The last pass reads 111022: pressed then, its frame is never shown;
    // a shutdown during its sleep lets it show.
    {"halfshutter_on_the_last_frame", 111022, -1, 3334, true},
    {"shutdown_on_the_last_frame", -1, 111023, 3335, true},
};

INSTANTIATE_TEST_SUITE_P(Exits, ExitTest, ::testing::ValuesIn(exit_cases),
                         [](const ::testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.what); });

TEST_F(TaskTest, ShutdownBeforeTheFirstPassReadsNoClockAfterLoading)
{
    fake().shutdown_at = 1000;
    DemoRun run = run_demo();
    std::vector<std::string> names;
    for (const FakeCall &c : run.calls)
        if (c.name != "menu_add")
            names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"msleep", "clrscr", "clock", "clock", "clrscr", "bmp_idle_copy_back",
                                               "read", "read", "read", "read", "read", "clrscr", "free", "free", "free",
                                               "free", "free"}));
}

// A missing, unreadable or short picture is not drawn, nothing past a
// buffer is read (the host's buffers end at an unmapped page), and only
// buffers that were returned are released, each once.
TEST_F(TaskTest, PicturesThatCouldNotBeReadInFullAreSkipped)
{
    fake().card.erase("KV/silo.raw");
    fake().unreadable.insert("KV/kovrak.raw");
    fake().card["KV/TheEnd.raw"].resize(100);
    fake().card["KV/kov.raw"].resize(347 * 285 - 1);
    // The silo scene does not clear: without its picture the intro's last
    // frame stays around the group art, which is still not readable either.
    std::vector<uint8_t> last_intro;
    bool silo_frame_unchanged = true, logo_and_end_blank = true;
    DemoRun run = run_demo([&](const Shown &s) {
        if (s.state == DEMO_INTRO)
            last_intro = fake().idle;
        if (s.state == DEMO_SILO && fake().idle != last_intro)
            silo_frame_unchanged = false;
        if (s.state == DEMO_START || s.state == DEMO_END)
            for (int y = 0; y < 480; y++)
                for (int x = 0; x < 720; x++)
                    if (window_pixel(x, y) != 0)
                        logo_and_end_blank = false;
    });
    EXPECT_TRUE(silo_frame_unchanged);
    EXPECT_TRUE(logo_and_end_blank);
    EXPECT_GT(run.end_clock - 1000, 110000);
    EXPECT_EQ(stretches(run).size(), 8u);
    EXPECT_TRUE(fake().bad_frees.empty());
    EXPECT_TRUE(fake().live_buffers.empty());
    EXPECT_EQ(fake().freed, (std::vector<std::string>{"KV/kov.raw", "KV/TheEnd.raw", "KV/brindle2.raw"}));
}

// What each picture scene shows, given all-ink pictures (zero bytes).
TEST_F(TaskTest, PictureScenesInvertOnlyWhereTheBeatSaysSo)
{
    int silo_checked[2] = {0, 0};
    bool logo_only_white = true, credits_only_white = true, silo_covers_window = true;
    run_demo([&](const Shown &s) {
        if (s.state == DEMO_SILO) {
            // Zero bytes are white normally and black when inverted, in both pictures.
            int expected = s.inv == 1 ? COLOR_BLACK : COLOR_WHITE;
            EXPECT_EQ(window_pixel(0, 0), expected);                 // silo
            EXPECT_EQ(window_pixel(15 + 100, 52 + 100), expected);   // group art over it
            silo_checked[s.inv]++;
            for (int y = 0; y < 480; y += 3)
                for (int x = 0; x < 720; x += 3)
                    if (window_pixel(x, y) != expected)
                        silo_covers_window = false;
        }
        if (s.state == DEMO_START || s.state == DEMO_CREDITS)
            for (int y = 0; y < 480; y += 3)
                for (int x = 0; x < 720; x += 3)
                    if (window_pixel(x, y) == COLOR_BLACK)
                        (s.state == DEMO_START ? logo_only_white : credits_only_white) = false;
    });
    EXPECT_GT(silo_checked[0], 0);
    EXPECT_GT(silo_checked[1], 0);
    EXPECT_TRUE(silo_covers_window);
    EXPECT_TRUE(logo_only_white);
    EXPECT_TRUE(credits_only_white);
}

// The fire scenes draw through the palette in force: smoke while the logo
// burns, fire from the flame scene on; a second run starts with smoke again.
TEST_F(TaskTest, FireScenesUseTheirPalettes)
{
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE("run " + std::to_string(pass + 1));
        bool first_flames = true;
        int logo_frames = 0, flame_frames = 0;
        run_demo([&](const Shown &s) {
            if (s.state != DEMO_LOGO && s.state != DEMO_FLAMES)
                return;
            for (int cy = 0; cy < FIRE_HEIGHT; cy += 3)
                for (int cx = 0; cx < FIRE_WIDTH; cx += 3) {
                    int c = fake().idle[(30 + 4 * cy) * BMP_PITCH + 120 + 2 * cx];
                    bool shared = c == COLOR_WHITE || c == COLOR_BLACK;
                    if (s.state == DEMO_LOGO)
                        EXPECT_TRUE(shared || (c >= 38 && c <= 79)) << c;
                    else
                        EXPECT_TRUE(shared || (c >= 109 && c <= 130)) << c;
                }
            if (s.state == DEMO_FLAMES && first_flames) {
                // Just cleared: every dot black but column 359, which keeps its heat.
                for (int cy = 0; cy < FIRE_HEIGHT; cy++)
                    for (int cx = 0; cx < FIRE_WIDTH - 1; cx++)
                        ASSERT_EQ(fake().idle[(30 + 4 * cy) * BMP_PITCH + 120 + 2 * cx], COLOR_BLACK);
                first_flames = false;
            }
            (s.state == DEMO_LOGO ? logo_frames : flame_frames)++;
        });
        EXPECT_GT(logo_frames, 0);
        EXPECT_GT(flame_frames, 0);
        fake().calls.clear();
    }
}

// A second selection runs the whole demo again from the intro, with the
// bass line from its first note.
TEST_F(TaskTest, ASecondRunStartsAfresh)
{
    DemoRun first = run_demo();
    size_t first_beeps = fake().count("beep");
    fake().calls.clear();
    fake().freed.clear();
    fake().entries.clear();
    DemoRun second = run_demo();
    std::vector<Stretch> a = stretches(first), b = stretches(second);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].state, b[i].state);
        EXPECT_EQ(a[i].times.size(), b[i].times.size());
    }
    EXPECT_EQ(second.shown.front().inv, 0);
    std::vector<FakeCall> beeps = fake().only("beep");
    ASSERT_FALSE(beeps.empty());
    EXPECT_EQ(beeps.front().b, 147);
    EXPECT_EQ(beeps.size(), first_beeps);
    EXPECT_EQ(fake().freed.size(), 5u);
}

// Pacing targets newframe + 33 in single precision: exact up to 2^24 ms,
// a millisecond or two short beyond.
TEST_F(TaskTest, PacingFollowsSinglePrecision)
{
    struct Case {
        int first_newframe;
        int first_sleep;
    };
    const Case cases[] = {
        {1000, 33},
        {(1 << 24) - 33, 33},
        {1 << 24, 32},
        {(1 << 24) + 1, 31},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_newframe);
        fake_reset();
        put_pictures();
        fake().clock = c.first_newframe - 1000;
        fake().shutdown_at = c.first_newframe + 1;
        run_demo();
        std::vector<FakeCall> sleeps = fake().only("msleep");
        ASSERT_GE(sleeps.size(), 2u);
        EXPECT_EQ(sleeps[1].a, c.first_sleep);
    }
}

// A clock that wraps past the int range mid-run keeps the timeline going.
TEST_F(TaskTest, ClockWrapKeepsTheTimeline)
{
    fake().clock = INT_MAX - 3000;
    fake().work_ms_per_present = 40;   // near 2^31 floats step by 128 ms: don't rely on sleeps
    int presents = 0;
    DemoRun run = run_demo([&](const Shown &) {
        if (++presents == 200)
            kv_shutdown_requested = 1;
    });
    EXPECT_EQ(run.shown.size(), 200u);
    EXPECT_LT(run.end_clock, 0);   // wrapped
    // The intro hands in its clock time once or twice over, never less.
    int span = clock_diff(run.end_clock, INT_MAX - 2000);
    int beeps = fake().count("beep");
    EXPECT_GE(beeps, span / 250 - 1);
    EXPECT_LE(beeps, 2 * span / 250 + 1);
}

}   // namespace
