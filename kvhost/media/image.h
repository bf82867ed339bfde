// image.h - pictures in and out of the host: PNG files, the visible window
// through the palette, and contact sheets of labelled frames.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The largest picture kvhost reads or makes, PNG or raw: each side up to
// IMAGE_MAX_SIDE and no more than IMAGE_MAX_PIXELS in all (8192 x 8192),
// so decoding one stays within a few hundred MB. Ours are 720 x 480.
constexpr int IMAGE_MAX_SIDE = 16384;
constexpr uint64_t IMAGE_MAX_PIXELS = uint64_t(1) << 26;

// An 8-bit RGB picture, row after row.
struct RgbImage {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;   // w * h * 3
};

// The visible 720 x 480 window of a 960 x 540 bitmap, through the palette.
RgbImage image_from_window(const uint8_t *bitmap);

// Returns false with *err naming the file and the system's reason
// ("No space left on device") on failure; nothing is left at `path` then.
bool image_write_png(const std::string &path, const RgbImage &img, std::string *err);

// Reads any PNG as 8-bit gray (luminance), w * h bytes. Transparent
// pixels are composited over black. A file that is not a PNG is refused as
// "PATH: not a PNG file", a damaged one as "PATH: damaged PNG data: WHY",
// one larger than the limits above by its size.
bool image_read_gray(const std::string &path, int *w, int *h, std::vector<uint8_t> *gray, std::string *err);

// The same from memory: the PNG in bytes[0..size), `name` naming it in
// messages. libpng reports through our own handler, so every fault in the
// data is a message, never an abort or a read past `size`.
bool image_decode_gray(const uint8_t *bytes, size_t size, const std::string &name, int *w, int *h,
                       std::vector<uint8_t> *gray, std::string *err);

// Only the size the PNG's header states, with the same checks on the header
// and messages as image_decode_gray; no pixel is decoded.
bool image_png_size(const uint8_t *bytes, size_t size, const std::string &name, int *w, int *h, std::string *err);

// One frame of a contact sheet: what was on screen at t_ms.
struct SheetFrame {
    int t_ms;
    std::vector<uint8_t> bitmap;   // 960 x 540 palette indices
};

// Frames in a grid, four a row, each halved to 360 x 240 and labelled with
// its time ("12.345 s") in a strip below. No frames give a 0 x 0 image.
RgbImage image_contact_sheet(const std::vector<SheetFrame> &frames);
