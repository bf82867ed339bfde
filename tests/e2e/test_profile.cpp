// test_profile.cpp - `kvhost profile` on the camera build: the block count
// against a hook on every instruction, frames split by the scene that drew
// them, and its JSON and plot; what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/image.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::read_text;

using test_files::scratch_dir;

test_files::KvhostRun profile(const std::vector<std::string> &args)
{
    return test_files::kvhost(test_files::concat({{"profile", "--card", CARD_DIR}, args}));
}

uint64_t number_after(const std::string &text, const std::string &label)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(label + " +([0-9]+)")))
        return 0;
    return std::stoull(m[1]);
}

// Counting blocks relies on every block being whole ARM instructions; a
// hook on each instruction counts the same run independently.
TEST(Profile, BlockCountEqualsInstructionCount)
{
    test_files::KvhostRun r = profile({"--cross-check", "--shutdown-at", "1800", DEMO_MO_PATH});
    ASSERT_EQ(r.status, 0) << r.output;
    uint64_t blocks = number_after(r.output, "instructions"), each = number_after(r.output, "cross-check");
    EXPECT_GT(blocks, 1000000u) << r.output;
    EXPECT_EQ(blocks, each) << r.output;
}

// The intro and the silo, fast-forwarded by work time: every present is a
// frame of exactly one scene, in the order they ran; the intro's frames all
// come before the silo's (it starts 20 s into the demo, at clock 21000),
// and each scene's cost splits wholly into module, helpers and host.
TEST(Profile, FramesGoToTheSceneThatDrewThem)
{
    std::string json = scratch_dir() + "/scenes.json", plot = scratch_dir() + "/scenes.png";
    fs::remove(json);
    fs::remove(plot);
    test_files::KvhostRun r =
        profile({"--work-ms", "200", "--shutdown-at", "23000", "--json", json, "--plot", plot, DEMO_MO_PATH});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string j = read_text(json);
    std::regex scene_re(
        "\\{\"scene\":\"([^\"]*)\",\"state\":(-?[0-9]+),\"frames\":([0-9]+),\"median_instructions\":"
        "([0-9]+),\"p95_instructions\":([0-9]+),\"worst_instructions\":([0-9]+),\"worst_frame\":([0-9]+)"
        ",\"worst_time_ms\":([0-9]+),\"module_share\":([0-9.]+),\"helper_share\":([0-9.]+),"
        "\"host_share\":([0-9.]+)");
    std::vector<std::string> names;
    std::vector<uint64_t> worst_frame, worst_time;
    uint64_t frames = 0;
    for (std::sregex_iterator it(j.begin(), j.end(), scene_re), end; it != end; ++it) {
        const std::smatch &m = *it;
        names.push_back(m[1]);
        frames += std::stoull(m[3]);
        worst_frame.push_back(std::stoull(m[7]));
        worst_time.push_back(std::stoull(m[8]));
        EXPECT_LE(std::stoull(m[4]), std::stoull(m[5])) << m[1] << ": median above p95";
        EXPECT_LE(std::stoull(m[5]), std::stoull(m[6])) << m[1] << ": p95 above the worst";
        double shares = std::stod(m[9]) + std::stod(m[10]) + std::stod(m[11]);
        EXPECT_NEAR(shares, 1.0, 0.001) << m[1];
        EXPECT_GT(std::stod(m[11]), 0.0) << m[1] << ": no host share";
    }
    ASSERT_EQ(names, (std::vector<std::string>{"intro", "silo"})) << j;
    EXPECT_LT(worst_time[0], 21000u) << j;
    EXPECT_GE(worst_time[1], 21000u) << j;
    EXPECT_LT(worst_frame[0], worst_frame[1]) << j;
    EXPECT_EQ(frames, number_after(r.output, "presents")) << r.output << j;

    // Host calls by caller: each scene's rows add up to its host charge
    // exactly, every call is put down to a module function (never to the
    // trampolines), and the intro's rand calls include the far stars'.
    std::regex line_re("\\{\"scene\":\"([^\"]*)\".*\"host_instructions\":([0-9]+),\"host_calls\":\\[(.*)\\]\\}");
    std::regex call_re(
        "\\{\"service\":\"([^\"]*)\",\"caller\":\"([^\"]*)\",\"calls\":([0-9]+),\"instructions\":([0-9]+)\\}");
    size_t scenes_with_calls = 0;
    for (std::sregex_iterator it(j.begin(), j.end(), line_re), end; it != end; ++it) {
        const std::smatch &m = *it;
        const std::string calls = m[3];
        uint64_t charged = 0;
        bool far_stars = false;
        for (std::sregex_iterator c(calls.begin(), calls.end(), call_re); c != end; ++c) {
            charged += std::stoull((*c)[4]);
            EXPECT_GT(std::stoull((*c)[3]), 0u) << m[1] << ": " << (*c)[0];
            EXPECT_EQ((*c)[2].str().find("(host"), std::string::npos) << m[1] << ": " << (*c)[0];
            far_stars |= (*c)[1] == "rand" && (*c)[2] == "draw_stars";
        }
        EXPECT_EQ(charged, std::stoull(m[2])) << m[1] << ": " << calls;
        if (m[1] == "intro") {
            EXPECT_TRUE(far_stars) << calls;
        }
        scenes_with_calls++;
    }
    EXPECT_EQ(scenes_with_calls, names.size()) << j;
    EXPECT_NE(r.output.find("host calls by caller"), std::string::npos) << r.output;

    int w = 0, h = 0;
    std::vector<uint8_t> gray;
    std::string err;
    ASSERT_TRUE(image_read_gray(plot, &w, &h, &gray, &err)) << err;
    EXPECT_GT(w, 600);
    EXPECT_GT(h, 400);
}

struct Refusal {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

TEST(Profile, RefusesWhatItCannotCount)
{
    const Refusal cases[] = {
        {"native module", {DEMO_SO_PATH}, "not a camera module"},
        {"no module", {}, "MODULE is required"},
        {"bad seed", {"--seed", "x", DEMO_MO_PATH}, "--seed"},
        {"missing helpers", {"--libgcc", "/nonexistent/libgcc.a", DEMO_MO_PATH}, "gcc-arm-none-eabi"},
        {"instruction limit", {"--max-instructions", "100000", DEMO_MO_PATH}, "no return after 100000"},
        // told before the run, not after two minutes of it
        {"json in no folder", {"--json", "/nonexistent/p.json", DEMO_MO_PATH}, "there is no folder"},
        {"plot in no folder", {"--plot", "/nonexistent/p.png", DEMO_MO_PATH}, "there is no folder"},
        {"json is the module",
         {"--json", DEMO_MO_PATH, DEMO_MO_PATH},
         "is the module '" DEMO_MO_PATH "', which it would overwrite"},
    };
    for (const Refusal &c : cases) {
        test_files::KvhostRun r = profile(c.args);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_FALSE(r.crashed) << c.name;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
        EXPECT_EQ(r.output.find("per frame, by scene"), std::string::npos) << c.name << ": it ran\n" << r.output;
    }
}

}   // namespace
