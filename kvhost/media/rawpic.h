// rawpic.h - two-valued raw pictures: made from gray PNGs, turned back into
// PNG previews.
//
// A raw picture is exactly w * h bytes, row after row from the top, no
// header; only zero against non-zero matters. The demo draws a zero byte in
// its fill colour (white) and any other byte black, so a PNG pixel at or
// above the threshold (bright) becomes 0 and a darker one becomes 1.
// Every function returning bool returns false with *err naming the file or
// value at fault; a failed raw write removes what it had written.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "media/image.h"

// Largest width or height accepted anywhere: the PNG reader's, so a size
// --size takes is one a PNG may have.
constexpr int RAWPIC_MAX_SIDE = IMAGE_MAX_SIDE;

// Parses "WxH" (e.g. "347x285"): decimal, each side 1..RAWPIC_MAX_SIDE,
// w * h at most IMAGE_MAX_PIXELS.
bool rawpic_parse_size(const char *text, int *w, int *h, std::string *err);

// gray and raw hold w * h bytes each. raw gets only 0 (bright) and 1 (dark).
void rawpic_threshold(const uint8_t *gray, int w, int h, int threshold, uint8_t *raw);

// Floyd-Steinberg error diffusion, rows left to right, in exact integer
// arithmetic, so the same input always gives the same bytes.
void rawpic_dither(const uint8_t *gray, int w, int h, int threshold, uint8_t *raw);

// "NAME is 300x200, expected 347x285" when the sizes differ.
bool rawpic_check_size(const std::string &name, int w, int h, int want_w, int want_h, std::string *err);

// Reads a raw picture that must be exactly w * h bytes long.
bool rawpic_read(const std::string &path, int w, int h, std::vector<uint8_t> *raw, std::string *err);

bool rawpic_write(const std::string &path, const std::vector<uint8_t> &raw, std::string *err);

// PNG data to raw bytes; the PNG must be w x h, which is checked from its
// header before any pixel is decoded. `name` names the PNG in messages.
bool rawpic_png_bytes_to_raw(const uint8_t *png, size_t size, const std::string &name, int w, int h, int threshold,
                             bool dither, std::vector<uint8_t> *raw, std::string *err);

// PNG file to raw file; the PNG must be w x h.
bool rawpic_png_to_raw(const std::string &png_path, const std::string &raw_path, int w, int h, int threshold,
                       bool dither, std::string *err);

// Raw file to a black and white PNG, drawn as the demo draws it: with
// inverse false byte 0 is white and the rest black, with inverse true the
// reverse.
bool rawpic_raw_to_png(const std::string &raw_path, const std::string &png_path, int w, int h, bool inverse,
                       std::string *err);
