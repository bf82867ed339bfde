// test_options.cpp - the one option table: `kvhost run`, `kvhost profile`
// and the web page's parser refuse a value in the same words, each takes
// exactly the options its rows give it, and the disagreements there were
// between them (a clock start the pacing cannot leave, a negative --from
// or a huge --scale on the page, options profile lacked, parameters the
// page ignored, values the command line ignored) are gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/edge_helpers.h"
#include "frontends/options.h"

namespace {

// What a front end says to `args`: the exit status and stderr.
struct Said {
    int status;
    std::string err;
};

Said run_says(std::vector<std::string> args)
{
    args.insert(args.begin(), "run");
    args.push_back(DEMO_SO_PATH);
    edge_test::Outcome o = edge_test::kvhost(args, {"DISPLAY", "WAYLAND_DISPLAY"});
    return {o.status, o.err};
}

Said profile_says(std::vector<std::string> args)
{
    args.insert(args.begin(), "profile");
    args.push_back(DEMO_MO_PATH);
    edge_test::Outcome o = edge_test::kvhost(args, {});
    return {o.status, o.err};
}

// The page's parser, as main() of the web build calls it: each query
// parameter as "--name=value".
Said web_says(const std::vector<std::string> &args)
{
    std::vector<std::string> joined;
    for (size_t i = 0; i < args.size(); i++) {
        bool flag = i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0;
        joined.push_back(flag ? args[i] : args[i] + "=" + args[i + 1]);
        if (!flag)
            i++;
    }
    RunArgs a;
    std::string err;
    if (!options_parse(joined, FRONT_WEB, &a, &err) || !options_check(a, FRONT_WEB, &err))
        return {2, "kvhost web: " + err + "\n"};
    return {0, ""};
}

struct Refused {
    const char *name;
    std::vector<std::string> args;
    unsigned fronts;       // the front ends that take these options
    const char *message;   // what each of them says; the others: unknown option
    const char *unknown;   // the option the others name
};

constexpr unsigned ALL = FRONT_RUN | FRONT_PROFILE | FRONT_WEB;

TEST(Options, EveryFrontEndRefusesAValueInTheSameWords)
{
    const Refused cases[] = {
        // profile ran it, and ran on until the clock stood still
        {"clock start the pacing cannot leave",
         {"--clock-start", "1073741824"},
         ALL,
         "--clock-start 1073741824 is 2^30 ms or more from 0",
         ""},
        {"clock start below it", {"--clock-start", "-1073741824"}, ALL, "--clock-start -1073741824 is 2^30 ms", ""},
        // profile had neither option
        {"max virtual ms of 0",
         {"--max-virtual-ms", "0"},
         ALL,
         "--max-virtual-ms: not a whole number from 1 to 2147483647",
         ""},
        {"repeat past its limit", {"--repeat", "1001"}, ALL, "--repeat: not a whole number from 1 to 1000", ""},
        {"seed in hex", {"--seed", "0x10"}, ALL, "--seed: not a whole number from 0 to 4294967295", ""},
        {"empty trace", {"--trace", ""}, ALL, "--trace: needs a non-empty value", ""},
        // the page took a negative from as a clock value
        {"negative from",
         {"--from", "-1"},
         FRONT_RUN | FRONT_WEB,
         "--from: not a time: ms (41500) or MM:SS(.mmm) (00:41.5), up to 35791:23.647",
         "--from"},
        // the page made a 720,000-pixel canvas
        {"scale of 1000",
         {"--scale", "1000"},
         FRONT_RUN | FRONT_WEB,
         "--scale: not a whole number from 1 to 16",
         "--scale"},
        {"to before from",
         {"--from", "100", "--to", "50"},
         FRONT_RUN | FRONT_WEB,
         "--to 50 must come after --from 100",
         "--from"},
        // a camera module's stack: whole 8-byte units, below the image's end
        {"a stack off 8 bytes",
         {"--stack-bytes", "100"},
         FRONT_RUN | FRONT_PROFILE,
         "--stack-bytes 100 is not a multiple of 8",
         "--stack-bytes"},
        {"a stack past 1 MiB",
         {"--stack-bytes", "2000000"},
         FRONT_RUN | FRONT_PROFILE,
         "--stack-bytes: not a whole number from 64 to 1048576",
         "--stack-bytes"},
        // the page dropped what it did not know
        {"unknown option", {"--bogus", "1"}, 0, "", "--bogus"},
        {"a negative pause",
         {"--pause-at", "-5"},
         FRONT_WEB,
         "--pause-at: not a whole number from 0 to 2147483647",
         "--pause-at"},
        {"pause before from",
         {"--pause-at", "50", "--from", "100"},
         FRONT_WEB,
         "--pause-at 50 comes before --from 100",
         "--pause-at"},
        // the command line ignored them without a word
        {"record scale without a recording",
         {"--record-scale", "2", "--headless"},
         FRONT_RUN,
         "--record-scale needs --record FILE",
         "--record-scale"},
        {"window scale on a recording",
         {"--record", "x.gif", "--scale", "2"},
         FRONT_RUN,
         "--scale, --fullscreen and --script are for the window",
         "--record"},
        {"exact without a recording",
         {"--record-exact", "--headless"},
         FRONT_RUN,
         "--record-exact needs --record FILE",
         "--record-exact"},
        {"encoder settings without a recording",
         {"--record-encoder", "ultrafast,20"},
         FRONT_RUN,
         "--record-encoder needs --record FILE",
         "--record-encoder"},
        // an exact film is the module's own size; the player enlarges it
        {"exact film enlarged",
         {"--record", "x.mp4", "--record-exact", "--record-scale", "2"},
         FRONT_RUN,
         "--record-exact films the module's own 720 x 480 pixels",
         "--record"},
    };
    struct Front {
        unsigned bit;
        const char *name;
        Said (*says)(std::vector<std::string>);
    };
    const Front fronts[] = {
        {FRONT_RUN, "kvhost run", run_says},
        {FRONT_PROFILE, "kvhost profile", profile_says},
        {FRONT_WEB, "kvhost web", [](std::vector<std::string> a) { return web_says(a); }},
    };
    for (const Refused &c : cases)
        for (const Front &f : fronts) {
            SCOPED_TRACE(std::string(c.name) + ", " + f.name);
            Said s = f.says(c.args);
            EXPECT_EQ(s.status, 2) << s.err;
            std::string want = (c.fronts & f.bit) ? std::string(f.name) + ": " + c.message
                                                  : std::string(f.name) + ": unknown option '" + c.unknown + "'";
            EXPECT_NE(s.err.find(want), std::string::npos) << "wanted: " << want << "\nstderr: " << s.err;
        }
}

// The page's parameters as the page hands them over, and what they set:
// the values the command line would set.
TEST(Options, ThePageSetsWhatTheCommandLineSets)
{
    RunArgs a;
    std::string err;
    ASSERT_TRUE(options_parse({"--card=/card", "--seed=7", "--from=5000", "--to=9000", "--virtual", "--scale=3",
                               "--pause-at=6000", "--halfshutter-at", "-20", "--card=/mine"},
                              FRONT_WEB, &a, &err))
        << err;
    ASSERT_TRUE(options_check(a, FRONT_WEB, &err)) << err;
    RunOptions o = options_run(a);
    EXPECT_EQ(o.seed, 7);
    EXPECT_EQ(o.from_ms, 5000);
    EXPECT_EQ(o.to_ms, 9000);
    EXPECT_EQ(o.halfshutter_at, -20);
    EXPECT_EQ(o.card, "/mine");   // the last one given, as on the command line
    EXPECT_TRUE(a.virtual_time);
    EXPECT_EQ(a.scale, 3);
    EXPECT_EQ(a.pause_at, 6000);

    RunArgs off;
    ASSERT_TRUE(options_parse({"--virtual=1", "--virtual=0"}, FRONT_WEB, &off, &err)) << err;
    EXPECT_FALSE(off.virtual_time);
    EXPECT_FALSE(options_parse({"--virtual=yes"}, FRONT_WEB, &off, &err));
    EXPECT_EQ(err, "--virtual: takes no value but 1 (on) or 0 (off), not 'yes'");
    EXPECT_FALSE(options_parse({"--seed"}, FRONT_WEB, &off, &err));
    EXPECT_EQ(err, "--seed: needs a value (N)");
}

// profile now takes the run layer's --max-virtual-ms and --repeat, and
// they act as they do for kvhost run; the run layer's messages name the
// command the user typed.
TEST(Options, ProfileTakesEveryRunLayerOption)
{
    edge_test::Outcome guard =
        edge_test::kvhost({"profile", "--max-virtual-ms", "300", "--card", CARD_DIR, DEMO_MO_PATH}, {});
    EXPECT_EQ(guard.status, 1) << guard.err;
    EXPECT_NE(guard.err.find("kvhost profile: stopped at --max-virtual-ms 300"), std::string::npos) << guard.err;

    edge_test::Outcome twice =
        edge_test::kvhost({"profile", "--repeat", "2", "--shutdown-at", "1800", "--card", CARD_DIR, DEMO_MO_PATH}, {});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_NE(twice.out.find("repeats        2 selections"), std::string::npos) << twice.out;
}

// --from past the run's end showed nothing: the recording said so, the
// window drew no frame and exited 0. Now the run layer refuses it after
// the run, the same for every edge that shows one, and leaves the earlier
// file as it was.
TEST(Options, FromPastTheRunsEndIsAFailureThatSaysSo)
{
    std::string dir = test_files::scratch_dir();
    std::string gif = dir + "/clip.gif";
    test_files::write_bytes(gif, "earlier", 7);
    edge_test::Outcome o = edge_test::kvhost({"run", "--record", gif, "--from", "5000", FIXTURE_DIR "/tiny.so"},
                                             {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("kvhost run: --from 5000 is past the run's end: 'Test/First' returned 1010 ms after its "
                         "selection, so nothing was shown"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(test_files::read_text(gif), "earlier");
    std::filesystem::remove_all(dir);
}

}   // namespace
