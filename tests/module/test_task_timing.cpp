// test_task_timing.cpp - the demo task's timing edges against the recording
// host, over tables of work times: scene limits met at equality, pacing
// sleeps of exactly 0 and 1 ms, and the time the doubled passes of the first
// four scenes hand to the music. With no work time every pass lasts 33 ms
// and never lands on a limit or on a sleep of 0; the work times below do.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "demo.h"
#include "fake_host.h"
#include "timeline.h"

namespace {

void put_pictures()
{
    const struct {
        const char *path;
        int w, h;
    } files[] = {
        {"KV/kov.raw", 347, 285},    {"KV/kovrak.raw", 231, 199},   {"KV/silo.raw", 720, 480},
        {"KV/TheEnd.raw", 390, 285}, {"KV/brindle2.raw", 720, 480},
    };
    for (const auto &f : files)
        fake().card[f.path] = std::vector<uint8_t>((size_t)f.w * f.h, 0);
}

// One drawing pass: its scene and its clock reading. Nothing a pass does
// before routing takes virtual time, so the clock at the route is the
// pass's reading (the silo scene's second reading too: it draws, re-reads
// and presents without work time in between).
struct Pass {
    int state;
    int newframe;
};

struct TimedRun {
    std::vector<Pass> passes;
    int end_clock = 0;
};

const int start_reading = 1000;   // after the start-up wait; the loading takes no virtual time

TimedRun run_with_work(int work_ms)
{
    fake_reset();
    put_pictures();
    fake().work_ms_per_present = work_ms;
    TimedRun run;
    fake().on_route = [&] { run.passes.push_back({demo_state, fake().clock}); };
    menu_entry *entry = fake_load_module();
    EXPECT_NE(entry, nullptr);
    if (entry)
        entry->select(nullptr, 0);
    fake().on_route = nullptr;
    run.end_clock = fake().clock;
    return run;
}

bool presents_late(int state) { return state != DEMO_FLAMEINIT && timeline_scene(state).late_present; }

bool doubles_music(int state)
{
    return state == DEMO_INTRO || state == DEMO_SILO || state == DEMO_START || state == DEMO_LOGO;
}

// How long a pass of `state` lasts with `work` ms after its present.
int pass_length(int state, int work) { return presents_late(state) ? 33 + work : std::max(33, work); }

struct LimitCase {
    int work;
    std::set<int> met_exactly;   // scenes whose limit some pass's elapsed equals
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.work << " ms of work a frame"; }

class SceneLimits : public ::testing::TestWithParam<LimitCase> {};

// Each scene's last pass is the first whose elapsed meets its limit, at
// every work time, and each pass lasts what its pacing says. Between them
// the work times make some pass's elapsed equal every limit: 40 ms the
// first six (passes of 40 ms), while the closing scenes' passes of
// 33 + work ms land on 105000 at 15 ms and on 110000 at 11 ms.
TEST_P(SceneLimits, EachSceneLeavesAtTheFirstPassMeetingItsLimit)
{
    const LimitCase &c = GetParam();
    TimedRun run = run_with_work(c.work);
    ASSERT_FALSE(run.passes.empty());
    std::set<int> met_exactly;
    size_t at = 0;
    for (const SceneLimit &l : demo_timeline) {
        SCOPED_TRACE("scene " + std::to_string(l.state));
        auto meets = [&](int e) { return l.at_equality ? e >= l.limit : e > l.limit; };
        ASSERT_LT(at, run.passes.size());
        ASSERT_EQ(run.passes[at].state, l.state);
        for (; at < run.passes.size() && run.passes[at].state == l.state; at++) {
            int e = run.passes[at].newframe - start_reading;
            if (e == l.limit)
                met_exactly.insert(l.state);
            bool last = at + 1 == run.passes.size() || run.passes[at + 1].state != l.state;
            ASSERT_EQ(meets(e), last) << "elapsed " << e;
            // The flame set-up pass between the starfield and the flames
            // takes no time.
            int next = at + 1 < run.passes.size() ? run.passes[at + 1].newframe : run.end_clock;
            EXPECT_EQ(next - run.passes[at].newframe, pass_length(l.state, c.work)) << "elapsed " << e;
        }
    }
    EXPECT_EQ(at, run.passes.size()) << "passes after the end scene";
    EXPECT_EQ(met_exactly, c.met_exactly);
}

INSTANTIATE_TEST_SUITE_P(
    WorkTimes, SceneLimits,
    ::testing::Values(LimitCase{0, {}}, LimitCase{11, {DEMO_END}}, LimitCase{15, {DEMO_CREDITS}},
                      LimitCase{40, {DEMO_INTRO, DEMO_SILO, DEMO_START, DEMO_LOGO, DEMO_STARFIELD, DEMO_FLAMES}}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return "work" + std::to_string(info.param.work) + "ms"; });

struct MusicCase {
    int work;
    int sleep;   // the pacing sleep of a pass that presents before it
};

void PrintTo(const MusicCase &c, std::ostream *os) { *os << c.work << " ms of work a frame"; }

class DoubledMusic : public ::testing::TestWithParam<MusicCase> {};

// The first four scenes hand a sleeping pass's frame time to the music
// twice, both times from the pass's own reading; a pass whose sleep comes
// to 0 or less (work of 33 ms or more) neither sleeps nor hands it in
// again. The notes are the time handed in, 250 ms each.
TEST_P(DoubledMusic, PassesHandInTheirOwnFrameTime)
{
    const MusicCase &c = GetParam();
    TimedRun run = run_with_work(c.work);
    ASSERT_FALSE(run.passes.empty());

    // Every pass's first advance: the clock time from the start-up reading
    // to the exit pass's reading.
    long long handed = run.end_clock - start_reading;
    int sleeping_passes = 0;
    int previous = start_reading;
    for (const Pass &p : run.passes) {
        bool sleeps = presents_late(p.state) || c.sleep >= 1;
        sleeping_passes += sleeps;
        if (sleeps && doubles_music(p.state))
            handed += p.newframe - previous;
        previous = p.newframe;
    }
    EXPECT_EQ(fake().count("beep"), handed / 250);

    std::vector<FakeCall> sleeps = fake().only("msleep");
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps[0].a, 1000);   // the start-up wait
    EXPECT_EQ((int)sleeps.size() - 1, sleeping_passes);
    for (size_t i = 1; i < sleeps.size(); i++) {
        ASSERT_GE(sleeps[i].a, 1) << "sleep " << i << " at " << sleeps[i].t;
        EXPECT_TRUE(sleeps[i].a == c.sleep || sleeps[i].a == 33) << "sleep " << i << " of " << sleeps[i].a << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(WorkTimes, DoubledMusic,
                         ::testing::Values(MusicCase{0, 33}, MusicCase{10, 23}, MusicCase{32, 1}, MusicCase{33, 0}),
                         [](const ::testing::TestParamInfo<MusicCase> &info) {
                             return "work" + std::to_string(info.param.work) + "ms";
                         });

}   // namespace
