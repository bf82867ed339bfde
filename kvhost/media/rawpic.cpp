// rawpic.cpp - two-valued raw pictures: threshold and dither from gray,
// size checks, raw files in and out, PNG previews.
#include "media/rawpic.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "util/files.h"
#include "media/image.h"
#include "util/text.h"

static std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

bool rawpic_parse_size(const char *text, int *w, int *h, std::string *err)
{
    const char *x = std::strchr(text, 'x');
    int64_t pw = 0, ph = 0;
    if (!x || !parse_int(std::string(text, x).c_str(), 1, RAWPIC_MAX_SIDE, &pw) ||
        !parse_int(x + 1, 1, RAWPIC_MAX_SIDE, &ph)) {
        *err = "bad size '" + std::string(text) + "': expected WxH, each side 1 to " + std::to_string(RAWPIC_MAX_SIDE) +
               " (e.g. 347x285)";
        return false;
    }
    if (uint64_t(pw) * uint64_t(ph) > IMAGE_MAX_PIXELS) {
        *err = "bad size '" + std::string(text) + "': " + std::to_string(pw * ph) + " pixels, more than the " +
               std::to_string(IMAGE_MAX_PIXELS) + " a picture may have (8192x8192)";
        return false;
    }
    *w = (int)pw;
    *h = (int)ph;
    return true;
}

void rawpic_threshold(const uint8_t *gray, int w, int h, int threshold, uint8_t *raw)
{
    size_t n = (size_t)w * (size_t)h;
    for (size_t i = 0; i < n; i++)
        raw[i] = gray[i] >= threshold ? 0 : 1;
}

void rawpic_dither(const uint8_t *gray, int w, int h, int threshold, uint8_t *raw)
{
    // Error carried to this row and the next, in sixteenths of a gray level
    // so that even a level of 1 spreads to every neighbour; one spare cell
    // at each end so the neighbours never need a bounds test.
    std::vector<int> cur(w + 2, 0), next(w + 2, 0);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            int v = gray[(size_t)y * w + x] * 16 + cur[x + 1];
            bool white = v >= threshold * 16;
            raw[(size_t)y * w + x] = white ? 0 : 1;
            // Truncated shares with the remainder in the last one: the
            // error handed on sums to exactly e.
            int e = v - (white ? 255 * 16 : 0);
            int right = e * 7 / 16, down_left = e * 3 / 16, down = e * 5 / 16;
            cur[x + 2] += right;
            next[x] += down_left;
            next[x + 1] += down;
            next[x + 2] += e - right - down_left - down;
        }
        cur.swap(next);
        std::fill(next.begin(), next.end(), 0);
    }
}

bool rawpic_check_size(const std::string &name, int w, int h, int want_w, int want_h, std::string *err)
{
    if (w == want_w && h == want_h)
        return true;
    *err = name + " is " + size_text(w, h) + ", expected " + size_text(want_w, want_h);
    return false;
}

bool rawpic_read(const std::string &path, int w, int h, std::vector<uint8_t> *raw, std::string *err)
{
    size_t want = (size_t)w * (size_t)h;
    // One byte more than the picture, enough to tell a longer file: memory
    // stays bounded by the size asked for, whatever the file claims.
    std::vector<uint8_t> buf;
    if (!file_read_head(path, want + 1, &buf, err))
        return false;
    if (buf.size() != want) {
        struct stat st;
        std::string has = buf.size() < want || stat(path.c_str(), &st) != 0
                              ? std::to_string(buf.size()) + " bytes"
                              : std::to_string((long long)st.st_size) + " bytes";
        *err = path + " holds " + has + ", expected " + std::to_string(want) + " for " + size_text(w, h);
        return false;
    }
    raw->swap(buf);
    return true;
}

bool rawpic_write(const std::string &path, const std::vector<uint8_t> &raw, std::string *err)
{
    return file_write_all(path, raw.data(), raw.size(), err);
}

bool rawpic_png_bytes_to_raw(const uint8_t *png, size_t size, const std::string &name, int w, int h, int threshold,
                             bool dither, std::vector<uint8_t> *raw, std::string *err)
{
    int pw = 0, ph = 0;
    std::vector<uint8_t> gray;
    if (!image_png_size(png, size, name, &pw, &ph, err) || !rawpic_check_size(name, pw, ph, w, h, err) ||
        !image_decode_gray(png, size, name, &pw, &ph, &gray, err))
        return false;
    if (gray.size() != (size_t)w * (size_t)h) {
        *err = name + ": reader gave " + std::to_string(gray.size()) + " bytes for " + size_text(w, h);
        return false;
    }
    raw->resize(gray.size());
    if (dither)
        rawpic_dither(gray.data(), w, h, threshold, raw->data());
    else
        rawpic_threshold(gray.data(), w, h, threshold, raw->data());
    return true;
}

bool rawpic_png_to_raw(const std::string &png_path, const std::string &raw_path, int w, int h, int threshold,
                       bool dither, std::string *err)
{
    // Our pictures are far smaller; the limit only keeps a stray file out.
    std::vector<uint8_t> png, raw;
    return file_read_all(png_path, size_t(1) << 28, &png, err) &&
           rawpic_png_bytes_to_raw(png.data(), png.size(), png_path, w, h, threshold, dither, &raw, err) &&
           rawpic_write(raw_path, raw, err);
}

bool rawpic_raw_to_png(const std::string &raw_path, const std::string &png_path, int w, int h, bool inverse,
                       std::string *err)
{
    std::vector<uint8_t> raw;
    if (!rawpic_read(raw_path, w, h, &raw, err))
        return false;
    RgbImage img;
    img.w = w;
    img.h = h;
    img.rgb.resize(raw.size() * 3);
    for (size_t i = 0; i < raw.size(); i++) {
        bool white = (raw[i] == 0) != inverse;
        uint8_t v = white ? 255 : 0;
        img.rgb[i * 3] = img.rgb[i * 3 + 1] = img.rgb[i * 3 + 2] = v;
    }
    return image_write_png(png_path, img, err);
}
