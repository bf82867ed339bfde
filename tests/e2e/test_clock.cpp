// test_clock.cpp - the demo through kvhost on clocks far from 0: one that
// starts just below the int limit and wraps during the run, and ones at and
// across 2^24, past which a float no longer holds every millisecond and the
// demo's float pacing sleeps 31 or 32 ms instead of 33. The timeline counts
// in wrapping ints, so each run keeps the demo's length, reaches the flame
// set-up and ends with the exit sequence.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::scratch_dir;

struct Event {
    std::string ev, path;
    uint32_t t = 0;   // as the clock's 32 bits
};

using test_files::trace_field;

std::vector<Event> read_trace(const std::string &path)
{
    std::vector<Event> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(
            {trace_field(l, "ev"), trace_field(l, "path"), (uint32_t)std::atoll(trace_field(l, "t").c_str())});
    return out;
}

struct ClockCase {
    const char *what;
    const char *options;
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.options; }

class FarClock : public ::testing::TestWithParam<ClockCase> {};

// Times are taken from the selection, modulo 2^32.
TEST_P(FarClock, DemoKeepsItsLengthAndEndsWithTheExitSequence)
{
    const ClockCase &c = GetParam();
    std::string trace = scratch_dir() + "/" + c.what + ".jsonl";
    test_files::KvhostRun r = test_files::kvhost(test_files::concat(
        {{"run", "--headless"}, test_files::words(c.options), {"--trace", trace, "--card", CARD_DIR, DEMO_SO_PATH}}));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<Event> l = read_trace(trace);

    uint32_t select = 0;
    std::vector<uint32_t> presents, setup_frees;
    std::vector<std::string> tail;
    bool selected = false;
    for (const Event &e : l) {
        if (e.ev == "select") {
            select = e.t;
            selected = true;
        }
        if (e.ev == "present")
            presents.push_back(e.t - select);
    }
    ASSERT_TRUE(selected);
    ASSERT_GT(presents.size(), 1000u);
    // The first frame is drawn at the start reading, a second after the
    // selection; no frame is drawn before the one before it.
    EXPECT_EQ(presents.front(), 1000u);
    for (size_t i = 1; i < presents.size(); i++)
        ASSERT_GE(presents[i], presents[i - 1]) << "present " << i + 1;

    // The exit: clear, the end and credits pictures, return; the other three
    // went in the flame set-up pass, 80 s into the timeline.
    size_t ret = l.size();
    for (size_t i = 0; i < l.size(); i++)
        if (l[i].ev == "return")
            ret = i;
    ASSERT_LT(ret, l.size()) << "the module never returned";
    ASSERT_GE(ret, 3u);
    EXPECT_EQ(l[ret - 3].ev, "clear");
    EXPECT_EQ(l[ret - 2].path, "KV/TheEnd.raw");
    EXPECT_EQ(l[ret - 1].path, "KV/brindle2.raw");
    for (size_t i = 0; i + 3 < ret; i++)
        if (l[i].ev == "free")
            setup_frees.push_back(l[i].t - select - 1000);
    ASSERT_EQ(setup_frees.size(), 3u);
    // Passes there last at most a float step of 128 ms plus the frame and its work.
    const uint32_t pass = 128 + 33 + 40;
    for (uint32_t t : setup_frees) {
        EXPECT_GT(t, 80000u);
        EXPECT_LE(t, 80000u + 2 * pass);
    }
    uint32_t end = l[ret].t - select;
    EXPECT_GT(end, 111000u);
    EXPECT_LE(end, 111000u + 2 * pass);
    EXPECT_LE(presents.back(), end);
}

const ClockCase clock_cases[] = {
    // Wraps past INT_MAX about 49 s into the run. From 2^30 on the float
    // pacing may never sleep, so the frames need work time to move the clock.
    {"wraps", "--clock-start 2147433647 --work-ms 40"},
    // 2^24 is crossed 20 s into the run; the other starts lie past it.
    {"across_2_24", "--clock-start 16757216"},
    {"from_2_24_plus_1", "--clock-start 16777217"},
    {"from_2_25", "--clock-start 33554432"},
};

INSTANTIATE_TEST_SUITE_P(Starts, FarClock, ::testing::ValuesIn(clock_cases),
                         [](const ::testing::TestParamInfo<ClockCase> &info) { return std::string(info.param.what); });

// A start below 2^30 whose run crosses it: from there the float pacing
// never sleeps and, with no work time, the clock stands still. The host
// cannot know that from the start, so it sees the clock stand through a
// thousand frames, asks the module to shut down, and fails the run with
// the fix; `timeout` turns a hang into a failure.
TEST(FarClockRefused, StartThatCrosses2To30WithoutWorkTimeEnds)
{
    for (const char *start : {"1073741823", "1073700000"}) {
        SCOPED_TRACE(start);
        test_files::KvhostRun r = test_files::kvhost(
            {"run", "--headless", "--clock-start", start, "--card", CARD_DIR, DEMO_SO_PATH}, {{}, "", 30});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("the clock has stood at"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("add --work-ms 1 or more"), std::string::npos) << r.output;
    }
}

}   // namespace
