// record.cpp - `kvhost run --record FILE`: the run on the virtual clock,
// as fast as the machine goes, filmed.
//
// A film is 30 frames a second from --from on: frame k is what is on
// screen k/30 s after that, on the virtual clock, so picture and sound
// keep in step however fast or slow the run itself goes. Frames are taken
// in the advance callback, like the contact sheet: while time runs from
// `from` to `to`, the displayed buffer is what shows at every instant in
// [from, to). The sound of that span is final too, because no module
// code runs until time has reached `to`; so before each frame the beeper's
// samples up to the frame's own time go out, and the video pipe (which
// needs the sound no later than the pictures) never waits on the run.
//
// By the file's extension: .mp4 through ffmpeg (media/video.h), pictures
// enlarged --record-scale times with square pixels, because 4:2:0 chroma
// at scale 1 smears the single-pixel dots of the flames, or with
// --record-exact 4:4:4 lossless at the module's own size; .gif through our
// own writer (media/gif.h), palette indices as they are, no sound. Either
// fills the one sink record (media/film.h) the recording writes to.
//
// The file is written under a temporary name (util/outfile.h) and moved
// into place only once the encoder has finished.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/palette.h"
#include "frontends/edges.h"
#include "kelvane.h"
#include "media/gif.h"
#include "media/video.h"
#include "util/outfile.h"
#include "util/text.h"

constexpr int RECORD_FPS = 30;

bool edge_frame_in(int64_t from_ms, int64_t k, int fps, int64_t a, int64_t b)
{
    int64_t t = from_ms * fps + k * 1000;   // the frame's time, times fps
    return t >= a * fps && t < b * fps;
}

namespace {

struct Recorder {
    RecordOptions o;
    FilmParams params;
    FilmSink sink;
    VideoPipe video;   // the writer the sink acts on, one of these
    GifFilm gif;
    OutFile out;
    bool open = false;

    bool selected = false;
    uint64_t sel = 0;         // host elapsed at the selection
    int64_t frames = 0;       // frames written
    int64_t sound_done = 0;   // samples written, from the film's start
    std::vector<int16_t> chunk;

    std::chrono::steady_clock::time_point wall0, shown;
    bool show_progress = false;
    bool progress_drawn = false;
};

int64_t film_start_sample(const Recorder *r) { return beeper_sample_at((int64_t)r->sel + r->o.span.from_ms); }

// The beeper's samples up to `upto` samples after the film's start.
void sound_to(Recorder *r, Host *h, int64_t upto)
{
    if (!r->sink.sound)
        return;
    const int64_t piece = 1 << 15;
    r->chunk.resize(piece);
    int64_t base = film_start_sample(r);
    while (r->sound_done < upto) {
        int64_t n = std::min(piece, upto - r->sound_done);
        beeper_render_range(&h->beeper, base + r->sound_done, base + r->sound_done + n, r->chunk.data());
        r->sink.audio(r->sink.self, r->chunk.data(), (size_t)n);
        r->sound_done += n;
    }
}

void progress(Recorder *r, int64_t done_ms, bool last)
{
    if (!r->show_progress)
        return;
    auto now = std::chrono::steady_clock::now();
    if (!last && now - r->shown < std::chrono::milliseconds(100))
        return;
    r->shown = now;
    double wall = std::chrono::duration<double>(now - r->wall0).count();
    double speed = wall > 0 ? done_ms / 1000.0 / wall : 0;
    char line[160];
    int64_t total = r->o.span.to_ms >= 0 ? r->o.span.to_ms - r->o.span.from_ms : -1;
    if (total > 0) {
        const int width = 30;
        int fill = (int)std::min<int64_t>(width, done_ms * width / total);
        std::string bar(size_t(fill), '#');
        bar.resize(width, '.');
        std::snprintf(line, sizeof line, "\rrecording [%s] %6.1f s of %.1f s, %5.1fx real time", bar.c_str(),
                      done_ms / 1000.0, total / 1000.0, speed);
    } else {
        std::snprintf(line, sizeof line, "\rrecording %6.1f s, %5.1fx real time", done_ms / 1000.0, speed);
    }
    std::fputs(line, stderr);
    if (last)
        std::fputs("\n", stderr);
    r->progress_drawn = true;
}

// Memory the system could give now (MemAvailable), or 0 when unknown.
uint64_t memory_available()
{
    FILE *f = std::fopen("/proc/meminfo", "r");
    if (!f)
        return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1)
            break;
    std::fclose(f);
    return uint64_t(kb) * 1024;
}

// Refuses, before the run, frames the writer could not hold here: it
// would fail to allocate part way, or push the machine into swap.
bool writer_fits(const Recorder *r, std::string *err)
{
    if (!r->sink.memory)
        return true;
    FilmParams p = r->params;
    uint64_t avail = memory_available(), need = r->sink.memory(p);
    if (avail == 0 || need <= avail)
        return true;
    int fits = 0;
    for (p.scale = 1; p.scale <= r->params.scale; p.scale++)
        if (r->sink.memory(p) <= avail)
            fits = p.scale;
    auto gb = [](uint64_t b) { return format("%.1f GB", double(b) / double(1ull << 30)); };
    const FilmParams &fp = r->params;
    *err = format("--record-scale %d: the encoder needs about %s for %d x %d frames, and this machine has %s "
                  "available; ",
                  fp.scale, gb(need).c_str(), fp.w * fp.scale, fp.h * fp.scale, gb(avail).c_str()) +
           (fits ? format("use --record-scale %d or less", fits) : std::string("free some memory first"));
    return false;
}

bool rec_start(void *user, Host *, std::string *err)
{
    Recorder *r = (Recorder *)user;
    const std::string &p = r->o.path;
    auto ends = [&](const char *ext) {
        size_t n = std::strlen(ext);
        if (p.size() < n)
            return false;
        for (size_t i = 0; i < n; i++)
            if (std::tolower((unsigned char)p[p.size() - n + i]) != ext[i])
                return false;
        return true;
    };
    bool gif = ends(".gif");
    if (!gif && !ends(".mp4")) {
        *err = "--record: '" + p + "' must end in .mp4 or .gif";
        return false;
    }
    if (gif && r->o.exact) {
        *err = "--record-exact " + p +
               ": a GIF holds every pixel's colour as it is already; --record-exact is "
               "for an .mp4";
        return false;
    }
    if (!gif && video_find_ffmpeg().empty()) {
        *err = std::string("--record ") + p +
               ": an MP4 is made by the ffmpeg command, which is not installed; "
               "install it with:\n  " +
               VIDEO_INSTALL_LINE;
        return false;
    }
    if (gif && (r->o.span.to_ms < 0 || r->o.span.to_ms - r->o.span.from_ms > 20000))
        std::fprintf(stderr,
                     "kvhost run: note: --record %s: a GIF holds every changed pixel of every frame; "
                     "for more than a short clip (--from MS --to MS) an MP4 is far smaller\n",
                     p.c_str());
    r->sink = gif ? gif_film(&r->gif) : video_film(&r->video);
    FilmParams &fp = r->params;
    fp.w = BMP_VISIBLE_WIDTH;
    fp.h = BMP_VISIBLE_HEIGHT;
    fp.scale = r->o.exact ? 1 : r->o.scale > 0 ? r->o.scale : r->sink.default_scale;
    fp.fps = RECORD_FPS;
    fp.rate = BEEPER_RATE;
    fp.exact = r->o.exact;
    fp.enc = video_encoder_for(video_usable_cores());
    if (!r->o.encoder.empty() && !video_parse_encoder(r->o.encoder, &fp.enc, err)) {
        *err = "--record-encoder: " + *err;
        return false;
    }
    if (!writer_fits(r, err))
        return false;
    if (!out_begin(&r->out, "--record", p, false, err))
        return false;
    fp.path = r->out.temp;
    // The writer's messages (ffmpeg's) go with the temporary, and are
    // removed with it.
    if (r->sink.wants_log)
        fp.log = out_side(&r->out, ".log", err);
    if ((r->sink.wants_log && fp.log.empty()) || !r->sink.open(r->sink.self, fp, err)) {
        *err = "--record: " + out_user_text(r->out, *err);
        out_abandon(&r->out);
        return false;
    }
    r->open = true;
    r->show_progress = r->o.progress > 0 || (r->o.progress < 0 && isatty(2));
    r->wall0 = std::chrono::steady_clock::now();
    return true;
}

void rec_selected(void *user, Host *h)
{
    Recorder *r = (Recorder *)user;
    r->selected = true;
    r->sel = h->elapsed;
    r->wall0 = std::chrono::steady_clock::now();
}

void rec_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Recorder *r = (Recorder *)user;
    if (!r->selected || !r->open)
        return;
    int64_t a = (int64_t)(from - r->sel), b = (int64_t)(to - r->sel);
    if (b <= r->o.span.from_ms)
        return;
    const uint8_t *window = h->displayed + BMP_VISIBLE_Y * BMP_PITCH + BMP_VISIBLE_X;
    while (edge_frame_in(r->o.span.from_ms, r->frames, RECORD_FPS, a, b)) {
        sound_to(r, h, r->frames * (BEEPER_RATE / RECORD_FPS));
        r->sink.frame(r->sink.self, window, BMP_PITCH);
        r->frames++;
    }
    if (r->sink.failed(r->sink.self, nullptr))
        // A recording that cannot be written is not worth running on for.
        host_request_shutdown(h);
    progress(r, b - r->o.span.from_ms, false);
}

void rec_returned(void *user, Host *h)
{
    Recorder *r = (Recorder *)user;
    if (!r->open)
        return;
    int64_t end = (int64_t)(h->elapsed - r->sel) - r->o.span.from_ms;
    if (end > 0)
        sound_to(r, h, end * BEEPER_SAMPLES_PER_MS);
}

int rec_finish(void *user, Host *h, bool ok)
{
    Recorder *r = (Recorder *)user;
    if (!r->open)
        return 0;
    r->open = false;
    std::string err;
    if (!ok) {
        r->sink.abandon(r->sink.self);
        out_abandon(&r->out);
        if (r->progress_drawn)
            std::fputs("\n", stderr);
        return 0;
    }
    if (std::string why; r->sink.failed(r->sink.self, &why)) {
        // The run was ended for the recording's sake: say why, not that
        // nothing was filmed.
        r->sink.abandon(r->sink.self);
        if (r->progress_drawn)
            std::fputs("\n", stderr);
        std::fprintf(stderr, "kvhost run: --record: %s\n", out_user_text(r->out, why).c_str());
        out_abandon(&r->out);
        return 1;
    }
    int64_t ran = r->selected ? (int64_t)(h->elapsed - r->sel) - r->o.span.from_ms : 0;
    progress(r, ran > 0 ? ran : 0, true);
    if (r->frames == 0) {
        r->sink.abandon(r->sink.self);
        out_abandon(&r->out);
        std::fprintf(stderr,
                     "kvhost run: --record %s: the run ended before --from %" PRId64 " ms; nothing was recorded\n",
                     r->o.path.c_str(), r->o.span.from_ms);
        return 1;
    }
    bool finished = r->sink.finish(r->sink.self, &err);
    if (!finished)
        err = "--record: " + out_user_text(r->out, err);
    if (!finished || !out_commit(&r->out, &err)) {
        out_abandon(&r->out);
        std::fprintf(stderr, "kvhost run: %s\n", err.c_str());
        return 1;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - r->wall0).count();
    const FilmParams &fp = r->params;
    std::string how = r->sink.describe(r->sink.self);
    std::printf("  record         %s (%" PRId64 " frames at %d fps, %d x %d, %s; %.3f s in %.2f s, %.1fx real time)\n",
                r->o.path.c_str(), r->frames, RECORD_FPS, fp.w * fp.scale, fp.h * fp.scale, how.c_str(), ran / 1000.0,
                wall, wall > 0 ? ran / 1000.0 / wall : 0.0);
    return 0;
}

}   // namespace

int record_run(const RunOptions &ro, const RecordOptions &o)
{
    Recorder r;
    r.o = o;
    RunEdge edge;
    edge.user = &r;
    edge.mode = "recorded";
    edge.start = rec_start;
    edge.advance = rec_advance;
    edge.selected = rec_selected;
    edge.returned = rec_returned;
    edge.finish = rec_finish;
    edge.outputs.push_back({"--record", o.path});
    return run_session(ro, &edge);
}
