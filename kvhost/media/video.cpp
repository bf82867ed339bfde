// video.cpp - the video pipe to the ffmpeg command (see video.h).
//
// Both pipes are non-blocking on our side and served by one poll loop, so
// a full picture pipe never stops sound that ffmpeg is waiting for. Writes
// to a pipe whose reader is gone must fail with EPIPE rather than end
// kvhost, so SIGPIPE is ignored from the first video_open on. The child is
// killed with its parent (PR_SET_PDEATHSIG), so a kvhost stopped by a
// signal leaves no encoder behind.
#include "media/video.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/palette.h"

// From this many cores on, the superfast preset: it takes about a third
// more CPU time than ultrafast, which twice two cores can spare.
constexpr int VIDEO_MANY_CORES = 4;

const char *const VIDEO_INSTALL_LINE = "sudo apt-get install -y --no-install-recommends ffmpeg";

std::string video_find_ffmpeg()
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    for (;;) {
        size_t colon = dirs.find(':', at);
        std::string d = dirs.substr(at, colon == std::string::npos ? colon : colon - at);
        std::string p = (d.empty() ? "." : d) + "/ffmpeg";
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0)
            return p;
        if (colon == std::string::npos)
            return "";
        at = colon + 1;
    }
}

bool video_parse_encoder(const std::string &text, VideoEncoder *enc, std::string *err)
{
    static const char *const presets[] = {"ultrafast", "superfast", "veryfast", "faster",  "fast",
                                          "medium",    "slow",      "slower",   "veryslow"};
    size_t c1 = text.find(','), c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
    VideoEncoder e;
    e.preset = text.substr(0, c1);
    std::string crf = c1 == std::string::npos ? "" : text.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
    e.x264 = c2 == std::string::npos ? "" : text.substr(c2 + 1);
    bool known = false;
    for (const char *p : presets)
        known |= e.preset == p;
    char *end = nullptr;
    long q = std::strtol(crf.c_str(), &end, 10);
    bool crf_ok = !crf.empty() && *end == 0 && q >= 0 && q <= 51;
    bool x264_ok = true;
    for (char ch : e.x264)
        x264_ok &= std::isalnum((unsigned char)ch) || std::strchr("=:._-", ch) != nullptr;
    if (!known || !crf_ok || !x264_ok) {
        *err = "'" + text + "' is not PRESET,CRF[,X264OPTIONS] (like ultrafast,23,ref=4:scenecut=0)";
        return false;
    }
    e.crf = int(q);
    *enc = e;
    return true;
}

static void video_fail(VideoPipe *v, const std::string &why)
{
    if (!v->failed) {
        v->failed = true;
        v->err = v->params.path + ": " + why;
    }
}

// The last lines ffmpeg wrote, to say why it stopped (the log's end only,
// however long it grew).
static std::string log_tail(const std::string &log)
{
    FILE *f = std::fopen(log.c_str(), "rb");
    if (!f)
        return "";
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long size = std::ftell(f);
        std::fseek(f, size > 600 ? size - 600 : 0, SEEK_SET);
    }
    std::string text;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Chosen on the whole demo with bench/record_quality.sh, against the
// superfast preset at crf 20 used before (94 MB, 41.4 dB PSNR, 0.9754 SSIM):
// - Four reference frames and no scene-cut key frames: from 21 to 36 s the
//   farm picture flips between positive and negative every few frames, and
//   each flip was a new key frame; with four references a flip is coded
//   against the picture two frames back. At crf 18: 66 MB, 42.1 dB, 0.9776.
// - On few cores the encoder is the limit: ultrafast, with arithmetic
//   coding (which ultrafast leaves out; 36 % smaller for the same picture,
//   for about 15 % more time on two cores) at crf 22: 77 MB, 42.7 dB,
//   0.9757, in three quarters of the CPU time (crf 23 would fall below the
//   SSIM).
//   Even x264's fastest settings at this size stay below ten times real
//   time on two cores; only a quarter of the pixels would reach it, and
//   they lose the flames' colours or most players (see the README).
VideoEncoder video_encoder_for(int cores)
{
    VideoEncoder e;
    if (cores >= VIDEO_MANY_CORES) {
        e.preset = "superfast";
        e.crf = 18;
        e.x264 = "ref=4:scenecut=0";
    } else {
        e.preset = "ultrafast";
        e.crf = 22;
        e.x264 = "ref=4:cabac=1";
    }
    return e;
}

int video_usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

bool video_open(VideoPipe *v, const FilmParams &params, std::string *err)
{
    *v = VideoPipe();
    v->params = params;
    int ow = params.w * params.scale, oh = params.h * params.scale;
    if (params.w <= 0 || params.h <= 0 || params.scale <= 0 || (!params.exact && (ow % 2 || oh % 2))) {
        *err = params.path + ": a " + (params.exact ? "" : "yuv420p ") + "picture cannot be " + std::to_string(ow) +
               " x " + std::to_string(oh);
        return false;
    }
    std::string ffmpeg = video_find_ffmpeg();
    if (ffmpeg.empty()) {
        *err = params.path + ": the ffmpeg command is not installed; install it with: " + VIDEO_INSTALL_LINE;
        return false;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int logfd = open(params.log.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (logfd < 0) {
        *err = params.path + ": cannot open the log file for ffmpeg '" + params.log + "': " + std::strerror(errno);
        return false;
    }
    v->log = params.log;
    // Whatever the user's file is called, ffmpeg gets a plain file: an
    // absolute path cannot start with '-', and "file:" leaves no colon
    // in it to be read as a protocol.
    std::string target = params.path;
    if (target.empty() || target[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) {
            *err = params.path + ": cannot name the current folder for ffmpeg: " + std::strerror(errno);
            close(logfd);
            return false;
        }
        target = std::string(cwd) + "/" + target;
    }
    target = "file:" + target;
    int vp[2], ap[2];
    if (pipe2(vp, O_CLOEXEC) != 0 || pipe2(ap, O_CLOEXEC) != 0) {
        *err = params.path + ": cannot make the pipes to ffmpeg: " + std::strerror(errno);
        close(logfd);
        return false;
    }
    // Larger pipes mean fewer wake-ups per frame; the kernel may refuse.
    fcntl(vp[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(ap[1], F_SETPIPE_SZ, 1 << 18);

    // yuv444p10le: three planes of 16-bit samples; yuv420p: a plane of Y
    // and two of a quarter its size.
    if (params.exact)
        v->yuv16.resize(size_t(ow) * oh * 3);
    else
        v->yuv.resize(size_t(ow) * oh * 3 / 2);
    v->col.resize(size_t(ow));
    for (int x = 0; x < ow; x++)
        v->col[size_t(x)] = x / params.scale;
    std::string size = std::to_string(ow) + "x" + std::to_string(oh);
    std::string fps = std::to_string(params.fps), rate = std::to_string(params.rate);
    const char *pix = params.exact ? "yuv444p10le" : "yuv420p";

    std::vector<std::string> args = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                     // Both inputs are fully described here: ffmpeg must not read ahead
                                     // to learn them, or it would wait for sound not yet made.
                                     "-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", pix,
                                     "-video_size", size, "-framerate", fps, "-i", "pipe:3", "-probesize", "32",
                                     "-analyzeduration", "0", "-f", "s16le", "-ar", rate, "-ac", "1", "-i", "pipe:4",
                                     "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-pix_fmt", pix};
    std::vector<std::string> enc;
    if (params.exact)
        // Quantiser 0 is lossless. Measured on 40 s of the demo: ultrafast
        // makes 40 MB in 7 CPU s, superfast (arithmetic coding) 26 MB in 15,
        // veryfast and faster save 2 % more for 20 and 50 % more time.
        enc = {"-qp", "0", "-preset", "superfast"};
    else
        enc = {"-preset", params.enc.preset, "-crf", std::to_string(params.enc.crf)};
    if (!params.exact && !params.enc.x264.empty())
        enc.insert(enc.end(), {"-x264-params", params.enc.x264});
    const std::vector<std::string> tail = {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                           "-color_range", "tv",
                                           // The default AAC coder's search takes 20 s of one core for the
                                           // demo's square waves, in ffmpeg's main thread, which then feeds
                                           // the picture encoder late; the fast coder takes 3 s.
                                           "-c:a", "aac", "-aac_coder", "fast", "-b:a", "128k",
                                           // The index first, so a browser can start playing before the end.
                                           "-movflags", "+faststart", "-f", "mp4", target};
    args.insert(args.end(), enc.begin(), enc.end());
    args.insert(args.end(), tail.begin(), tail.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDWR);
        // Out of the way of 3 and 4 first, then into place (dup2 clears CLOEXEC).
        int vin = fcntl(vp[0], F_DUPFD, 10), ain = fcntl(ap[0], F_DUPFD, 10);
        if (devnull < 0 || vin < 0 || ain < 0 || dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 || dup2(logfd, 2) < 0 ||
            dup2(vin, 3) < 0 || dup2(ain, 4) < 0)
            _exit(127);
        execv(ffmpeg.c_str(), argv.data());
        _exit(127);
    }
    close(vp[0]);
    close(ap[0]);
    close(logfd);
    if (pid < 0) {
        *err = params.path + ": cannot start ffmpeg: " + std::strerror(errno);
        close(vp[1]);
        close(ap[1]);
        return false;
    }
    v->pid = pid;
    v->vfd = vp[1];
    v->afd = ap[1];
    fcntl(v->vfd, F_SETFL, O_NONBLOCK);
    fcntl(v->afd, F_SETFL, O_NONBLOCK);
    return true;
}

// ---- ffmpeg's health --------------------------------------------------------

// How long ffmpeg may take nothing while using no CPU time before it is
// taken to have stopped; a slow encoder works meanwhile, a stopped one
// sleeps. At the end it may write out the file, so it gets longer there.
constexpr int VIDEO_STILL_MS = 1000, VIDEO_END_STILL_MS = 10000;

static int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// One thread's /proc stat: its state letter and CPU time in clock ticks;
// false when it cannot be read.
static bool stat_read(const char *path, char *state, long long *ticks)
{
    char buf[1024];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    // Fields after the command's name, which is in parentheses and may hold anything.
    const char *p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (!p || std::sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", state, &ut, &st) != 3)
        return false;
    *ticks = (long long)(ut + st);
    return true;
}

// The CPU time ffmpeg has used, all its threads, in clock ticks, and
// whether every thread is asleep (state S: waiting on something, not for a
// CPU or a disk); -1 when it cannot be read.
static long long child_cpu(int pid, bool *asleep)
{
    char path[96];
    char state = 0;
    long long ticks = 0;
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    if (!stat_read(path, &state, &ticks))
        return -1;
    *asleep = true;
    std::snprintf(path, sizeof path, "/proc/%d/task", pid);
    if (DIR *d = opendir(path)) {
        while (struct dirent *e = readdir(d)) {
            char ts = 0;
            long long tt = 0;
            if (e->d_name[0] == '.')
                continue;
            std::snprintf(path, sizeof path, "/proc/%d/task/%.20s/stat", pid, e->d_name);
            if (stat_read(path, &ts, &tt) && ts != 'S')
                *asleep = false;
        }
        closedir(d);
    } else if (state != 'S') {
        *asleep = false;
    }
    return ticks;
}

// What ffmpeg last said; on a full disk its log, which lies beside the
// file, may hold nothing, so the disk is asked.
static std::string child_said(VideoPipe *v)
{
    std::string tail = log_tail(v->log);
    if (tail.empty()) {
        std::string dir = v->params.path.substr(0, v->params.path.find_last_of('/') + 1);
        struct statvfs fs;
        if (statvfs(dir.empty() ? "." : dir.c_str(), &fs) == 0 && fs.f_bavail == 0)
            tail = std::strerror(ENOSPC);
    }
    return tail;
}

// Why ffmpeg ended, from its wait status and its own last lines.
static std::string end_reason(VideoPipe *v, int st)
{
    std::string tail = child_said(v);
    std::string how = !WIFEXITED(st)           ? "was stopped by signal " + std::to_string(WTERMSIG(st))
                      : WEXITSTATUS(st) == 127 ? std::string("could not be started")
                      : WEXITSTATUS(st) == 0   ? std::string("ended before the film did")
                                               : "failed with status " + std::to_string(WEXITSTATUS(st));
    return "ffmpeg " + how + (tail.empty() ? "" : ":\n" + tail);
}

// ffmpeg has exited: reaped, the stream failed with its reason. False
// while it runs.
static bool child_ended(VideoPipe *v)
{
    int st = 0;
    if (v->pid <= 0 || waitpid(v->pid, &st, WNOHANG) != v->pid)
        return false;
    v->pid = -1;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !v->closing)
        video_fail(v, end_reason(v, st));
    return true;
}

// ffmpeg has stopped without exiting: ended, the stream failed with what
// it last said.
static void child_stopped(VideoPipe *v, int still_ms)
{
    kill(v->pid, SIGKILL);
    while (waitpid(v->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    v->pid = -1;
    std::string tail = child_said(v);
    video_fail(v, "ffmpeg took nothing and did no work for " + std::to_string(still_ms / 1000) +
                      " s, so it was stopped" + (tail.empty() ? " (it said nothing)" : "; it said:\n" + tail));
}

// Called while a pipe is full: true when the stream should go on waiting.
// Progress (bytes taken or CPU time used) restarts the count, and so does
// an ffmpeg that is not asleep: one waiting for a CPU on a busy machine, or
// for its disk, is slow, not stopped.
static bool child_alive(VideoPipe *v, int still_ms)
{
    if (child_ended(v))
        return false;
    if (v->pid <= 0)
        return false;
    int64_t t = now_ms();
    bool asleep = false;
    long long cpu = child_cpu(v->pid, &asleep);
    // Without /proc there is no telling a slow ffmpeg from a stopped one:
    // only its exit is noticed then.
    if (cpu < 0)
        return true;
    if (cpu != v->still_cpu || !asleep || v->still_since == 0) {
        v->still_cpu = cpu;
        v->still_since = t;
        return true;
    }
    if (t - v->still_since < still_ms)
        return true;
    child_stopped(v, still_ms);
    return false;
}

// A write failed: ffmpeg closed its end. It is given a second to exit and
// say why.
static void pipe_broke(VideoPipe *v, const char *what, int e)
{
    for (int i = 0; i < 100 && v->pid > 0; i++) {
        if (child_ended(v))
            break;
        usleep(10000);
    }
    if (v->pid > 0)
        child_stopped(v, VIDEO_STILL_MS);
    video_fail(v, std::string("ffmpeg stopped taking ") + what + ": " + std::strerror(e));
}

// Writes what fits of the sound queue without waiting. False on a failure.
static bool sound_some(VideoPipe *v)
{
    while (v->aq_at < v->aq.size()) {
        ssize_t n = write(v->afd, v->aq.data() + v->aq_at, v->aq.size() - v->aq_at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return true;
            pipe_broke(v, "sound", errno);
            return false;
        }
        v->aq_at += (size_t)n;
        v->still_since = 0;
    }
    v->aq.clear();
    v->aq_at = 0;
    return true;
}

// Waits up to 100 ms for room in a full pipe, serving the sound queue
// meanwhile. False when the stream has failed.
static bool wait_room(VideoPipe *v, int fd, int still_ms)
{
    bool sound_waits = fd != v->afd && v->aq_at < v->aq.size();
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {v->afd, POLLOUT, 0}};
    int r = poll(fds, sound_waits ? 2 : 1, 100);
    if (r < 0 && errno != EINTR) {
        video_fail(v, std::string("poll: ") + std::strerror(errno));
        return false;
    }
    if (r <= 0)
        return child_alive(v, still_ms);
    if (sound_waits && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) && !sound_some(v))
        return false;
    return !v->failed;
}

// Writes n bytes of picture, serving the sound queue while it waits.
static void picture_all(VideoPipe *v, const uint8_t *p, size_t n)
{
    while (n > 0 && !v->failed) {
        ssize_t k = write(v->vfd, p, n);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
            v->still_since = 0;
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EINTR) {
            pipe_broke(v, "pictures", errno);
            return;
        }
        if (!wait_room(v, v->vfd, VIDEO_STILL_MS))
            return;
    }
}

// Each palette entry in BT.709 limited range: Y in 16..235, U and V in
// 16..240, and U and V times 4, for averages of four.
struct Yuv709 {
    uint8_t y[256], u[256], v[256];
    uint16_t y2[256];   // y twice
    int u4[256], v4[256];
    Yuv709()
    {
        for (int i = 0; i < 256; i++) {
            double r = kv_palette[i].r / 255.0, g = kv_palette[i].g / 255.0, b = kv_palette[i].b / 255.0;
            double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            double U = (b - Y) / 1.8556, V = (r - Y) / 1.5748;
            y[i] = uint8_t(std::lround(16 + 219 * Y));
            u4[i] = int(std::lround(4 * (128 + 224 * U)));
            v4[i] = int(std::lround(4 * (128 + 224 * V)));
            y2[i] = uint16_t(y[i] | y[i] << 8);
            u[i] = uint8_t(std::lround(128 + 224 * U));
            v[i] = uint8_t(std::lround(128 + 224 * V));
        }
    }
};

// Each palette entry in 10-bit BT.709 limited range (Y in 64..940, U and
// V in 64..960). At ten bits the triple nearest each colour of the host
// palette converts back to exactly that colour in 8-bit RGB; at eight bits
// 125 of its 205 colours would not.
struct Yuv709Exact {
    uint16_t y[256], u[256], v[256];
    Yuv709Exact()
    {
        for (int i = 0; i < 256; i++) {
            double r = kv_palette[i].r / 255.0, g = kv_palette[i].g / 255.0, b = kv_palette[i].b / 255.0;
            double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            y[i] = uint16_t(std::lround(64 + 876 * Y));
            u[i] = uint16_t(std::lround(512 + 896 * (b - Y) / 1.8556));
            v[i] = uint16_t(std::lround(512 + 896 * (r - Y) / 1.5748));
        }
    }
};

// An exact frame: every picture pixel its own Y, U and V.
static void exact_frame(VideoPipe *v, const uint8_t *pixels, int pitch)
{
    static const Yuv709Exact t;
    const int s = v->params.scale, ow = v->params.w * s, oh = v->params.h * s;
    const size_t plane = size_t(ow) * oh;
    uint16_t *Y = v->yuv16.data(), *U = Y + plane, *V = U + plane;
    for (int y = 0; y < oh; y++) {
        const uint8_t *src = pixels + size_t(y / s) * pitch;
        size_t at = size_t(y) * ow;
        for (int x = 0; x < ow; x++) {
            int c = src[v->col[size_t(x)]];
            Y[at + x] = t.y[c];
            U[at + x] = t.u[c];
            V[at + x] = t.v[c];
        }
    }
    picture_all(v, (const uint8_t *)v->yuv16.data(), v->yuv16.size() * 2);
    v->frames++;
}

void video_frame(VideoPipe *v, const uint8_t *pixels, int pitch)
{
    if (v->failed)
        return;
    if (v->params.exact) {
        exact_frame(v, pixels, pitch);
        return;
    }
    static const Yuv709 t;
    const int s = v->params.scale, ow = v->params.w * s, oh = v->params.h * s;
    const int *col = v->col.data();   // the source column of each picture column
    uint8_t *Y = v->yuv.data(), *U = Y + size_t(ow) * oh, *V = U + size_t(ow / 2) * (oh / 2);
    for (int y = 0; y < oh; y++) {
        const uint8_t *src = pixels + size_t(y / s) * pitch;
        uint8_t *row = Y + size_t(y) * ow;
        if (y % s) {
            // The same source row as the row above.
            std::memcpy(row, row - ow, size_t(ow));
            continue;
        }
        if (s == 2) {
            // The common case, two pixels a store.
            for (int sx = 0; sx < ow / 2; sx++)
                std::memcpy(row + 2 * sx, &t.y2[src[sx]], 2);
            continue;
        }
        for (int x = 0; x < ow; x++)
            row[x] = t.y[src[col[x]]];
    }
    for (int cy = 0; cy < oh / 2; cy++) {
        const uint8_t *r0 = pixels + size_t(2 * cy / s) * pitch, *r1 = pixels + size_t((2 * cy + 1) / s) * pitch;
        uint8_t *u = U + size_t(cy) * (ow / 2), *w = V + size_t(cy) * (ow / 2);
        if (s % 2 == 0) {
            // Each chroma sample lies in one source pixel: its own U and V.
            for (int cx = 0; cx < ow / 2; cx++) {
                int c = r0[col[2 * cx]];
                u[cx] = t.u[c];
                w[cx] = t.v[c];
            }
            continue;
        }
        for (int cx = 0; cx < ow / 2; cx++) {
            int x0 = col[2 * cx], x1 = col[2 * cx + 1];
            int a = r0[x0], b = r0[x1], c = r1[x0], d = r1[x1];
            u[cx] = uint8_t((t.u4[a] + t.u4[b] + t.u4[c] + t.u4[d] + 8) / 16);
            w[cx] = uint8_t((t.v4[a] + t.v4[b] + t.v4[c] + t.v4[d] + 8) / 16);
        }
    }
    picture_all(v, v->yuv.data(), v->yuv.size());
    v->frames++;
}

void video_sound(VideoPipe *v, const int16_t *s, size_t n)
{
    if (v->failed || n == 0)
        return;
    const uint8_t *b = (const uint8_t *)s;
    // s16le: the host's byte order on every machine we build for is little-endian.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sound goes to ffmpeg as s16le");
    v->aq.insert(v->aq.end(), b, b + n * 2);
    v->samples += (int64_t)n;
    sound_some(v);
}

bool video_close(VideoPipe *v, std::string *err)
{
    // Pictures end first; the rest of the sound then goes out, as ffmpeg takes it.
    v->closing = true;
    if (v->vfd >= 0)
        close(v->vfd);
    v->vfd = -1;
    while (v->afd >= 0 && !v->failed && v->aq_at < v->aq.size())
        if (sound_some(v) && v->aq_at < v->aq.size() && !wait_room(v, v->afd, VIDEO_END_STILL_MS))
            break;
    if (v->afd >= 0)
        close(v->afd);
    v->afd = -1;
    // Then ffmpeg finishes the file; it is waited for while it works.
    v->still_since = 0;
    while (v->pid > 0) {
        if (child_ended(v) || !child_alive(v, VIDEO_END_STILL_MS))
            break;
        usleep(20000);
    }
    v->log.clear();
    if (v->failed) {
        *err = v->err;
        return false;
    }
    return true;
}

void video_abort(VideoPipe *v)
{
    if (v->pid > 0) {
        kill(v->pid, SIGKILL);
        while (waitpid(v->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        v->pid = -1;
    }
    if (v->vfd >= 0)
        close(v->vfd);
    if (v->afd >= 0)
        close(v->afd);
    v->vfd = v->afd = -1;
    v->log.clear();
}

// ---- The film sink.

static bool film_open(void *self, const FilmParams &p, std::string *err)
{
    return video_open((VideoPipe *)self, p, err);
}
static void film_frame(void *self, const uint8_t *pixels, int pitch) { video_frame((VideoPipe *)self, pixels, pitch); }
static void film_audio(void *self, const int16_t *s, size_t n) { video_sound((VideoPipe *)self, s, n); }
static bool film_failed(const void *self, std::string *why)
{
    const VideoPipe *v = (const VideoPipe *)self;
    if (v->failed && why)
        *why = v->err;
    return v->failed;
}

// What the H.264 encoder holds, measured at the "superfast" preset (its
// lookahead and reference frames): 0.5 GB at scale 2, 1.5 GB at 4, 5.6 GB
// at 8, about 256 bytes a pixel and 128 MB more.
static uint64_t film_memory(const FilmParams &p)
{
    return (uint64_t(128) << 20) + 256 * uint64_t(p.w * p.scale) * uint64_t(p.h * p.scale);
}
static bool film_finish(void *self, std::string *err) { return video_close((VideoPipe *)self, err); }
static void film_abandon(void *self) { video_abort((VideoPipe *)self); }

static std::string film_describe(const void *self)
{
    const FilmParams &p = ((const VideoPipe *)self)->params;
    if (p.exact)
        return "H.264 4:4:4 lossless and AAC";
    return "H.264 (" + p.enc.preset + ", crf " + std::to_string(p.enc.crf) +
           (p.enc.x264.empty() ? "" : ", " + p.enc.x264) + ") and AAC";
}

FilmSink video_film(VideoPipe *v)
{
    FilmSink s;
    // 4:2:0 keeps every pixel's colour from scale 2 on.
    s.default_scale = 2;
    s.sound = true;
    s.wants_log = true;
    s.self = v;
    s.open = film_open;
    s.frame = film_frame;
    s.audio = film_audio;
    s.failed = film_failed;
    s.finish = film_finish;
    s.abandon = film_abandon;
    s.describe = film_describe;
    s.memory = film_memory;
    return s;
}
