// test_faults.cpp - the demo through kvhost under faults a user can cause:
// each card picture damaged in each way a file can be, and the half-shutter
// and the shutdown at the edges of the timeline. Every run must end with the
// exit sequence (a clear, then the releases of what the demo still holds,
// then the return), release each buffer the host returned exactly once, and
// keep to its buffers: the sanitizer build runs these same cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::scratch_dir;

// ---- the trace ---------------------------------------------------------------

struct Event {
    std::string ev, path;   // path: a read's or a free's, "null" for a free of no buffer
    long long t = 0, size = 0;
};

using test_files::trace_field;

std::vector<Event> read_trace(const std::string &path)
{
    std::vector<Event> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) {
        Event e;
        e.ev = trace_field(l, "ev");
        e.t = std::atoll(trace_field(l, "t").c_str());
        e.path = trace_field(l, "path");
        e.size = std::atoll(trace_field(l, "size").c_str());
        out.push_back(e);
    }
    return out;
}

struct DemoRun {
    int status = -1;
    std::string output;
    std::vector<Event> trace;
};

DemoRun run_demo(const std::string &name, const std::string &card, const std::string &options)
{
    std::string trace = scratch_dir() + "/" + name + ".jsonl";
    fs::remove(trace);
    test_files::KvhostRun c = test_files::kvhost(test_files::concat(
        {{"run", "--headless"}, test_files::words(options), {"--trace", trace, "--card", card, DEMO_SO_PATH}}));
    DemoRun r;
    r.status = c.crashed ? -1 : c.status;
    r.output = c.output;
    r.trace = read_trace(trace);
    return r;
}

// What every run must show, however it ended. Returns the paths the exit
// sequence released.
std::vector<std::string> check_ending(const DemoRun &r)
{
    EXPECT_EQ(r.status, 0) << r.output;
    // The sanitizer build reports there and exits non-zero; say what it found.
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("0 left unfreed"), std::string::npos) << r.output;

    // Each buffer the host returned is released once, by its path, and
    // nothing else is released.
    std::map<std::string, int> returned, released;
    for (const Event &e : r.trace) {
        if (e.ev == "read" && e.size >= 0)
            returned[e.path]++;
        if (e.ev == "free")
            released[e.path]++;
    }
    EXPECT_EQ(released, returned);

    // The exit: a clear of the idle buffer, the releases, the return.
    std::vector<std::string> at_exit;
    size_t ret = r.trace.size();
    for (size_t i = 0; i < r.trace.size(); i++)
        if (r.trace[i].ev == "return")
            ret = i;
    EXPECT_LT(ret, r.trace.size()) << "the module never returned";
    if (ret == r.trace.size())
        return at_exit;
    size_t i = ret;
    while (i > 0 && r.trace[i - 1].ev == "free")
        at_exit.insert(at_exit.begin(), r.trace[--i].path);
    EXPECT_TRUE(i > 0 && r.trace[i - 1].ev == "clear") << "no clear before the exit's releases";
    return at_exit;
}

long long return_time(const DemoRun &r)
{
    for (const Event &e : r.trace)
        if (e.ev == "return")
            return e.t;
    return -1;
}

const char *const picture_paths[] = {"KV/kov.raw", "KV/kovrak.raw", "KV/silo.raw", "KV/TheEnd.raw", "KV/brindle2.raw"};
const std::vector<std::string> held_to_the_end = {"KV/TheEnd.raw", "KV/brindle2.raw"};

// ---- damaged pictures --------------------------------------------------------------

enum class Damage { missing, empty, one_byte_short, one_byte_long, folder };

struct PictureFault {
    int picture;   // index into picture_paths
    Damage damage;
};

std::string fault_name(const PictureFault &f)
{
    static const char *const names[] = {"missing", "empty", "one_byte_short", "one_byte_long", "folder"};
    std::string p = picture_paths[f.picture];
    return p.substr(3, p.size() - 7) + "_" + names[(int)f.damage];
}

void PrintTo(const PictureFault &f, std::ostream *os) { *os << fault_name(f); }

class DamagedPicture : public ::testing::TestWithParam<PictureFault> {};

// 100 ms of work a frame: a pass of every scene, with a tenth of the frames.
TEST_P(DamagedPicture, DemoPlaysItsLengthAndReleasesWhatItWasGiven)
{
    const PictureFault &f = GetParam();
    ASSERT_TRUE(fs::is_directory(CARD_DIR)) << "the bundled card is not built";
    std::string name = fault_name(f);
    std::string card = scratch_dir() + "/card_" + name;
    fs::remove_all(card);
    fs::create_directories(card);
    fs::copy(CARD_DIR, card, fs::copy_options::recursive);
    std::string file = card + "/" + picture_paths[f.picture];
    long long size = (long long)fs::file_size(file), want_size = size;
    switch (f.damage) {
    case Damage::missing:
        fs::remove(file);
        want_size = -1;
        break;
    case Damage::empty:
        fs::resize_file(file, 0);
        want_size = 0;
        break;
    case Damage::one_byte_short:
        fs::resize_file(file, size - 1);
        want_size = size - 1;
        break;
    case Damage::one_byte_long:
        fs::resize_file(file, size + 1);
        want_size = size + 1;
        break;
    case Damage::folder:
        fs::remove(file);
        fs::create_directory(file);
        want_size = -1;
        break;
    }

    DemoRun r = run_demo(name, card, "--work-ms 100");
    std::vector<std::string> at_exit = check_ending(r);

    std::vector<Event> reads;
    for (const Event &e : r.trace)
        if (e.ev == "read")
            reads.push_back(e);
    ASSERT_EQ(reads.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(reads[i].path, picture_paths[i]);
        if (i == f.picture) {
            EXPECT_EQ(reads[i].size, want_size);
        }
    }
    // The run keeps the timeline: 1 s of settling, 110 s, and the last
    // scene's passes of 33 + 100 ms.
    EXPECT_GE(return_time(r), 111000);
    EXPECT_LE(return_time(r), 111000 + 2 * 133);
    // The flame set-up pass released the first three; the exit the rest.
    std::vector<std::string> want_at_exit;
    for (const std::string &p : held_to_the_end)
        if (p != picture_paths[f.picture] || want_size >= 0)
            want_at_exit.push_back(p);
    EXPECT_EQ(at_exit, want_at_exit);
}

std::vector<PictureFault> every_picture_fault()
{
    std::vector<PictureFault> out;
    for (int p = 0; p < 5; p++)
        for (Damage d : {Damage::missing, Damage::empty, Damage::one_byte_short, Damage::one_byte_long, Damage::folder})
            out.push_back({p, d});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, DamagedPicture, ::testing::ValuesIn(every_picture_fault()),
                         [](const ::testing::TestParamInfo<PictureFault> &info) { return fault_name(info.param); });

// ---- buttons ------------------------------------------------------------------------

// With no work time the passes read the clock at 1000 + 33k. The flame set-up
// pass takes no time: it and the first flame pass both read 1000 + 33 * 2426
// (elapsed 80058, one pass after the first multiple of 33 above 80000); the
// last pass reads 111022 and the exit pass 111055.
const long long flame_setup = 1000 + 33 * 2426;
const long long last_pass = 111022, exit_pass = 111055;

struct ButtonCase {
    const char *what;
    const char *option;   // --halfshutter-at or --shutdown-at
    long long at;
    bool flame_setup_ran;
};

void PrintTo(const ButtonCase &c, std::ostream *os) { *os << c.what; }

class Button : public ::testing::TestWithParam<ButtonCase> {};

// The pass that reads the half-shutter pressed draws nothing; a shutdown
// is found before the pass after the time it was asked for. Either way no
// pass starts from then on, and the demo ends within a frame.
TEST_P(Button, EndsTheDemoWithTheExitSequence)
{
    const ButtonCase &c = GetParam();
    DemoRun r = run_demo(std::string("button_") + c.what, CARD_DIR, std::string(c.option) + " " + std::to_string(c.at));
    std::vector<std::string> at_exit = check_ending(r);
    bool shutdown = std::string(c.option) == "--shutdown-at";

    long long end = return_time(r);
    EXPECT_GE(end, c.at);
    EXPECT_LE(end, std::max(c.at, 1000LL) + 33);
    int shutdowns = 0, reads = 0;
    for (const Event &e : r.trace) {
        shutdowns += e.ev == "shutdown";
        reads += e.ev == "read";
        if (e.ev == "route") {
            EXPECT_LT(e.t, c.at) << "a pass started at " << e.t;
        }
    }
    EXPECT_EQ(shutdowns, shutdown ? 1 : 0);
    EXPECT_EQ(reads, 5);
    if (c.flame_setup_ran)
        EXPECT_EQ(at_exit, held_to_the_end);
    else
        EXPECT_EQ(at_exit, std::vector<std::string>(std::begin(picture_paths), std::end(picture_paths)));
}

const ButtonCase button_cases[] = {
    // Before the first pass: held from the start, or asked for during the
    // start-up wait (the pictures still load, then go at once).
    {"halfshutter_held_from_the_start", "--halfshutter-at", 0, false},
    {"shutdown_before_the_first_pass", "--shutdown-at", 1000, false},
    // One in every scene.
    {"halfshutter_in_intro", "--halfshutter-at", 1000 + 5000, false},
    {"shutdown_in_intro", "--shutdown-at", 1000 + 12345, false},
    {"halfshutter_in_silo", "--halfshutter-at", 1000 + 25000, false},
    {"shutdown_in_silo", "--shutdown-at", 1000 + 34999, false},
    {"halfshutter_in_start", "--halfshutter-at", 1000 + 40000, false},
    {"shutdown_in_start", "--shutdown-at", 1000 + 44444, false},
    {"halfshutter_in_logo", "--halfshutter-at", 1000 + 50000, false},
    {"shutdown_in_logo", "--shutdown-at", 1000 + 60001, false},
    {"halfshutter_in_starfield", "--halfshutter-at", 1000 + 70000, false},
    {"shutdown_in_starfield", "--shutdown-at", 1000 + 79999, false},
    // The flame set-up pass: pressed as it reads the clock, it leaves before
    // releasing anything; a shutdown asked for at that time is found before
    // it; one a millisecond later only after it and the first flame frame.
    {"halfshutter_in_flame_setup", "--halfshutter-at", flame_setup, false},
    {"shutdown_at_flame_setup", "--shutdown-at", flame_setup, false},
    {"shutdown_after_flame_setup", "--shutdown-at", flame_setup + 1, true},
    {"halfshutter_in_flames", "--halfshutter-at", 1000 + 90000, true},
    {"shutdown_in_flames", "--shutdown-at", 1000 + 99999, true},
    {"halfshutter_in_credits", "--halfshutter-at", 1000 + 102000, true},
    {"shutdown_in_credits", "--shutdown-at", 1000 + 104999, true},
    {"halfshutter_in_end", "--halfshutter-at", 1000 + 107000, true},
    {"shutdown_in_end", "--shutdown-at", 1000 + 109999, true},
    // The last frame: pressed as its pass reads the clock, it is never
    // drawn; a shutdown during its sleep still lets it show.
    {"halfshutter_on_the_last_frame", "--halfshutter-at", last_pass, true},
    {"shutdown_on_the_last_frame", "--shutdown-at", last_pass + 1, true},
    {"shutdown_at_the_exit_pass", "--shutdown-at", exit_pass, true},
};

INSTANTIATE_TEST_SUITE_P(Points, Button, ::testing::ValuesIn(button_cases),
                         [](const ::testing::TestParamInfo<ButtonCase> &info) { return std::string(info.param.what); });

}   // namespace
