// film.h - a film as a recording writes it: pictures of palette indices at
// a steady frame rate, and sound, into one file. The recording holds one
// sink record of procedures and calls them whatever the file is; the MP4
// writer (media/video.h) and the GIF writer (media/gif.h) each fill one.
//
// The procedures returning bool give false with *err naming the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The H.264 encoder's settings for a film that may lose detail.
struct VideoEncoder {
    std::string preset = "superfast";   // speed against size
    int crf = 20;                       // quality (lower is better)
    std::string x264;                   // x264's own options, "ref=4:scenecut=0"; may be empty
};

struct FilmParams {
    std::string path;   // the file to write (its name need not end in .mp4 or .gif)
    std::string log;    // MP4: an existing file for ffmpeg's messages
    int w = 0, h = 0;   // the pictures handed over, in pixels
    int scale = 1;      // each pixel scale x scale in the film
    int fps = 30;
    int rate = 48000;   // sound samples a second
    // MP4: every pixel's colour exactly, 4:4:4 lossless (see video.h), or
    // the encoder's settings for a smaller file.
    bool exact = false;
    VideoEncoder enc;
};

struct FilmSink {
    int default_scale = 1;    // the scale when none is asked for
    bool sound = false;       // takes sound
    bool wants_log = false;   // needs FilmParams::log
    void *self = nullptr;     // the writer the procedures below act on
    bool (*open)(void *self, const FilmParams &p, std::string *err) = nullptr;
    // One frame: w x h palette indices, row after row `pitch` bytes apart.
    // After a failure it does nothing; finish reports it.
    void (*frame)(void *self, const uint8_t *pixels, int pitch) = nullptr;
    // n more samples of sound (only when `sound`).
    void (*audio)(void *self, const int16_t *s, size_t n) = nullptr;
    // True after a failure, with its message in *why when why is not null.
    bool (*failed)(const void *self, std::string *why) = nullptr;
    // The bytes the writer holds for a film of `p`, to refuse one the
    // machine cannot hold before the run (null: little).
    uint64_t (*memory)(const FilmParams &p) = nullptr;
    // Ends the file; false when anything on the way failed.
    bool (*finish)(void *self, std::string *err) = nullptr;
    // What the file holds, for the summary: "H.264 (superfast, crf 20) and AAC".
    std::string (*describe)(const void *self) = nullptr;
    // Stops at once; the file is left half written, for the caller to remove.
    void (*abandon)(void *self) = nullptr;
};
