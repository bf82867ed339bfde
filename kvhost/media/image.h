// image.h - pictures in and out of the host: PNG files, the visible window
// through the palette, and contact sheets of labelled frames.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// An 8-bit RGB picture, row after row.
struct RgbImage {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;   // w * h * 3
};

// The visible 720 x 480 window of a 960 x 540 bitmap, through the palette.
RgbImage image_from_window(const uint8_t *bitmap);

// Returns false with *err naming the file and the reason on failure.
bool image_write_png(const std::string &path, const RgbImage &img, std::string *err);

// Reads any PNG as 8-bit gray (luminance), w * h bytes. Transparent
// pixels are composited over black.
bool image_read_gray(const std::string &path, int *w, int *h, std::vector<uint8_t> *gray,
                     std::string *err);

// One frame of a contact sheet: what was on screen at t_ms.
struct SheetFrame {
    int t_ms;
    std::vector<uint8_t> bitmap;   // 960 x 540 palette indices
};

// Frames in a grid, four a row, each halved to 360 x 240 and labelled with
// its time ("12.345 s") in a strip below. No frames give a 0 x 0 image.
RgbImage image_contact_sheet(const std::vector<SheetFrame> &frames);
