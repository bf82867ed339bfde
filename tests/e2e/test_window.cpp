// test_window.cpp - `kvhost run` in a window, under a virtual X server the
// tests start and stop themselves, with SDL's software renderer and its
// dummy or disk audio driver. Keys come from --script (window.cpp), so
// they go through the same handling as the keyboard. Checked: the window's
// size at the asked scale, its pixels at a time against the headless
// frame of that time, the trace against the headless trace, the sound the
// disk driver wrote against the WAV, Escape, the close button, the
// half-shutter key, P and '.', and F8; the cost overlay (C, --hud) over
// the picture, never in the trace; --watch, with a fixture module project
// of its own (tests/fixtures/watch) edited while the window runs: a good
// build reloaded at the same moment, a failed one shown and the old module
// kept; Backspace back to the start of the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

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
    static Outcome window(const std::string &name, const std::vector<std::string> &args, const std::string &script,
                          const std::vector<std::string> &audio = {"SDL_AUDIODRIVER=dummy"})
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
        EXPECT_NE(r.out.find("window         " + std::to_string(720 * c.scale) + " x " + std::to_string(480 * c.scale) +
                             " (scale " + std::to_string(c.scale) + ")"),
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
    Outcome r =
        window("mute", {"--scale", "1", "--from", "1000", "--to", "2500", "--wav", scratch_dir() + "/mute/run.wav"},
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
        Outcome r =
            window(name, {"--scale", "1", "--from", "1600", "--to", "3000"}, std::string("@1700 ") + how + "\n");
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
    EXPECT_EQ(
        trace,
        headless(scratch_dir() + "/halfshutter_ref", {"--halfshutter-at", "1710", "--shutdown-at", "3000"}).trace);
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
    std::sort(saved.begin(), saved.end(),
              [](const std::string &a, const std::string &b) { return a.size() < b.size(); });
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
    Outcome r =
        window("silent", {"--scale", "1", "--from", "1700", "--to", "1800"}, "", {"SDL_AUDIODRIVER=no_such_driver"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.err.find("no sound device");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no sound device", at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("playing silent"), std::string::npos) << r.err;
}

// ---- the cost overlay -----------------------------------------------------

// A picture's rows [y0, y1).
Rgb rows(const Rgb &img, int y0, int y1)
{
    Rgb out;
    out.w = img.w;
    out.h = y1 - y0;
    out.px.assign(img.px.begin() + size_t(y0) * img.w * 3, img.px.begin() + size_t(y1) * img.w * 3);
    return out;
}


struct HudCase {
    const char *name;
    std::string module;
    int64_t to;        // --to
    int64_t on, off;   // a shot with the overlay on, and one after C turned it off
};

TEST_F(Window, TheCostOverlayLiesOverThePictureAndLeavesTheTraceAlone)
{
    for (const HudCase &c : {HudCase{"hud_native", DEMO_SO_PATH, 1900, 1750, 1800},
                             HudCase{"hud_camera", FIXTURE_DIR "/tiny.mo", -1, 400, 700}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ref_args = {c.module};
        std::vector<std::string> args = {"--hud", "--scale", "1", c.module};
        if (c.to > 0) {
            ref_args.insert(ref_args.end(), {"--shutdown-at", std::to_string(c.to)});
            args.insert(args.end(), {"--from", "1700", "--to", std::to_string(c.to)});
        }
        Reference ref = headless(scratch_dir() + "/" + c.name + "_ref", ref_args);
        Outcome r = window(c.name, args,
                           "@" + std::to_string(c.on) + " shot on.png\n@" + std::to_string(c.on + 10) + " key c\n@" +
                               std::to_string(c.off) + " shot off.png\n");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string dir = scratch_dir() + "/" + c.name;
        Rgb on = read_png(dir + "/on.png"), off = read_png(dir + "/off.png");
        Rgb frame_on = read_png(frame_png(ref, present_at(ref, c.on)));
        // The panel lies along the bottom edge; above it the picture is the module's.
        EXPECT_EQ(difference(rows(on, 0, 300), rows(frame_on, 0, 300), 0).first, 0.0)
            << "the picture above the overlay";
        EXPECT_GT(difference(rows(on, 330, 480), rows(frame_on, 330, 480), 0).first, 0.01)
            << "the overlay is on screen";
        EXPECT_EQ(difference(off, read_png(frame_png(ref, present_at(ref, c.off))), 0).first, 0.0)
            << "C took the overlay off";
        EXPECT_EQ(lines(dir + "/trace.jsonl"), ref.trace) << "the overlay never reaches the run";
    }
}

// ---- --watch --------------------------------------------------------------

// The fixture project, configured and built once: its source folder,
// build folder and module.
struct WatchProject {
    std::string src, build, module;
};

// `kind` "so" for the native module, "mo" for the camera build.
WatchProject watch_project(const std::string &name, const std::string &kind = "so")
{
    WatchProject p;
    std::string dir = scratch_dir() + "/" + name + "_project";
    p.src = dir + "/src";
    p.build = dir + "/build";
    p.module = p.build + "/watchy." + kind;
    fs::remove_all(dir);
    fs::create_directories(p.src);
    for (const char *f : {"CMakeLists.txt", "watchy.cpp"})
        fs::copy_file(std::string(SOURCE_DIR) + "/tests/fixtures/watch/" + f, p.src + "/" + f);
    using test_files::shell_quote;
    test_files::Command c = test_files::run("cmake -S " + shell_quote(p.src) + " -B " + shell_quote(p.build) +
                                            " -G Ninja -DHOST_DIR=" + shell_quote(std::string(SOURCE_DIR) + "/host") +
                                            (kind == "mo" ? " -DARM_CLANG=" + shell_quote(ARM_CLANG_PATH) : "") +
                                            " && cmake --build " + shell_quote(p.build));
    EXPECT_EQ(c.status, 0) << c.output;
    return p;
}

// The fixture's source with `shade` set to `value` (a C expression, or
// not: the tests break the build with it).
void set_shade(const WatchProject &p, const std::string &value)
{
    std::string text = test_files::read_text(std::string(SOURCE_DIR) + "/tests/fixtures/watch/watchy.cpp");
    const std::string line = "static const int shade = 1;";
    size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, line.size(), "static const int shade = " + value + ";");
    // As an editor saves: a new file moved over the old one.
    std::string temp = p.src + "/.watchy.cpp.new";
    test_files::write_bytes(temp, text.data(), text.size());
    fs::rename(temp, p.src + "/watchy.cpp");
}

bool wait_for_file(const std::string &path, pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (fs::exists(path))
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The window run with --watch in the background, so the test can edit the
// fixture while it plays; `steps` run in turn, each after the file it
// names has appeared.
struct WatchStep {
    std::string wait_for;   // a file in the run's folder, or "stdout:TEXT"
    std::string shade;      // then the source gets this value
};

bool wait_for_text(const std::string &path, const std::string &text, pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (test_files::read_text(path).find(text) != std::string::npos)
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Outcome watch_window(const std::string &name, const WatchProject &p, const std::string &script,
                     const std::vector<WatchStep> &steps, const std::string &display,
                     const std::vector<std::string> &extra = {})
{
    std::string dir = scratch_dir() + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/script.txt") << script;
    std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr) || chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::vector<std::string> args = {
            KVHOST_PATH,          "run",      "--watch",          "--scale", "1", "--from", "1600", "--trace",
            dir + "/trace.jsonl", "--script", dir + "/script.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(p.module);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(KVHOST_PATH, argv.data());
        _exit(127);
    }
    for (const WatchStep &s : steps) {
        bool text = s.wait_for.rfind("stdout:", 0) == 0;
        if (!(text ? wait_for_text(out, s.wait_for.substr(7), pid, 60)
                   : wait_for_file(dir + "/" + s.wait_for, pid, 60))) {
            ADD_FAILURE() << "no " << s.wait_for << " from the window";
            break;
        }
        set_shade(p, s.shade);
    }
    Outcome r;
    int ws = 0;
    for (int i = 0; i < 60 * 20 && r.status < 0; i++) {
        if (waitpid(pid, &ws, WNOHANG) == pid)
            r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (r.status < 0 && kill(pid, SIGKILL) == 0) {
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "the window did not end";
    }
    r.out = test_files::read_text(out);
    r.err = test_files::read_text(err);
    return r;
}

TEST_F(Window, WatchReloadsAGoodBuildAtTheSameMomentAndShowsAFailedOne)
{
    for (const std::string kind : {"so", "mo"}) {
        SCOPED_TRACE("watchy." + kind);
        const std::string name = "watch_reload_" + kind;
        WatchProject p = watch_project(name, kind);
        ASSERT_TRUE(fs::exists(p.module));
        // Paused at 1700: a build that fails, shown over the old module's
        // picture; then one that compiles, whose picture replaces it there.
        Outcome r = watch_window(name, p,
                                 "@1700 key p\n+300 shot before.png\nfailed shot failed.png\nreloaded shot after.png\n"
                                 "+200 key p\n+200 close\n",
                                 {{"before.png", "(2 +"}, {"failed.png", "7"}}, display);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string dir = scratch_dir() + "/" + name;
        EXPECT_NE(r.out.find("kvhost run: reloaded at 00:01.7"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("the build failed; still playing the last good build"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("error:"), std::string::npos) << "the compiler's message: " << r.err;

        // The new module, headless, to the end the window gave its run.
        std::vector<std::string> trace = lines(dir + "/trace.jsonl");
        int64_t end = shutdown_t(trace);
        ASSERT_GT(end, 1700);
        Reference ref = headless(dir + "_ref", {p.module, "--shutdown-at", std::to_string(end)});
        EXPECT_EQ(trace, ref.trace) << "the window's run is the new module's from its start";
        Rgb before = read_png(dir + "/before.png"), failed = read_png(dir + "/failed.png"),
            after = read_png(dir + "/after.png");
        EXPECT_EQ(difference(after, read_png(frame_png(ref, present_at(ref, 1700))), 0).first, 0.0)
            << "the new module's frame of 1700 ms, and no error left over it";
        EXPECT_GT(difference(rows(failed, 0, 100), rows(before, 0, 100), 0).first, 0.01) << "the error box";
        EXPECT_EQ(difference(rows(failed, 300, 480), rows(before, 300, 480), 0).first, 0.0)
            << "under the box, the old module's paused frame";
        EXPECT_GT(difference(before, after, 0).first, 0.0) << "the change shows";
    }
}

TEST_F(Window, WatchKeepsTheOldModuleRunningAfterAFailedBuild)
{
    WatchProject p = watch_project("watch_fail");
    ASSERT_TRUE(fs::exists(p.module));
    Outcome r = watch_window("watch_fail", p, "@1700 shot before.png\nfailed shot failed.png\n+300 close\n",
                             {{"before.png", "undeclared_name"}}, display);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("undeclared_name"), std::string::npos) << "the first error names it: " << r.err;
    std::vector<std::string> trace = lines(scratch_dir() + "/watch_fail/trace.jsonl");
    int64_t end = shutdown_t(trace);
    ASSERT_GT(end, 1700);
    // The module that ran to the end is the one built before the change:
    // a fresh build of the original source.
    WatchProject old = watch_project("watch_fail_old");
    EXPECT_EQ(trace,
              headless(scratch_dir() + "/watch_fail_ref", {old.module, "--shutdown-at", std::to_string(end)}).trace);
}

TEST_F(Window, WatchKeepsTheWindowWhenTheRunEndsAndReloadsThere)
{
    WatchProject p = watch_project("watch_end");
    ASSERT_TRUE(fs::exists(p.module));
    // --to ends the run at 1800; the window waits, and a saved change then
    // brings the new module from the start of its last scene (its only one).
    Outcome r =
        watch_window("watch_end", p, "reloaded shot after.png\n+100 close\n",
                     {{"stdout:the run has ended; waiting for a saved change", "5"}}, display, {"--to", "1800"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string dir = scratch_dir() + "/watch_end";
    EXPECT_NE(r.out.find("reloaded at 00:00.000"), std::string::npos) << r.out;
    std::vector<std::string> trace = lines(dir + "/trace.jsonl");
    int64_t end = shutdown_t(trace);
    ASSERT_GE(end, 0);
    Reference ref = headless(dir + "_ref", {p.module, "--shutdown-at", std::to_string(end)});
    EXPECT_EQ(trace, ref.trace);
    EXPECT_EQ(difference(read_png(dir + "/after.png"), read_png(frame_png(ref, 1)), 0).first, 0.0)
        << "the new module's first frame";
}

TEST_F(Window, WatchKeepsTheWindowWhenACameraModuleFaultsUntilTheMend)
{
    WatchProject p = watch_project("watch_fault", "mo");
    ASSERT_TRUE(fs::exists(p.module));
    // The first change makes every use of `shade` in the frame loop read
    // address 4, on the page the emulator never maps; the second mends it.
    const std::string faulting = "1;\n#define shade (*(volatile int *)4)\nstatic const int unused_shade = 0";
    Outcome r = watch_window("watch_fault", p,
                             "@1700 shot before.png\nfailed shot faulted.png\nreloaded shot mended.png\n+100 close\n",
                             {{"before.png", faulting}, {"faulted.png", "4"}}, display);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string dir = scratch_dir() + "/watch_fault";
    EXPECT_NE(r.err.find("kvhost run: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("0x00000004"), std::string::npos) << "the fault names the address: " << r.err;
    std::vector<std::string> trace = lines(dir + "/trace.jsonl");
    int64_t end = shutdown_t(trace);
    ASSERT_GE(end, 0);
    Reference ref = headless(dir + "_ref", {p.module, "--shutdown-at", std::to_string(end)});
    EXPECT_EQ(trace, ref.trace) << "the mended module's run";
    // It went where the faulting one was going, not back to the start.
    size_t at = r.out.rfind("reloaded at 00:0");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(at, 24), "reloaded at 00:00.000") << r.out;
    EXPECT_GT(
        difference(rows(read_png(dir + "/faulted.png"), 0, 60), rows(read_png(dir + "/before.png"), 0, 60), 0).first,
        0.01)
        << "the fault in a box over the last picture";
}

TEST_F(Window, BackspaceGoesBackToTheStartOfTheScene)
{
    // The silo pictures follow the intro at 21 s (20 s after the settling second).
    Outcome r = window("scene_back", {"--scale", "1", "--from", "21500", "--to", "23000"},
                       "@21600 key backspace\nreloaded shot back.png\n");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = r.out.find("back to the start of 'silo' at ");
    ASSERT_NE(at, std::string::npos) << r.out;
    int64_t ms = 0;
    std::string when = r.out.substr(at + std::strlen("back to the start of 'silo' at "), 9);
    ASSERT_EQ(when.size(), 9u);
    ms = std::stoll(when.substr(0, 2)) * 60000 + std::stoll(when.substr(3, 2)) * 1000 + std::stoll(when.substr(6, 3));
    EXPECT_GE(ms, 20900);
    EXPECT_LE(ms, 21100);
    Reference ref = headless(scratch_dir() + "/scene_back_ref", {"--shutdown-at", "23000"});
    EXPECT_EQ(
        difference(read_png(scratch_dir() + "/scene_back/back.png"), read_png(frame_png(ref, present_at(ref, ms))), 0)
            .first,
        0.0);
    EXPECT_EQ(lines(scratch_dir() + "/scene_back/trace.jsonl"), ref.trace);
}

struct WatchRefusal {
    const char *name;
    std::vector<std::string> args;
    const char *says;
};

TEST(WindowWatch, RefusesWhatItCannotRebuild)
{
    // A module that no CMake build makes: a copy in a folder of its own
    // outside every build folder.
    char templ[] = "/tmp/kvhost-watch-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string lone = std::string(templ) + "/tiny.so";
    fs::copy_file(FIXTURE_DIR "/tiny.so", lone);
    const WatchRefusal cases[] = {
        {"no build", {"--watch", lone}, "no build folder holds"},
        {"no folder", {"--watch", "/nonexistent/src", DEMO_SO_PATH}, "--watch: '/nonexistent/src' is not a folder"},
    };
    for (const WatchRefusal &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A display named but never opened: the watch is checked first.
        Outcome r = kvhost(args, {"DISPLAY=:9999", "WAYLAND_DISPLAY"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    fs::remove_all(templ);
}

TEST(WindowNoDisplay, PointsAtHeadlessAndRecord)
{
    Outcome r = kvhost({"run"}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--headless"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--record"), std::string::npos) << r.err;
}

}   // namespace

// A window run that ends before --from has shown nothing: it says so and
// fails, as a recording that never reached --from does, and writes no
// trace.
TEST_F(Window, ARunEndingBeforeFromSaysSoAndFails)
{
    Outcome r = window("from_past_end", {"--scale", "1", "--from", "5000", "--shutdown-at", "2000"}, "");
    EXPECT_EQ(r.status, 1) << r.err;
    // The run layer's words, the same for the recording and the page.
    EXPECT_NE(r.err.find("kvhost run: --from 5000 is past the run's end: 'Debug/Kovrak VLM18 demo' returned "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" ms after its selection, so nothing was shown"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(scratch_dir() + "/from_past_end/trace.jsonl"));
}
