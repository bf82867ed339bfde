// image.cpp - pictures in and out of the host: the visible window through
// the palette, PNG files by libpng's simplified API, and contact sheets.
#include "media/image.h"

#include <png.h>

#include <cstdio>
#include <cstring>

#include "core/font.h"
#include "kelvane.h"
#include "core/palette.h"

// Rec. 601 luma weights in thousandths; they sum to 1000, so gray stays gray.
constexpr int LUMA_R = 299, LUMA_G = 587, LUMA_B = 114;

// Larger pictures are refused rather than allocated: ours are 720 x 480.
constexpr uint64_t IMAGE_MAX_PIXELS = uint64_t(1) << 26;

static void image_fail(std::string *err, const std::string &path, const std::string &why)
{
    if (err)
        *err = path + ": " + why;
}

RgbImage image_from_window(const uint8_t *bitmap)
{
    RgbImage img;
    img.w = BMP_VISIBLE_WIDTH;
    img.h = BMP_VISIBLE_HEIGHT;
    img.rgb.resize(size_t(img.w) * img.h * 3);
    uint8_t *out = img.rgb.data();
    for (int y = 0; y < img.h; y++) {
        const uint8_t *row = bitmap + (BMP_VISIBLE_Y + y) * BMP_PITCH + BMP_VISIBLE_X;
        for (int x = 0; x < img.w; x++) {
            const Rgb &c = kv_palette[row[x]];
            *out++ = c.r;
            *out++ = c.g;
            *out++ = c.b;
        }
    }
    return img;
}

bool image_write_png(const std::string &path, const RgbImage &img, std::string *err)
{
    if (img.w <= 0 || img.h <= 0 || img.rgb.size() != size_t(img.w) * img.h * 3) {
        image_fail(err, path, "cannot write a " + std::to_string(img.w) + " x " +
                                  std::to_string(img.h) + " picture with " +
                                  std::to_string(img.rgb.size()) + " bytes of RGB");
        return false;
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(img.w);
    png.height = png_uint_32(img.h);
    png.format = PNG_FORMAT_RGB;
    // A run may write thousands of frames: speed over the last few percent of size.
    png.flags |= PNG_IMAGE_FLAG_FAST;
    if (!png_image_write_to_file(&png, path.c_str(), 0, img.rgb.data(), 0, nullptr)) {
        image_fail(err, path, png.message);
        png_image_free(&png);
        return false;
    }
    return true;
}

// Any PNG is read as 8-bit RGBA (libpng expands gray, palette, tRNS and
// 16-bit samples), then composited over black and reduced to luma. 16-bit
// files without gamma information are taken as sRGB-encoded, like 8-bit
// ones, so 0x8080 reads as 128; files that state a gamma are converted to
// sRGB by libpng.
bool image_read_gray(const std::string &path, int *w, int *h, std::vector<uint8_t> *gray,
                     std::string *err)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        image_fail(err, path, png.message);
        png_image_free(&png);
        return false;
    }
    uint64_t pixels = uint64_t(png.width) * png.height;
    if (pixels == 0 || pixels > IMAGE_MAX_PIXELS) {
        image_fail(err, path, std::to_string(png.width) + " x " + std::to_string(png.height) +
                                  " is too large a picture");
        png_image_free(&png);
        return false;
    }
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    png.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(size_t(pixels) * 4);
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
        image_fail(err, path, png.message);
        png_image_free(&png);
        return false;
    }
    gray->resize(size_t(pixels));
    for (size_t i = 0; i < size_t(pixels); i++) {
        const uint8_t *p = &rgba[i * 4];
        int luma = (LUMA_R * p[0] + LUMA_G * p[1] + LUMA_B * p[2] + 500) / 1000;
        (*gray)[i] = uint8_t((luma * p[3] + 127) / 255);
    }
    *w = int(png.width);
    *h = int(png.height);
    return true;
}

// Contact sheet layout: SHEET_COLUMNS cells a row, each a window halved to
// 360 x 240 with a label strip below, GAP pixels of background between
// cells and around the sheet.
constexpr int SHEET_COLUMNS = 4;
constexpr int SHEET_GAP = 8;
constexpr int CELL_W = BMP_VISIBLE_WIDTH / 2;
constexpr int CELL_H = BMP_VISIBLE_HEIGHT / 2;
constexpr int LABEL_PAD = 4;
constexpr int LABEL_H = FONT_HEIGHT + 2 * LABEL_PAD;
constexpr uint8_t SHEET_BG[3] = {24, 24, 28};
constexpr uint8_t LABEL_BG[3] = {40, 40, 46};
constexpr uint8_t LABEL_FG[3] = {230, 230, 230};

static std::string sheet_label(int t_ms)
{
    long long t = t_ms;
    const char *sign = t < 0 ? "-" : "";
    if (t < 0)
        t = -t;
    char s[32];
    std::snprintf(s, sizeof s, "%s%lld.%03lld s", sign, t / 1000, t % 1000);
    return s;
}

static void sheet_put(RgbImage *img, int x, int y, const uint8_t *c)
{
    uint8_t *p = &img->rgb[(size_t(y) * img->w + x) * 3];
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
}

// A w x h rectangle at sheet (x, y) in colour c.
static void sheet_rect(RgbImage *img, int x, int y, int w, int h, const uint8_t *c)
{
    for (int row = y; row < y + h; row++)
        for (int col = x; col < x + w; col++)
            sheet_put(img, col, row, c);
}

// The window of `bitmap`, averaged over 2 x 2 blocks, at sheet (x0, y0).
static void sheet_frame(RgbImage *img, int x0, int y0, const uint8_t *bitmap)
{
    for (int y = 0; y < CELL_H; y++) {
        const uint8_t *r0 = bitmap + (BMP_VISIBLE_Y + 2 * y) * BMP_PITCH + BMP_VISIBLE_X;
        const uint8_t *r1 = r0 + BMP_PITCH;
        for (int x = 0; x < CELL_W; x++) {
            const Rgb &a = kv_palette[r0[2 * x]], &b = kv_palette[r0[2 * x + 1]];
            const Rgb &c = kv_palette[r1[2 * x]], &d = kv_palette[r1[2 * x + 1]];
            uint8_t avg[3] = {uint8_t((a.r + b.r + c.r + d.r + 2) / 4),
                              uint8_t((a.g + b.g + c.g + d.g + 2) / 4),
                              uint8_t((a.b + b.b + c.b + d.b + 2) / 4)};
            sheet_put(img, x0 + x, y0 + y, avg);
        }
    }
}

// The label strip at sheet (x0, y0), CELL_W x LABEL_H, text centred.
static void sheet_label_strip(RgbImage *img, int x0, int y0, const std::string &text,
                              uint8_t *scratch)
{
    // font_draw writes only the rows of the cells it draws, so a scratch of
    // FONT_HEIGHT bitmap rows is enough for text drawn at y = 0.
    std::memset(scratch, 0, size_t(BMP_PITCH) * FONT_HEIGHT);
    int tw = font_draw(scratch, 0, 0, text.c_str(), 1, 0);
    int tx = (CELL_W - tw) / 2;
    for (int y = 0; y < LABEL_H; y++)
        for (int x = 0; x < CELL_W; x++) {
            int gx = x - tx, gy = y - LABEL_PAD;
            bool ink = gx >= 0 && gx < tw && gx < BMP_WIDTH && gy >= 0 && gy < FONT_HEIGHT &&
                       scratch[gy * BMP_PITCH + gx] == 1;
            sheet_put(img, x0 + x, y0 + y, ink ? LABEL_FG : LABEL_BG);
        }
}

RgbImage image_contact_sheet(const std::vector<SheetFrame> &frames)
{
    RgbImage img;
    if (frames.empty())
        return img;
    int n = int(frames.size());
    int cols = n < SHEET_COLUMNS ? n : SHEET_COLUMNS;
    int rows = (n + cols - 1) / cols;
    img.w = SHEET_GAP + cols * (CELL_W + SHEET_GAP);
    img.h = SHEET_GAP + rows * (CELL_H + LABEL_H + SHEET_GAP);
    img.rgb.resize(size_t(img.w) * img.h * 3);

    // Background only where no cell is: the gap above each row of cells and
    // below the last, and in each row the gaps beside its cells and the room
    // of the cells a short last row lacks.
    const int row_h = CELL_H + LABEL_H;
    for (int r = 0; r < rows; r++) {
        int y0 = r * (row_h + SHEET_GAP);
        sheet_rect(&img, 0, y0, img.w, SHEET_GAP, SHEET_BG);
        int in_row = n - r * cols < cols ? n - r * cols : cols;
        for (int c = 0; c < in_row; c++)
            sheet_rect(&img, c * (CELL_W + SHEET_GAP), y0 + SHEET_GAP, SHEET_GAP, row_h, SHEET_BG);
        int end = in_row * (CELL_W + SHEET_GAP);
        sheet_rect(&img, end, y0 + SHEET_GAP, img.w - end, row_h, SHEET_BG);
    }
    sheet_rect(&img, 0, img.h - SHEET_GAP, img.w, SHEET_GAP, SHEET_BG);

    std::vector<uint8_t> scratch(size_t(BMP_PITCH) * FONT_HEIGHT);
    for (int i = 0; i < n; i++) {
        int x0 = SHEET_GAP + (i % cols) * (CELL_W + SHEET_GAP);
        int y0 = SHEET_GAP + (i / cols) * (row_h + SHEET_GAP);
        // A frame of the wrong size is a broken caller: its cell stays blank.
        if (frames[i].bitmap.size() == size_t(BMP_PITCH) * BMP_HEIGHT)
            sheet_frame(&img, x0, y0, frames[i].bitmap.data());
        else
            sheet_rect(&img, x0, y0, CELL_W, CELL_H, SHEET_BG);
        sheet_label_strip(&img, x0, y0 + CELL_H, sheet_label(frames[i].t_ms), scratch.data());
    }
    return img;
}
