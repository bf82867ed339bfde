// test_stuck.cpp - modules that go nowhere, each an entry of the stuck
// fixture in both builds: a loop that keeps calling services, or in the
// camera build keeps running, while virtual time stands still. Each run
// writes a trace and a WAV over earlier files and must end: asked to shut
// down, then stopped when it goes on, exit 1 with the service (and in the
// camera build the function) named, its memory bounded and nothing of its
// outputs on the disk: no temporary, the earlier files as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::scratch_dir;

struct StuckCase {
    const char *entry;                  // of the fixture's menu "Stuck"
    std::vector<std::string> builds;    // "so", "mo"
    std::vector<std::string> options;   // beyond the defaults
    std::vector<std::string> message;   // parts the first message holds
    const char *function;               // the camera build names it
    bool heeds;                         // returns when asked to shut down
};

const StuckCase stuck_cases[] = {
    {"Button", {"so", "mo"}, {}, {"get_halfshutter_pressed 1999999 times", "--max-still-calls"}, "button(", false},
    {"ButtonHeeds",
     {"so", "mo"},
     {},
     {"get_halfshutter_pressed 999999 times", "--max-still-calls"},
     "button_heeds(",
     true},
    {"ClockWait", {"so", "mo"}, {}, {"through 1000000 service calls (get_ms_clock_value"}, "clock_wait(", false},
    {"SleepZero", {"so", "mo"}, {}, {"msleep 9999 times", "--max-still-events"}, "sleep_zero(", false},
    {"Draw", {"so", "mo"}, {}, {"bmp_printf 4999 times, bmp_fill 4999 times", "--max-still-events"}, "draw(", false},
    {"Beep", {"so", "mo"}, {}, {"beep_custom_vorn 9999 times", "--max-still-events"}, "beep(", false},
    {"Rand", {"so", "mo"}, {}, {"rand 999999 times"}, "rand_loop(", false},
    // The options move the limits: fewer calls, and fewer instructions
    // than the default's some seconds of emulation.
    {"Button", {"so", "mo"}, {"--max-still-calls", "5000"}, {"through 5000 service calls"}, "button(", false},
    {"SleepZero", {"so", "mo"}, {"--max-still-events", "500"}, {"through 500 calls"}, "sleep_zero(", false},
    {"Compute",
     {"mo"},
     {"--max-still-instructions", "20000000"},
     {"instructions, at 0x", "--max-still-instructions"},
     "compute(",
     false},
    {"ComputeHeeds",
     {"mo"},
     {"--max-still-instructions", "20000000"},
     {"instructions", "--max-still-instructions"},
     "compute_heeds(",
     true},
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(Stuck, ARunThatGoesNowhereIsAskedToEndThenStoppedAndLeavesNothing)
{
    int n = 0;
    for (const StuckCase &c : stuck_cases)
        for (const std::string &build : c.builds) {
            std::string what = std::string(c.entry) + "." + build;
            for (const std::string &o : c.options)
                what += " " + o;
            SCOPED_TRACE(what);
            std::string dir = scratch_dir() + "/" + std::to_string(n++), card = dir + "/card", out = dir + "/out";
            fs::create_directories(card);
            fs::create_directories(out);
            test_files::write_bytes(out + "/trace.jsonl", "earlier trace\n", 14);
            test_files::write_bytes(out + "/sound.wav", "earlier sound", 13);
            // The bound only catches a run that goes on for ever.
            test_files::KvhostRun r = test_files::kvhost(
                test_files::concat({{"run", "--headless", "--card", card, "--trace", out + "/trace.jsonl", "--wav",
                                     out + "/sound.wav", "--select", std::string("Stuck/") + c.entry},
                                    c.options,
                                    {std::string(FIXTURE_DIR) + "/stuck." + build}}),
                {{}, "", 120});
            ASSERT_FALSE(r.crashed) << "not stopped within 120 s, or crashed\n" << r.output;
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(has(r.err, "asking it to shut down")) << r.err;
            for (const std::string &part : c.message)
                EXPECT_TRUE(has(r.err, part)) << "no '" << part << "' in\n" << r.err;
            if (build == "mo") {
                EXPECT_TRUE(has(r.err, c.function)) << "the function is not named\n" << r.err;
            }
            if (c.heeds) {
                EXPECT_FALSE(has(r.err, "stopped (no output was written)")) << r.err;
                EXPECT_TRUE(has(r.err, "the run did not end by itself")) << r.err;
            } else {
                EXPECT_TRUE(has(r.err, "did not return after the shutdown request")) << r.err;
                EXPECT_TRUE(has(r.err, "stopped (no output was written)")) << r.err;
            }
            // A few hundred MB would be a queue or a buffer that grows.
            EXPECT_LT(r.peak_kb, 1024L * 1024) << "peak resident memory in KB";
            std::set<std::string> left;
            for (const auto &e : fs::directory_iterator(out))
                left.insert(e.path().filename().string());
            EXPECT_EQ(left, (std::set<std::string>{"sound.wav", "trace.jsonl"}));
            EXPECT_EQ(test_files::read_text(out + "/trace.jsonl"), "earlier trace\n");
            EXPECT_EQ(test_files::read_text(out + "/sound.wav"), "earlier sound");
        }
}

}   // namespace
