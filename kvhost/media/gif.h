// gif.h - animated GIF files of palette pictures, written as a stream.
//
// GIF89a with the host's 256 colours as the global colour table, so every
// pixel keeps its exact colour: nothing is resampled or dithered. Frames
// carry delays in hundredths of a second; the player loops forever.
//
// One frame is held back: a frame equal to the one before only lengthens
// its delay, and each frame stored is the smallest rectangle that differs
// from what the file shows already (disposal "leave in place").
//
// The functions returning bool give false with *err naming the file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/film.h"

struct GifWriter {
    FILE *f = nullptr;
    std::string path;
    int w = 0, h = 0;
    std::vector<uint8_t> shown;   // the picture the file shows so far
    std::vector<uint8_t> held;    // the frame held back
    int held_cs = 0;              // and its delay so far
    bool have_held = false;
    int frames = 0;   // frames stored
    bool failed = false;
    std::string err;
};

// w x h pixels, each one byte, a palette index.
bool gif_open(GifWriter *g, const std::string &path, int w, int h, std::string *err);
// A frame of w * h indices, shown for delay_cs hundredths of a second.
void gif_frame(GifWriter *g, const uint8_t *pixels, int delay_cs);
bool gif_close(GifWriter *g, std::string *err);

// The LZW code stream of n indices, as GIF stores them after the minimum
// code size byte (8): variable-width codes from 9 to 12 bits, least
// significant bit first, a clear code first and whenever the table is
// full, the end code last; not yet cut into sub-blocks.
std::vector<uint8_t> gif_lzw(const uint8_t *pixels, size_t n);

// A GIF as a film: frames of palette indices at a steady rate, each pixel
// enlarged `scale` times, no sound. The delays keep the film's clock in
// hundredths of a second, which 1/30 s does not divide: 3, 3, 4, ...
struct GifFilm {
    GifWriter gif;
    int scale = 1, fps = 30, w = 0, h = 0;   // w and h before enlarging
    int64_t frames = 0;
    std::vector<uint8_t> picture;   // one frame, enlarged
};

// The sink record of a film written through `g`.
FilmSink gif_film(GifFilm *g);
