// test_record.cpp - `kvhost run --record`: a short MP4 of the demo read
// back with ffprobe and ffmpeg (streams, rate, size, length, the pitch of
// its notes, a frame against the headless frame of that time, every frame
// within a stated PSNR of the headless ones), the encoder's settings as the
// file states them on two cores and on many, an exact MP4 and a GIF clip
// against the headless frames byte for byte, a missing ffmpeg, and the
// trace of a recorded run against the headless one.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "edge_helpers.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace edge_test;

namespace {

using test_files::scratch_dir;

// The span filmed, in ms after the selection: past the demo's first second
// of stillness, over a dozen notes.
constexpr int64_t FROM = 1500, TO = 4500;

// One recording and its headless reference, shared by the cases below.
class RecordMp4 : public ::testing::Test {
protected:
    static Reference *ref;
    static std::string film_dir, mp4, trace;   // film_dir: the suite's own scratch folder
    static Outcome rec;

    static void SetUpTestSuite()
    {
        if (!test_files::have_tool("ffmpeg") || !test_files::have_tool("ffprobe"))
            return;
        film_dir = scratch_dir();
        ref = new Reference(headless(film_dir + "/headless", {"--shutdown-at", std::to_string(TO)}));
        mp4 = film_dir + "/demo.mp4";
        trace = film_dir + "/rec.jsonl";
        rec = kvhost(
            {"run", "--record", mp4, "--from", std::to_string(FROM), "--to", std::to_string(TO), "--trace", trace});
    }
    static void TearDownTestSuite()
    {
        delete ref;
        ref = nullptr;
        fs::remove_all(film_dir);
    }
    void SetUp() override
    {
        if (!ref)
            GTEST_SKIP() << "ffmpeg and ffprobe are not installed (Debian package ffmpeg)";
        ASSERT_EQ(rec.status, 0) << rec.err;
    }

    // The film's length in ms: from --from to the return of the select action.
    static int64_t run_ms()
    {
        int64_t sel = -1, ret = -1;
        for (const std::string &l : ref->trace) {
            if (is(l, "select"))
                sel = field(l, "t");
            if (is(l, "return"))
                ret = field(l, "t");
        }
        return ret - sel - FROM;
    }
};
Reference *RecordMp4::ref;
std::string RecordMp4::film_dir, RecordMp4::mp4, RecordMp4::trace;
Outcome RecordMp4::rec;

std::map<std::string, std::string> probe(const std::string &file, const std::string &stream)
{
    test_files::Command c = test_files::run("ffprobe -v error -select_streams " + stream +
                                            " -show_entries stream=codec_name,pix_fmt,width,height,r_frame_rate,"
                                            "duration,nb_frames,sample_rate -of default=noprint_wrappers=1 " +
                                            test_files::shell_quote(file));
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < c.output.size()) {
        size_t nl = c.output.find('\n', at);
        std::string l = c.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            out[l.substr(0, eq)] = l.substr(eq + 1);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return out;
}

// Reads a film's frames one at a time as ffmpeg decodes them to RGB: the
// chroma of each 2 x 2 block taken as it is (no smoothing across blocks),
// or `plain`, with ffmpeg's own conversion as it shows a film.
class FrameReader {
public:
    FrameReader(const std::string &film, int w, int h, bool plain = false) : frame_(size_t(w) * h * 3)
    {
        std::string cmd = "ffmpeg -v error -i " + test_files::shell_quote(film) +
                          (plain ? "" : " -vf scale=flags=neighbor+accurate_rnd+full_chroma_int") +
                          " -f rawvideo -pix_fmt rgb24 -";
        pipe_ = popen(cmd.c_str(), "r");
    }
    ~FrameReader()
    {
        if (pipe_)
            pclose(pipe_);
    }
    // The next frame, or false at the end.
    bool next(Rgb *out, int w, int h)
    {
        if (!pipe_ || std::fread(frame_.data(), 1, frame_.size(), pipe_) != frame_.size())
            return false;
        out->w = w;
        out->h = h;
        out->px = frame_;
        return true;
    }

private:
    FILE *pipe_ = nullptr;
    std::vector<uint8_t> frame_;
};

// The squared differences of two pictures of one size, summed.
double squared_error(const Rgb &a, const Rgb &b)
{
    double sum = 0;
    for (size_t i = 0; i < a.px.size() && i < b.px.size(); i++) {
        double d = double(a.px[i]) - double(b.px[i]);
        sum += d * d;
    }
    return sum;
}

double psnr(double squared, double values) { return 10 * std::log10(255.0 * 255.0 / (squared / values)); }

TEST_F(RecordMp4, Mp4IsH264At30FpsWithAacOfTheRunsLength)
{
    std::map<std::string, std::string> v = probe(mp4, "v:0"), a = probe(mp4, "a:0");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["pix_fmt"], "yuv420p");
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["width"], "1440") << "720 x 480 at the default --record-scale 2";
    EXPECT_EQ(v["height"], "960");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "48000");
    double ms = run_ms();
    EXPECT_NEAR(std::stod(v["duration"]) * 1000, ms, 1000.0 / 30) << "video";
    EXPECT_NEAR(std::stod(a["duration"]) * 1000, ms, 1000.0 / 30) << "sound";
    // Frame k shows k/30 s after --from: every frame time before the end.
    EXPECT_EQ(std::stoll(v["nb_frames"]), (run_ms() * 30 + 999) / 1000);
    EXPECT_EQ(rec.err.find("recording ["), std::string::npos) << "no progress bar when stderr is a file";
}

// The goertzel power of frequency f over s[0, n).
double power_at(const std::vector<int16_t> &s, size_t start, size_t n, double f)
{
    double w = 2 * M_PI * f / 48000, c = 2 * std::cos(w), p1 = 0, p2 = 0;
    for (size_t i = start; i < start + n && i < s.size(); i++) {
        double p = s[i] + c * p1 - p2;
        p2 = p1;
        p1 = p;
    }
    return p1 * p1 + p2 * p2 - c * p1 * p2;
}

TEST_F(RecordMp4, NotesSoundAtTheirPitchAndTime)
{
    std::string pcm = film_dir + "/sound.s16";
    test_files::Command c = test_files::run("ffmpeg -v error -y -i " + test_files::shell_quote(mp4) +
                                            " -vn -f s16le -ac 1 -ar 48000 " + test_files::shell_quote(pcm));
    ASSERT_EQ(c.status, 0) << c.output;
    std::vector<uint8_t> bytes = test_files::read_bytes(pcm);
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);

    // Each note the module played in the film, heard for as long as it lasted.
    struct Note {
        int64_t t, ms;
        int hz;
    };
    std::vector<Note> notes;
    for (const std::string &l : ref->trace)
        if (is(l, "beep")) {
            if (!notes.empty() && notes.back().t + notes.back().ms > field(l, "t"))
                notes.back().ms = field(l, "t") - notes.back().t;
            notes.push_back({field(l, "t"), field(l, "ms"), int(field(l, "hz"))});
        }
    int checked = 0;
    std::map<int, bool> pitches;
    for (const Note &n : notes) {
        if (n.t < FROM || n.t + n.ms > TO - 100 || n.ms < 90 || n.hz <= 0)
            continue;
        // The note but its first and last 10 ms.
        size_t start = size_t((n.t - FROM + 10) * 48), len = size_t((n.ms - 20) * 48);
        double best_f = 0, best_p = -1;
        for (double f = n.hz * 0.7; f <= n.hz * 1.4; f += 0.25) {
            double p = power_at(s, start, len, f);
            if (p > best_p) {
                best_p = p;
                best_f = f;
            }
        }
        // The notes of the bass line lie 8 Hz apart and more.
        EXPECT_NEAR(best_f, n.hz, 2.0) << "the note at " << n.t << " ms";
        checked++;
        pitches[n.hz] = true;
    }
    EXPECT_GE(checked, 8);
    EXPECT_GE(pitches.size(), 3u) << "a few different notes";
}

TEST_F(RecordMp4, FrameAtAKnownTimeIsTheHeadlessFrame)
{
    // Frame 45 shows 1.5 s after --from; the starfield moves every frame,
    // so a neighbour of the right frame is told apart from it.
    const int k = 45;
    const int64_t t = FROM + k * 1000 / 30;
    std::string raw = film_dir + "/frame.rgb";
    test_files::Command c = test_files::run(
        "ffmpeg -v error -y -i " + test_files::shell_quote(mp4) + " -vf 'select=eq(n\\," + std::to_string(k) +
        ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 " + test_files::shell_quote(raw));
    ASSERT_EQ(c.status, 0) << c.output;
    Rgb got;
    got.w = 1440;
    got.h = 960;
    got.px = test_files::read_bytes(raw);
    int n = present_at(*ref, t);
    ASSERT_GT(n, 1);
    Rgb want = enlarge(read_png(frame_png(*ref, n)), 2);
    auto [mean, far] = difference(got, want, 48);
    // 4:2:0 at scale 2 keeps every pixel's colour; what is left is the
    // encoder's loss, small on average and large only at a few edges.
    EXPECT_LT(mean, 3.0) << "frame " << k << " against present " << n;
    EXPECT_LT(far, 0.01);
    for (int other : {n - 1, n + 1}) {
        auto [mean_other, far_other] = difference(got, enlarge(read_png(frame_png(*ref, other)), 2), 48);
        EXPECT_GT(mean_other + far_other * 255, mean + far * 255) << "present " << other << " fits as well";
    }
}

// The default settings lose detail, but little: over the film and at its
// worst frame. The clip is the starfield, black but for single-pixel stars
// and the title lines: measured 55 to 58 dB over the film, 54 at its worst
// frame, on many cores and on two (the whole demo with its dithered
// pictures is near 42 dB, by bench/record_quality.sh).
constexpr double FILM_PSNR_DB = 52, FRAME_PSNR_DB = 50;

TEST_F(RecordMp4, FramesStayWithinAStatedPsnrOfTheHeadlessFrames)
{
    FrameReader film(mp4, 1440, 960);
    Rgb got;
    double total = 0, worst = 1e9;
    int64_t k = 0, worst_k = -1;
    for (; film.next(&got, 1440, 960); k++) {
        int n = present_at(*ref, FROM + k * 1000 / 30);
        double sq = squared_error(got, enlarge(read_png(frame_png(*ref, n)), 2));
        total += sq;
        double db = sq == 0 ? 99 : psnr(sq, double(got.px.size()));
        if (db < worst) {
            worst = db;
            worst_k = k;
        }
    }
    ASSERT_EQ(k, (run_ms() * 30 + 999) / 1000) << "every frame read";
    double film_db = psnr(total, double(k) * 1440 * 960 * 3);
    EXPECT_GE(film_db, FILM_PSNR_DB);
    EXPECT_GE(worst, FRAME_PSNR_DB) << "frame " << worst_k;
    std::printf("film PSNR %.2f dB, worst frame %" PRId64 " at %.2f dB\n", film_db, worst_k, worst);
}

TEST_F(RecordMp4, TraceIsTheHeadlessTraceOfTheSameEnd) { EXPECT_EQ(lines(trace), ref->trace); }

// What the file says of itself: the H.264 profile, the pixel format, the
// size and the reference frames its sequence header allows.
struct FilmFacts {
    std::string profile, pix_fmt;
    int width = 0, height = 0, refs = -1;
};

FilmFacts film_facts(const std::string &film)
{
    std::map<std::string, std::string> v = probe(film, "v:0");
    test_files::Command p = test_files::run("ffprobe -v error -select_streams v:0 -show_entries stream=profile "
                                            "-of default=noprint_wrappers=1:nokey=1 " +
                                            test_files::shell_quote(film));
    FilmFacts f;
    f.profile = p.output.substr(0, p.output.find('\n'));
    f.pix_fmt = v["pix_fmt"];
    f.width = std::atoi(v["width"].c_str());
    f.height = std::atoi(v["height"].c_str());
    test_files::Command t = test_files::run("ffmpeg -hide_banner -i " + test_files::shell_quote(film) +
                                            " -map 0:v -c copy -bsf:v trace_headers -f null - 2>&1");
    size_t at = t.output.find("max_num_ref_frames");
    size_t eq = at == std::string::npos ? at : t.output.find("= ", at);
    if (eq != std::string::npos)
        f.refs = std::atoi(t.output.c_str() + eq + 2);
    return f;
}

// Runs `body` on the first `n` of the cores this process may use (0: all
// of them), as a machine of that many would; false when there are fewer.
template <class F> bool on_cores(int n, F body)
{
    cpu_set_t all, some;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0)
        return false;
    if (n == 0) {
        body();
        return true;
    }
    if (CPU_COUNT(&all) < n)
        return false;
    CPU_ZERO(&some);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; c++)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            taken++;
        }
    EXPECT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    body();
    sched_setaffinity(0, sizeof all, &all);
    return true;
}

struct SettingsCase {
    const char *name;
    std::vector<std::string> args;
    int cores;       // the cores kvhost may use; 0: all the machine has
    int min_cores;   // and the fewest that stand for a large machine
    FilmFacts want;
};

void PrintTo(const SettingsCase &c, std::ostream *os) { *os << c.name; }

class RecordSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(RecordSettings, FileStatesTheEncodersSettings)
{
    const SettingsCase &c = GetParam();
    if (!test_files::have_tool("ffmpeg") || !test_files::have_tool("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed (Debian package ffmpeg)";
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < c.min_cores)
        GTEST_SKIP() << "the machine has " << CPU_COUNT(&all) << " cores, fewer than the " << c.min_cores
                     << " this case is for";
    std::string dir = scratch_dir() + "/settings-" + c.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string film = dir + "/film.mp4";
    std::vector<std::string> args = {"run", "--record", film, "--from", "1500", "--to", "2500"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r;
    ASSERT_TRUE(on_cores(c.cores, [&] { r = kvhost(args); }));
    ASSERT_EQ(r.status, 0) << r.err;
    FilmFacts got = film_facts(film);
    EXPECT_EQ(got.profile, c.want.profile);
    EXPECT_EQ(got.pix_fmt, c.want.pix_fmt);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
    EXPECT_EQ(got.refs, c.want.refs) << "reference frames";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Films, RecordSettings,
    testing::Values(
        SettingsCase{"TwoCores", {}, 2, 2, {"Main", "yuv420p", 1440, 960, 4}},
        SettingsCase{"ManyCores", {}, 0, 4, {"High", "yuv420p", 1440, 960, 4}},
        SettingsCase{"Exact", {"--record-exact"}, 0, 1, {"High 4:4:4 Predictive", "yuv444p10le", 720, 480, 1}},
        SettingsCase{
            "ExactOnTwoCores", {"--record-exact"}, 2, 2, {"High 4:4:4 Predictive", "yuv444p10le", 720, 480, 1}}),
    [](const testing::TestParamInfo<SettingsCase> &i) { return std::string(i.param.name); });

// Every frame of an exact film, decoded as ffmpeg shows it, is the
// headless frame of its time, byte for byte: the starfield and the title
// lines, whites and star tints on black.
TEST(RecordExact, FramesAreTheHeadlessFramesByteForByte)
{
    if (!test_files::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    std::string dir = scratch_dir() + "/exact";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int64_t from = 1000, to = 2000;
    Reference ref = headless(dir + "/headless", {"--shutdown-at", std::to_string(to)});
    std::string film = dir + "/exact.mp4";
    Outcome r =
        kvhost({"run", "--record", film, "--record-exact", "--from", std::to_string(from), "--to", std::to_string(to)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("720 x 480, H.264 4:4:4 lossless and AAC"), std::string::npos) << r.out;
    FrameReader frames(film, 720, 480, true);
    Rgb got;
    int64_t k = 0;
    for (; frames.next(&got, 720, 480); k++) {
        int n = present_at(ref, from + k * 1000 / 30);
        Rgb want = read_png(frame_png(ref, n));
        ASSERT_EQ(got.px, want.px) << "frame " << k << " is not present " << n;
    }
    int64_t end = 0;
    for (const std::string &l : ref.trace)
        if (is(l, "return"))
            end = field(l, "t");
    EXPECT_EQ(k, ((end - from) * 30 + 999) / 1000) << "every frame time before the run's end";
    fs::remove_all(dir);
}

TEST(RecordGif, ClipHoldsTheHeadlessFramesExactly)
{
    if (!test_files::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg); it reads the GIF back";
    std::string dir = scratch_dir() + "/gif";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int64_t from = 2000, to = 2300;
    Reference ref = headless(dir + "/headless", {"--shutdown-at", std::to_string(to)});
    std::string gif = dir + "/clip.gif";
    Outcome r = kvhost({"run", "--record", gif, "--from", std::to_string(from), "--to", std::to_string(to)});
    ASSERT_EQ(r.status, 0) << r.err;
    // The frames the GIF stores, one each (still frames were merged).
    test_files::Command c =
        test_files::run("ffmpeg -v error -y -i " + test_files::shell_quote(gif) +
                        " -vsync passthrough -f rawvideo -pix_fmt rgb24 " + test_files::shell_quote(dir + "/clip.rgb"));
    ASSERT_EQ(c.status, 0) << c.output;
    std::vector<uint8_t> all = test_files::read_bytes(dir + "/clip.rgb");
    const size_t frame = 720 * 480 * 3;
    size_t stored = all.size() / frame;
    ASSERT_GE(stored, 4u) << "the starfield moves every frame";
    auto stored_frame = [&](size_t k) {
        Rgb got;
        got.w = 720;
        got.h = 480;
        got.px.assign(all.begin() + long(k * frame), all.begin() + long((k + 1) * frame));
        return got;
    };
    // The first and the last are what was on screen at the film's first
    // and last frame times, with the palette's colours exactly; every one
    // between is one of the headless frames, in order.
    int64_t end = 0;
    for (const std::string &l : ref.trace)
        if (is(l, "return"))
            end = field(l, "t");
    int64_t last_k = ((end - from) * 30 + 999) / 1000 - 1;   // the last frame time before the end
    int64_t last_t = from + last_k * 1000 / 30;
    int first = present_at(ref, from), last = present_at(ref, last_t);
    EXPECT_EQ(difference(stored_frame(0), read_png(frame_png(ref, first)), 0).first, 0.0) << "present " << first;
    EXPECT_EQ(difference(stored_frame(stored - 1), read_png(frame_png(ref, last)), 0).first, 0.0) << "present " << last;
    int n = first;
    for (size_t k = 1; k + 1 < stored; k++) {
        Rgb got = stored_frame(k);
        while (n <= last && difference(got, read_png(frame_png(ref, n)), 0).first != 0.0)
            n++;
        EXPECT_LE(n, last) << "stored frame " << k << " is no headless frame after the one before";
    }
}

// Interrupted while ffmpeg is at work, by each signal that ends a run: no
// file, no temporary, no log of ffmpeg's (it lies beside the temporary), no
// encoder left running.
TEST(RecordInterrupted, LeavesNothingBehind)
{
    if (!test_files::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        std::string dir = scratch_dir() + "/interrupted";
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            struct rlimit none = {0, 0};   // no core file from SIGQUIT
            setrlimit(RLIMIT_CORE, &none);
            execl(KVHOST_PATH, KVHOST_PATH, "run", "--record", (dir + "/demo.mp4").c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Until the temporary is there and growing, then stop it.
        bool writing = false, log = false;
        for (int i = 0; i < 200 && !writing; i++) {
            usleep(50000);
            for (const auto &e : fs::directory_iterator(dir)) {
                std::string n = e.path().filename().string();
                writing |= n.rfind("demo.mp4.kvhost-tmp-", 0) == 0 && n.find(".log") == std::string::npos &&
                           fs::file_size(e.path()) > 0;
                log |= n.rfind("demo.mp4.kvhost-tmp-", 0) == 0 && n.find(".log") != std::string::npos;
            }
        }
        EXPECT_TRUE(writing) << "the recording never began";
        EXPECT_TRUE(log) << "ffmpeg's log is not beside the temporary";
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig);
        usleep(200000);
        EXPECT_TRUE(fs::is_empty(dir)) << "a film, its temporary or its log is left";
        // No ffmpeg writing into this folder is still running.
        for (const auto &e : fs::directory_iterator("/proc")) {
            std::string comm = test_files::read_text(e.path().string() + "/comm");
            if (comm == "ffmpeg\n" &&
                test_files::read_text(e.path().string() + "/cmdline").find(dir) != std::string::npos)
                ADD_FAILURE() << "ffmpeg " << e.path().filename() << " still runs";
        }
    }
}

// Refused before the run, with a message, and nothing written.
TEST(RecordRefused, SettingsThatCannotMakeTheFilm)
{
    struct Case {
        const char *file;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {"x.gif", {"--record-exact"}, "a GIF holds every pixel's colour as it is already"},
        {"x.mp4", {"--record-encoder", "ultrafast"}, "'ultrafast' is not PRESET,CRF[,X264OPTIONS]"},
        // x264's options reach ffmpeg as one argument; still only names and numbers
        {"x.mp4", {"--record-encoder", "ultrafast,20,ref=4 -y"}, "is not PRESET,CRF[,X264OPTIONS]"},
    };
    std::string dir = scratch_dir() + "/refused";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::vector<std::string> args = {"run", "--record", dir + "/" + c.file, "--trace", dir + "/t.jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = kvhost(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(dir)) << "something was written";
    }
    fs::remove_all(dir);
}

TEST(RecordMissingFfmpeg, SaysHowToInstallItBeforeTheRun)
{
    std::string dir = scratch_dir() + "/noffmpeg";
    fs::remove_all(dir);
    fs::create_directories(dir + "/empty_path");
    Outcome r =
        kvhost({"run", "--record", dir + "/x.mp4", "--trace", dir + "/t.jsonl"}, {"PATH=" + dir + "/empty_path"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("apt-get install -y --no-install-recommends ffmpeg"), std::string::npos) << r.err;
    // Nothing ran, so nothing was written.
    EXPECT_FALSE(fs::exists(dir + "/t.jsonl"));
    EXPECT_TRUE(fs::is_empty(dir + "/empty_path"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}   // namespace
