// test_arm.cpp - the camera build run in the emulator against the native
// build: the same options must give the same trace, event by event, and
// the same outputs byte for byte; the first difference is reported. Short
// runs (a shutdown request ends them) cover seeds, overrunning frames and
// the half-shutter; one whole default run covers every scene.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::read_text;

using test_files::scratch_dir;

struct Run {
    test_files::KvhostRun cmd;
    std::string dir;   // where its outputs went
};

// `kvhost run MODULE --headless` with the options, its trace, WAV, frames
// and sheet (when `outputs`) written under the test's scratch folder, NAME/.
Run run_build(const std::string &name, const std::string &module, const std::vector<std::string> &options, bool outputs)
{
    Run r;
    r.dir = scratch_dir() + "/" + name;
    fs::remove_all(r.dir);
    fs::create_directories(r.dir);
    std::vector<std::string> args = {"run", "--headless", "--card", CARD_DIR, "--trace", r.dir + "/trace.jsonl"};
    if (outputs)
        args = test_files::concat({args,
                                   {"--wav", r.dir + "/sound.wav", "--frames", r.dir + "/frames", "--contact-sheet",
                                    r.dir + "/sheet.png", "--sheet-at", "100,700,1400"}});
    r.cmd = test_files::kvhost(test_files::concat({args, options, {module}}));
    return r;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// The traces event by event: the first event that differs, or "".
std::string first_difference(const std::string &native, const std::string &arm)
{
    std::vector<std::string> a = lines(native), b = lines(arm);
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            return "event " + std::to_string(i + 1) + ":\n  native: " + a[i] + "\n  ARM:    " + b[i];
    if (a.size() != b.size())
        return "native has " + std::to_string(a.size()) + " events, ARM " + std::to_string(b.size());
    return "";
}

// Everything but the module's path in the summary.
std::string summary_without_path(const std::string &out)
{
    std::string s = out;
    for (const char *m : {DEMO_SO_PATH, DEMO_MO_PATH})
        for (size_t at; (at = s.find(m)) != std::string::npos;)
            s.replace(at, std::string(m).size(), "MODULE");
    const std::string dir = scratch_dir();
    for (size_t at; (at = s.find(dir)) != std::string::npos;)
        s.replace(at, dir.size(), "TMP");
    for (size_t at; (at = s.find("/native/")) != std::string::npos;)
        s.replace(at, 8, "/BUILD/");
    for (size_t at; (at = s.find("/arm/")) != std::string::npos;)
        s.replace(at, 5, "/BUILD/");
    return s;
}

// The summary's lines only a camera module's run has (its stack, memory
// and alignment check), taken out of `out` into *camera.
std::string without_camera_lines(const std::string &out, std::string *camera)
{
    std::string rest;
    for (const std::string &l : lines(out)) {
        bool cam = l.rfind("  stack ", 0) == 0 || l.rfind("  memory ", 0) == 0 || l.rfind("  alignment ", 0) == 0;
        (cam ? *camera : rest) += l + "\n";
    }
    return rest;
}

void expect_same_run(const std::string &name, const std::vector<std::string> &options, bool outputs)
{
    Run native = run_build(name + "/native", DEMO_SO_PATH, options, outputs);
    Run arm = run_build(name + "/arm", DEMO_MO_PATH, options, outputs);
    ASSERT_EQ(native.cmd.status, 0) << native.cmd.output;
    ASSERT_EQ(arm.cmd.status, 0) << arm.cmd.output;
    std::string nt = read_text(native.dir + "/trace.jsonl"), at = read_text(arm.dir + "/trace.jsonl");
    ASSERT_FALSE(nt.empty()) << "no native trace";
    ASSERT_EQ(first_difference(nt, at), "") << "the traces differ";
    EXPECT_EQ(nt, at) << "the traces differ in their bytes";
    std::string camera;
    EXPECT_EQ(summary_without_path(native.cmd.output),
              summary_without_path(without_camera_lines(arm.cmd.output, &camera)));
    // Every check of the camera's limits passed, and the summary says so.
    EXPECT_NE(camera.find("none unaligned"), std::string::npos) << camera;
    EXPECT_NE(camera.find("bytes at the deepest"), std::string::npos) << camera;
    EXPECT_NE(camera.find("bytes at the peak"), std::string::npos) << camera;
    if (!outputs)
        return;
    std::vector<std::string> files = {"sound.wav", "sheet.png"};
    for (const auto &e : fs::directory_iterator(native.dir + "/frames"))
        files.push_back("frames/" + e.path().filename().string());
    ASSERT_GT(files.size(), 2u) << "no frames written";
    for (const std::string &f : files) {
        std::string a = read_text(native.dir + "/" + f), b = read_text(arm.dir + "/" + f);
        EXPECT_FALSE(a.empty()) << f;
        EXPECT_TRUE(a == b) << f << " differs between the builds";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(native.dir + "/frames"), fs::directory_iterator()),
              std::distance(fs::directory_iterator(arm.dir + "/frames"), fs::directory_iterator()));
}

struct ArmCase {
    const char *name;
    std::vector<std::string> options;
    bool outputs;   // WAV, every frame and a contact sheet compared too
};

const ArmCase arm_cases[] = {
    {"seed7_halfshutter", {"--seed", "7", "--halfshutter-at", "6000", "--shutdown-at", "9000"}, false},
    {"seed4242_overrun", {"--seed", "4242", "--work-ms", "40", "--shutdown-at", "14000"}, false},
    {"clock_start", {"--clock-start", "-5000", "--seed", "3", "--shutdown-at", "2000"}, false},
    {"outputs", {"--shutdown-at", "1600"}, true},
};

void PrintTo(const ArmCase &c, std::ostream *os) { *os << c.name; }

class ArmAgainstNative : public testing::TestWithParam<ArmCase> {};

TEST_P(ArmAgainstNative, SameTraceAndOutputs)
{
    expect_same_run(GetParam().name, GetParam().options, GetParam().outputs);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArmAgainstNative, testing::ValuesIn(arm_cases),
                         [](const testing::TestParamInfo<ArmCase> &i) { return std::string(i.param.name); });

// Every scene: the whole default run, trace byte for byte.
TEST(ArmAgainstNativeWhole, DefaultRunSameTrace) { expect_same_run("whole", {}, false); }

}   // namespace
