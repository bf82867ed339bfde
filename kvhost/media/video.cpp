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
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/palette.h"

// From this many cores on, the superfast preset. It takes about as much CPU
// as the one used before, which reached 7 times real time on two cores and
// 17 on fifteen: twice two cores leave room for ten times real time.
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
    static const char *const presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                          "medium", "slow", "slower", "veryslow"};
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

// The last lines ffmpeg wrote, to say why it stopped.
static std::string log_tail(const std::string &log)
{
    FILE *f = std::fopen(log.c_str(), "rb");
    if (!f)
        return "";
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    size_t keep = text.size() > 600 ? text.size() - 600 : 0;
    return text.substr(keep);
}

// Chosen on the whole demo with bench/record_quality.sh, against the
// superfast preset at crf 20 used before (94 MB, 41.4 dB PSNR, 0.9754 SSIM):
// - Four reference frames and no scene-cut key frames: from 21 to 36 s the
//   farm picture flips between positive and negative every few frames, and
//   each flip was a new key frame; with four references a flip is coded
//   against the picture two frames back. At crf 18: 66 MB, 42.1 dB, 0.9776.
// - On few cores the encoder is the limit: ultrafast, with arithmetic
//   coding (which ultrafast leaves out; 36 % smaller for the same picture,
//   at no CPU time we could measure) at crf 22: 77 MB, 42.7 dB, 0.9755, in
//   three quarters of the CPU time (crf 23 would fall below the SSIM).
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
    char log[] = "/tmp/kvhost-ffmpeg-XXXXXX";
    int logfd = mkstemp(log);
    if (logfd < 0) {
        *err = params.path + ": cannot make a log file for ffmpeg: " + std::strerror(errno);
        return false;
    }
    v->log = log;
    int vp[2], ap[2];
    if (pipe2(vp, O_CLOEXEC) != 0 || pipe2(ap, O_CLOEXEC) != 0) {
        *err = params.path + ": cannot make the pipes to ffmpeg: " + std::strerror(errno);
        close(logfd);
        unlink(log);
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

    std::vector<std::string> args = {
        ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
        // Both inputs are fully described here: ffmpeg must not read ahead
        // to learn them, or it would wait for sound not yet made.
        "-probesize", "32", "-analyzeduration", "0",
        "-f", "rawvideo", "-pix_fmt", pix, "-video_size", size, "-framerate", fps, "-i", "pipe:3",
        "-probesize", "32", "-analyzeduration", "0",
        "-f", "s16le", "-ar", rate, "-ac", "1", "-i", "pipe:4",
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
    const std::vector<std::string> tail = {
        "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
        // The default AAC coder's search takes 20 s of one core for the
        // demo's square waves, in ffmpeg's main thread, which then feeds
        // the picture encoder late; the fast coder takes 3 s.
        "-c:a", "aac", "-aac_coder", "fast", "-b:a", "128k",
        // The index first, so a browser can start playing before the end.
        "-movflags", "+faststart", "-f", "mp4", params.path};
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
        if (devnull < 0 || vin < 0 || ain < 0 || dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 ||
            dup2(logfd, 2) < 0 || dup2(vin, 3) < 0 || dup2(ain, 4) < 0)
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
        unlink(log);
        return false;
    }
    v->pid = pid;
    v->vfd = vp[1];
    v->afd = ap[1];
    fcntl(v->vfd, F_SETFL, O_NONBLOCK);
    fcntl(v->afd, F_SETFL, O_NONBLOCK);
    return true;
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
            video_fail(v, std::string("ffmpeg stopped taking sound: ") + std::strerror(errno));
            return false;
        }
        v->aq_at += (size_t)n;
    }
    v->aq.clear();
    v->aq_at = 0;
    return true;
}

// Writes n bytes of picture, serving the sound queue while it waits.
static void picture_all(VideoPipe *v, const uint8_t *p, size_t n)
{
    while (n > 0 && !v->failed) {
        ssize_t k = write(v->vfd, p, n);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EINTR) {
            video_fail(v, std::string("ffmpeg stopped taking pictures: ") + std::strerror(errno));
            return;
        }
        bool sound_waits = v->aq_at < v->aq.size();
        struct pollfd fds[2] = {{v->vfd, POLLOUT, 0}, {v->afd, POLLOUT, 0}};
        if (poll(fds, sound_waits ? 2 : 1, -1) < 0 && errno != EINTR) {
            video_fail(v, std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (sound_waits && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)))
            sound_some(v);
        if (fds[0].revents & (POLLERR | POLLHUP) && !(fds[0].revents & POLLOUT)) {
            video_fail(v, "ffmpeg stopped taking pictures");
            return;
        }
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

static int wait_child(VideoPipe *v)
{
    int st = 0;
    while (waitpid(v->pid, &st, 0) < 0 && errno == EINTR) {
    }
    v->pid = -1;
    return st;
}

bool video_close(VideoPipe *v, std::string *err)
{
    // Pictures end first; the rest of the sound then goes in one wait.
    if (v->vfd >= 0)
        close(v->vfd);
    v->vfd = -1;
    if (v->afd >= 0 && !v->failed) {
        fcntl(v->afd, F_SETFL, 0);
        sound_some(v);
    }
    if (v->afd >= 0)
        close(v->afd);
    v->afd = -1;
    if (v->pid > 0) {
        int st = wait_child(v);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::string tail = log_tail(v->log);
            std::string how = WIFEXITED(st) ? (WEXITSTATUS(st) == 127 ? "could not be started"
                                                                     : "failed with status " +
                                                                           std::to_string(WEXITSTATUS(st)))
                                            : "was stopped by signal " + std::to_string(WTERMSIG(st));
            video_fail(v, "ffmpeg " + how + (tail.empty() ? "" : ":\n" + tail));
        }
    }
    if (!v->log.empty())
        unlink(v->log.c_str());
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
        wait_child(v);
    }
    if (v->vfd >= 0)
        close(v->vfd);
    if (v->afd >= 0)
        close(v->afd);
    v->vfd = v->afd = -1;
    if (!v->log.empty())
        unlink(v->log.c_str());
    v->log.clear();
}

// ---- The film sink.

static bool film_open(void *self, const FilmParams &p, std::string *err) { return video_open((VideoPipe *)self, p, err); }
static void film_frame(void *self, const uint8_t *pixels, int pitch) { video_frame((VideoPipe *)self, pixels, pitch); }
static void film_audio(void *self, const int16_t *s, size_t n) { video_sound((VideoPipe *)self, s, n); }
static bool film_failed(const void *self) { return ((const VideoPipe *)self)->failed; }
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
    s.self = v;
    s.open = film_open;
    s.frame = film_frame;
    s.audio = film_audio;
    s.failed = film_failed;
    s.finish = film_finish;
    s.abandon = film_abandon;
    s.describe = film_describe;
    return s;
}
