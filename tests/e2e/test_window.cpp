// test_window.cpp - `kvhost run` in a window, under a virtual X server the
// tests start and stop themselves, with SDL's software renderer and its
// dummy or disk audio driver. Keys come from --script (window.cpp), so
// they go through the same handling as the keyboard. Checked: the window's
// size at the asked scale, its pixels at a time against the headless
// frame of that time, the trace against the headless trace, the sound the
// disk driver wrote against the WAV, Escape, the close button, the
// half-shutter key, P and '.', and F8.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "edge_helpers.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace edge_test;

namespace {

using test_files::scratch_dir;

// One Xvfb for all the window tests. It picks a display number no one
// uses and tells it on a pipe (-displayfd), so tests run side by side
// never race for one.
class Window : public ::testing::Test {
protected:
    static pid_t xvfb;
    static std::string display;

    static void SetUpTestSuite()
    {
        if (!test_files::have_tool("Xvfb"))
            return;
        int p[2];
        if (pipe(p) != 0)
            return;
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string fd = std::to_string(p[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
                   (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        std::string number;
        struct pollfd pfd = {p[0], POLLIN, 0};
        char c;
        while (pid > 0 && poll(&pfd, 1, 10000) == 1 && read(p[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(p[0]);
        if (!number.empty()) {
            xvfb = pid;
            display = ":" + number;
        } else if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    static void TearDownTestSuite()
    {
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
        xvfb = 0;
    }
    void SetUp() override
    {
        if (!test_files::have_tool("Xvfb"))
            GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the window tests need a display";
        ASSERT_GT(xvfb, 0) << "Xvfb did not start";
    }

    // The window run with a script, on the display; sound through `audio`.
    static Outcome window(const std::string &name, const std::vector<std::string> &args,
                          const std::string &script, const std::vector<std::string> &audio = {"SDL_AUDIODRIVER=dummy"})
    {
        // Each test its own folders: ctest runs them side by side.
        std::string dir = scratch_dir() + "/" + name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir + "/script.txt") << script;
        std::vector<std::string> a = {"run", "--trace", dir + "/trace.jsonl", "--script", dir + "/script.txt"};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<std::string> env = {"DISPLAY=" + display, "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=x11",
                                        "SDL_RENDER_DRIVER=software"};
        env.insert(env.end(), audio.begin(), audio.end());
        return kvhost(a, env, dir);
    }
};
pid_t Window::xvfb;
std::string Window::display;

int64_t shutdown_t(const std::vector<std::string> &trace)
{
    for (const std::string &l : trace)
        if (is(l, "shutdown"))
            return field(l, "t");
    return -1;
}

struct ScaleCase {
    int scale;    // 0: none given
    int want;     // the scale the window gets on the 1600 x 1200 screen
    int64_t at;   // the shot, ms after selection
};

TEST_F(Window, OpensAtTheScaleAndShowsTheHeadlessFrame)
{
    // The run starts being drawn at 1700 ms and ends at 1900: a fraction of
    // a second of real time for each scale.
    Reference ref = headless(scratch_dir() + "/scale_ref", {"--shutdown-at", "1900"});
    for (ScaleCase c : {ScaleCase{1, 1, 1750}, ScaleCase{2, 2, 1800}, ScaleCase{3, 3, 1850}, ScaleCase{0, 2, 1760}}) {
        SCOPED_TRACE("--scale " + std::to_string(c.scale));
        std::string name = "scale" + std::to_string(c.scale);
        std::vector<std::string> args = {"--from", "1700", "--to", "1900"};
        if (c.scale) {
            args.push_back("--scale");
            args.push_back(std::to_string(c.scale));
        }
        Outcome r = window(name, args, "@" + std::to_string(c.at) + " shot shot.png\n");
        c.scale = c.want;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("window         " + std::to_string(720 * c.scale) + " x " +
                             std::to_string(480 * c.scale) + " (scale " + std::to_string(c.scale) + ")"),
                  std::string::npos)
            << r.out;
        Rgb shot = read_png(scratch_dir() + "/" + name + "/shot.png");
        EXPECT_EQ(shot.w, 720 * c.scale);
        EXPECT_EQ(shot.h, 480 * c.scale);
        int n = present_at(ref, c.at);
        EXPECT_EQ(difference(shot, enlarge(read_png(frame_png(ref, n)), c.scale), 0).first, 0.0)
            << "the window's pixels at " << c.at << " ms against present " << n;
        // Pacing and drawing leave the run as it was.
        EXPECT_EQ(lines(scratch_dir() + "/" + name + "/trace.jsonl"), ref.trace);
    }
}

struct SoundCase {
    const char *name;
    const char *script;
};

TEST_F(Window, SoundIsTheWavsSamples)
{
    // A pause pressed while a frame's sound is already queued (10 ms into
    // the frame after 1500 ms; releasing a key not held only marks the
    // time), and resumed: no sample may be lost or played twice.
    for (SoundCase c : {SoundCase{"sound", ""}, SoundCase{"sound_paused", "@1500 up space\n+10 key p\n+200 key p\n"}}) {
        SCOPED_TRACE(c.name);
        std::string dir = scratch_dir() + "/" + c.name, raw = dir + "/disk.raw";
        // The disk driver writes what the device would play; a buffer every
        // 11 ms is a little slower than real time, so it never runs dry.
        Outcome r = window(c.name, {"--scale", "1", "--from", "1000", "--to", "2500", "--wav", dir + "/run.wav"},
                           c.script, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=11"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int16_t> wav = wav_samples(dir + "/run.wav");
        std::vector<uint8_t> bytes = test_files::read_bytes(raw);
        std::vector<int16_t> heard(bytes.size() / 2);
        std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
        // What was heard is the WAV from --from on, with silence let in only
        // where the device waited (the lead, a pause): matched sample by
        // sample, a heard 0 that does not match is such silence.
        size_t w = 1000 * 48, h = 0, inserted = 0;
        while (h < heard.size() && w < wav.size()) {
            if (heard[h] == wav[w]) {
                h++;
                w++;
            } else if (heard[h] == 0) {
                h++;
                inserted++;
            } else {
                ADD_FAILURE() << "heard sample " << h << " is " << heard[h] << ", the WAV's " << w << " is " << wav[w];
                break;
            }
        }
        EXPECT_EQ(w, wav.size()) << "the sound up to the end of the run was heard";
        EXPECT_GT(inserted, 0u) << "a lead of silence";
    }
}

TEST_F(Window, MuteSilencesFromTheFrameItIsPressedIn)
{
    std::string raw = scratch_dir() + "/mute/disk.raw";
    Outcome r = window("mute", {"--scale", "1", "--from", "1000", "--to", "2500", "--wav", scratch_dir() + "/mute/run.wav"},
                       "@1800 key m\n", {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=11"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> wav = wav_samples(scratch_dir() + "/mute/run.wav");
    std::vector<uint8_t> bytes = test_files::read_bytes(raw);
    std::vector<int16_t> heard(bytes.size() / 2);
    std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
    // As above, until the sound goes quiet: the bass line has no rests, so
    // the WAV's samples stop being heard where M was pressed.
    size_t w = 1000 * 48, h = 0;
    while (h < heard.size() && w < wav.size()) {
        if (heard[h] == wav[w])
            w++;
        else if (heard[h] != 0)
            break;
        h++;
    }
    EXPECT_EQ(h, heard.size()) << "a heard sample that is neither the WAV's nor silence";
    EXPECT_NEAR(double(w) / 48, 1800.0, 40.0) << "ms of the WAV heard before the silence";
}

TEST_F(Window, EscapeAndCloseEndTheRunLikeShutdownAt)
{
    for (const char *how : {"key escape", "close"}) {
        SCOPED_TRACE(how);
        std::string name = std::string("quit_") + (how[0] == 'k' ? "escape" : "close");
        Outcome r = window(name, {"--scale", "1", "--from", "1600", "--to", "3000"}, std::string("@1700 ") + how + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> trace = lines(scratch_dir() + "/" + name + "/trace.jsonl");
        int64_t t = shutdown_t(trace);
        ASSERT_GE(t, 1700) << "the request is in the trace";
        EXPECT_LE(t, 1700 + 100) << "within a frame or so";
        // The demo's way out after the request: clear, free its pictures, return.
        ASSERT_GE(trace.size(), 4u);
        EXPECT_TRUE(is(trace[trace.size() - 1], "deinit"));
        EXPECT_TRUE(is(trace[trace.size() - 2], "return"));
        EXPECT_TRUE(is(trace[trace.size() - 3], "free"));
        EXPECT_EQ(trace, headless(scratch_dir() + "/" + name + "_ref", {"--shutdown-at", std::to_string(t)}).trace);
    }
}

TEST_F(Window, HalfShutterKeyEndsTheDemoLikeHalfshutterAt)
{
    Outcome r = window("halfshutter", {"--scale", "1", "--from", "1600", "--to", "3000"}, "@1710 down space\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> trace = lines(scratch_dir() + "/halfshutter/trace.jsonl");
    EXPECT_EQ(shutdown_t(trace), -1) << "the demo left by itself";
    EXPECT_EQ(trace, headless(scratch_dir() + "/halfshutter_ref", {"--halfshutter-at", "1710", "--shutdown-at", "3000"}).trace);
}

TEST_F(Window, PauseHoldsTheFrameAndPeriodStepsOne)
{
    Reference ref = headless(scratch_dir() + "/pause_ref", {"--shutdown-at", "2200"});
    Outcome r = window("pause", {"--scale", "1", "--from", "1600", "--to", "2200"},
                       "@1700 key p\n"
                       "+300 shot a.png\n"
                       "+50 key period\n"
                       "+300 shot b.png\n"
                       "+50 key period\n"
                       "+300 shot c.png\n"
                       "+50 key p\n");
    ASSERT_EQ(r.status, 0) << r.err;
    int n = present_at(ref, 1700);
    for (int i = 0; i < 3; i++) {
        std::string shot = scratch_dir() + "/pause/" + std::string(1, char('a' + i)) + ".png";
        EXPECT_EQ(difference(read_png(shot), read_png(frame_png(ref, n + i)), 0).first, 0.0)
            << shot << " against present " << n + i;
    }
    EXPECT_EQ(lines(scratch_dir() + "/pause/trace.jsonl"), ref.trace) << "a pause leaves the run as it was";
}

TEST_F(Window, F8SavesTheFrameAsIndexedPngWithoutOverwriting)
{
    Reference ref = headless(scratch_dir() + "/f8_ref", {"--shutdown-at", "1900"});
    Outcome r = window("f8", {"--scale", "2", "--from", "1700", "--to", "1900"}, "@1800 key f8\n+0 key f8\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> saved;
    for (const auto &e : fs::directory_iterator(scratch_dir() + "/f8"))
        if (e.path().extension() == ".png")
            saved.push_back(e.path().filename());
    // The first name, then the same with -2.
    std::sort(saved.begin(), saved.end(), [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
    ASSERT_EQ(saved.size(), 2u) << r.out;
    EXPECT_EQ(saved[0].substr(0, 9), "frame-at-");
    EXPECT_EQ(saved[1], saved[0].substr(0, saved[0].size() - 4) + "-2.png");
    for (const std::string &s : saved) {
        std::vector<uint8_t> png = test_files::read_bytes(scratch_dir() + "/f8/" + s);
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(png[25], 3) << s << ": colour type 3, a palette";
        Rgb img = read_png(scratch_dir() + "/f8/" + s);
        EXPECT_EQ(img.w, 720) << "the visible window, whatever the scale";
        EXPECT_EQ(difference(img, read_png(frame_png(ref, present_at(ref, 1800))), 0).first, 0.0) << s;
    }
}

TEST_F(Window, WithoutASoundDeviceItPlaysSilentAndSaysSoOnce)
{
    Outcome r = window("silent", {"--scale", "1", "--from", "1700", "--to", "1800"}, "",
                       {"SDL_AUDIODRIVER=no_such_driver"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.err.find("no sound device");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no sound device", at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("playing silent"), std::string::npos) << r.err;
}

TEST(WindowNoDisplay, PointsAtHeadlessAndRecord)
{
    Outcome r = kvhost({"run"}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--headless"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--record"), std::string::npos) << r.err;
}

} // namespace

// A window run that ends before --from has shown nothing: it says so and
// fails, as a recording that never reached --from does, and writes no
// trace.
TEST_F(Window, ARunEndingBeforeFromSaysSoAndFails)
{
    Outcome r = window("from_past_end", {"--scale", "1", "--from", "5000", "--shutdown-at", "2000"}, "");
    EXPECT_EQ(r.status, 1) << r.err;
    // The run layer's words, the same for the recording and the page.
    EXPECT_NE(r.err.find("kvhost run: --from 5000 is past the run's end: 'Debug/Kovrak VLM18 demo' returned "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" ms after its selection, so nothing was shown"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(scratch_dir() + "/from_past_end/trace.jsonl"));
}
