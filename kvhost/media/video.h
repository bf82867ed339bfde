// video.h - the video pipe: palette pictures and 16-bit mono samples
// handed to the `ffmpeg` command, which encodes them as H.264 with an AAC
// track in an MP4 file.
//
// Pictures are enlarged here with square pixels and turned into raw YUV
// frames (BT.709, limited range, and the file says so), through a table
// that gives each palette index its Y, U and V:
// - by default yuv420p, the one form every player takes: at an even scale
//   every 2 x 2 chroma block is one source pixel and 4:2:0 loses no colour
//   at all; at an odd scale a block averages the pixels it covers. The
//   encoder's settings (FilmParams::enc) trade size against speed.
// - exact: yuv444p10le, lossless (High 4:4:4 Predictive). Eight bits of
//   Y, U and V cannot hold every palette colour (most RGB triples have no
//   8-bit YUV that converts back to them), ten bits can, so a player that
//   converts as the standard says shows the module's pixels as they are.
// Doing it here rather than handing ffmpeg RGB spares its one-threaded
// converter, which otherwise sets the pace of the whole encoding.
//
// ffmpeg runs as a child with two pipes of its own: pictures on its fd 3
// (raw frames, a fixed frame rate), sound on its fd 4 (s16le, mono).
// Both start at time 0, so frame k and sample k * rate / fps belong
// together. ffmpeg reads its inputs in time order, whichever it needs, so
// the writer never blocks on one pipe alone: while a frame waits for room,
// queued sound is written to the other pipe as ffmpeg takes it. The caller
// hands sound up to a frame's time before the frame itself; then whatever
// ffmpeg asks for next has been written or is queued.
//
// The file's name reaches ffmpeg as "file:" and an absolute path, so no
// name can read as an option, a protocol or anything but a plain file.
// ffmpeg's messages go to a log the caller names (beside its temporary, so
// it goes with it). kvhost never waits on ffmpeg without an end: while a
// pipe is full it looks every 100 ms whether ffmpeg has exited, and ends
// the stream when ffmpeg has taken nothing and used no CPU time for a
// second (it has stopped, as when an allocation failed and it waits on
// itself); the failure then carries ffmpeg's own last lines.
//
// The functions returning bool give false with *err naming the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/film.h"

struct VideoPipe {
    FilmParams params;
    int pid = -1;
    int vfd = -1, afd = -1;        // our ends: pictures, sound
    std::vector<uint8_t> yuv;      // one frame as it goes to ffmpeg, yuv420p
    std::vector<uint16_t> yuv16;   // or, exact, yuv444p10le
    std::vector<int> col;          // the source column of each of its columns
    std::vector<uint8_t> aq;       // sound not yet taken by ffmpeg
    size_t aq_at = 0;
    std::string log;   // where ffmpeg's own messages go (params.log)
    int64_t frames = 0, samples = 0;
    bool failed = false;
    std::string err;            // the first failure
    bool closing = false;       // video_close has begun: ffmpeg may exit now
    int64_t still_since = 0;    // ms (monotonic) since ffmpeg took nothing; 0: it just did
    long long still_cpu = -1;   // its CPU time then
};

// "PRESET,CRF[,X264]" (for benchmarks): "ultrafast,23,ref=4". False with
// *err saying what is wrong.
bool video_parse_encoder(const std::string &text, VideoEncoder *enc, std::string *err);

// The ffmpeg command on PATH, or "" when there is none.
std::string video_find_ffmpeg();

// The line that installs it, for messages.
extern const char *const VIDEO_INSTALL_LINE;

// The encoder's settings for a film of the demo made on `cores` cores: on
// few, the fastest that keep the file small (see bench/record_quality.sh
// and the README for the figures they were chosen by).
VideoEncoder video_encoder_for(int cores);

// The cores this process may run on (its affinity, which taskset narrows).
int video_usable_cores();

// Starts ffmpeg writing params.path; at params.exact, scale 1 or more,
// otherwise w * scale and h * scale even.
bool video_open(VideoPipe *v, const FilmParams &params, std::string *err);

// One frame: w x h palette indices, row after row `pitch` bytes apart.
// After a failure these do nothing; video_close reports it.
void video_frame(VideoPipe *v, const uint8_t *pixels, int pitch);
// n more samples of sound.
void video_sound(VideoPipe *v, const int16_t *s, size_t n);

// Ends both streams and waits for ffmpeg to finish the file.
bool video_close(VideoPipe *v, std::string *err);

// Stops ffmpeg at once (the file it was writing is left to the caller).
void video_abort(VideoPipe *v);

// The sink record of a film written through `v`.
FilmSink video_film(VideoPipe *v);
