// test_profile_costs.cpp - `kvhost profile` on a fixture whose frames carry
// known host charges (tests/fixtures/arm_costs.cpp): each scene's frame
// count, the gaps between its median, 95th percentile and worst frame, the
// worst frame's number and time, its host total and its calls by caller,
// exactly; the frames over the budget and the camera's milliseconds.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "test_files.h"

namespace {

struct SceneFigures {
    uint64_t frames = 0, median = 0, p95 = 0, worst = 0, worst_frame = 0, worst_time = 0, host = 0;
    double module_share = 0, helper_share = 0, host_share = 0, median_ms = 0, worst_ms = 0;
    std::string calls;   // the host_calls array as written
};

// The scenes of the profile's JSON, by state.
std::map<int, SceneFigures> read_scenes(const std::string &json)
{
    std::regex scene_re(
        "\\{\"scene\":\"[^\"]*\",\"state\":(-?[0-9]+),\"frames\":([0-9]+),\"median_instructions\":([0-9]+),"
        "\"p95_instructions\":([0-9]+),\"worst_instructions\":([0-9]+),\"worst_frame\":([0-9]+),"
        "\"worst_time_ms\":([0-9]+),\"module_share\":([0-9.]+),\"helper_share\":([0-9.]+),\"host_share\":([0-9.]+),"
        "\"median_ms\":([0-9.]+),\"worst_ms\":([0-9.]+),\"host_instructions\":([0-9]+),\"host_calls\":\\[([^\\]]*)\\]");
    std::map<int, SceneFigures> out;
    for (std::sregex_iterator it(json.begin(), json.end(), scene_re), end; it != end; ++it) {
        const std::smatch &m = *it;
        SceneFigures &s = out[std::stoi(m[1])];
        s.frames = std::stoull(m[2]);
        s.median = std::stoull(m[3]);
        s.p95 = std::stoull(m[4]);
        s.worst = std::stoull(m[5]);
        s.worst_frame = std::stoull(m[6]);
        s.worst_time = std::stoull(m[7]);
        s.module_share = std::stod(m[8]);
        s.helper_share = std::stod(m[9]);
        s.host_share = std::stod(m[10]);
        s.median_ms = std::stod(m[11]);
        s.worst_ms = std::stod(m[12]);
        s.host = std::stoull(m[13]);
        s.calls = m[14];
    }
    return out;
}

// The "over" column of a scene's row in the printed table: frames above the
// 2.2 M budget.
int over_budget(const std::string &out, int state)
{
    std::smatch m;
    std::regex row("\\n  state " + std::to_string(state) +
                   " +[0-9]+ +[0-9.]+ M +[0-9.]+ M +[0-9.]+ M +[0-9]+ +[0-9]+ +[0-9.]+% +[0-9.]+% +([0-9]+) ");
    return std::regex_search(out, m, row) ? std::stoi(m[1]) : -1;
}

// The fixture's frames differ only in their host charges: 900 instructions
// a letter of their format (README: bmp_printf costs 200 plus 900 a
// character), so the gaps between a scene's figures are known exactly,
// whatever the compiler made of the loop. State 11 has 20 frames of 0..19
// letters (median: the lower middle, 9 letters; 95th percentile: the
// 19th of 20, 18 letters); state 12 has 21 frames of 0..18 letters and 19
// twice (95th percentile: the 20th of 21, 19 letters; the worst is the
// first of the two equal frames, frame 30 at 957 ms).
TEST(ProfileCosts, StatisticsOfKnownFramesAreExact)
{
    std::string json = test_files::scratch_dir() + "/costs.json";
    test_files::KvhostRun r =
        test_files::kvhost({"profile", "--card", CARD_DIR, "--json", json, std::string(FIXTURE_DIR) + "/arm_costs.mo"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<int, SceneFigures> scenes = read_scenes(test_files::read_text(json));
    ASSERT_EQ(scenes.size(), 4u) << "states 11 to 14, and never 99 (set after each frame's drawing)\n"
                                 << test_files::read_text(json);

    const struct {
        int state;
        uint64_t frames, worst_minus_median, worst_minus_p95, worst_frame, worst_time, host;
    } want[] = {
        // host: 20 presents (324,000 each), 20 prints (200 each) of 190 letters in all (900 each),
        // 19 sleeps (20 each) and, before the first frame, menu_add (100) and bmp_draw_to_idle (4).
        {11, 20, 9000, 900, 4, 99, 20 * 324000 + 20 * 200 + 190 * 900 + 19 * 20 + 100 + 4},
        // host: 21 presents, 21 prints of 209 letters in all, 21 sleeps.
        {12, 21, 8100, 0, 30, 957, 21 * 324000 + 21 * 200 + 209 * 900 + 21 * 20},
        // host: 2 presents, an empty print, 12 clears (194,400 each), 2 sleeps.
        {13, 2, 0, 0, 43, 1386, 2 * 324000 + 200 + 12 * 194400 + 2 * 20},
        // host: a sleep, 9 clears, 13 rands (10 each), 139 letters, the present.
        {14, 1, 0, 0, 44, 1419, 20 + 9 * 194400 + 13 * 10 + 200 + 139 * 900 + 324000},
    };
    for (const auto &w : want) {
        SCOPED_TRACE("state " + std::to_string(w.state));
        ASSERT_TRUE(scenes.count(w.state));
        const SceneFigures &s = scenes[w.state];
        EXPECT_EQ(s.frames, w.frames);
        if (w.state == 14) {   // a frame just under the budget: the case for its boundary
            EXPECT_TRUE(s.worst > 2199000 && s.worst <= 2200000) << s.worst;
        }
        if (w.state < 13) {   // the later scenes' frames run different code
            EXPECT_EQ(s.worst - s.median, w.worst_minus_median);
            EXPECT_EQ(s.worst - s.p95, w.worst_minus_p95);
        }
        EXPECT_EQ(s.worst_frame, w.worst_frame);
        EXPECT_EQ(s.worst_time, w.worst_time);
        EXPECT_EQ(s.host, w.host);
        // Every frame of the loop divides through the run-time helpers.
        if (w.state < 13) {
            EXPECT_GT(s.helper_share, 0.0);
        }
        EXPECT_NEAR(s.module_share + s.helper_share + s.host_share, 1.0, 0.001);
        // The stated model: 1.5 cycles an instruction at 100 MHz.
        EXPECT_NEAR(s.median_ms, (double)s.median * 1.5 / 100e6 * 1000, 0.006);
        EXPECT_NEAR(s.worst_ms, (double)s.worst * 1.5 / 100e6 * 1000, 0.006);
        EXPECT_EQ(over_budget(r.output, w.state), w.state == 13 ? 1 : 0) << r.output;
    }
    // Each call put down to the function whose code made it.
    EXPECT_NE(scenes[11].calls.find("{\"service\":\"bmp_idle_copy\",\"caller\":\"frames(void*, int)\",\"calls\":20,"
                                    "\"instructions\":6480000}"),
              std::string::npos)
        << scenes[11].calls;
    EXPECT_NE(scenes[11].calls.find("{\"service\":\"bmp_printf\",\"caller\":\"frames(void*, int)\",\"calls\":20,"
                                    "\"instructions\":175000}"),
              std::string::npos)
        << scenes[11].calls;
    EXPECT_NE(scenes[11].calls.find("{\"service\":\"menu_add\",\"caller\":\"costs_init()\",\"calls\":1,"
                                    "\"instructions\":100}"),
              std::string::npos)
        << scenes[11].calls;
    EXPECT_NE(scenes[13].calls.find("{\"service\":\"clrscr\",\"caller\":\"frames(void*, int)\",\"calls\":12,"
                                    "\"instructions\":2332800}"),
              std::string::npos)
        << scenes[13].calls;
}

}   // namespace
