// image.cpp - pictures in and out of the host: the visible window through
// the palette, PNG files, and contact sheets.
//
// PNGs are decoded by libpng's simplified API, which does the colour work
// (palettes, transparency, 16-bit samples, gamma). Its messages are
// libpng's bare ones ("Read Error"), so each file is first walked through
// libpng's low-level reader with our own error handler, which names what is
// wrong; the simplified API then only reads data that has checked out.
#include "media/image.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/font.h"
#include "kelvane.h"
#include "core/palette.h"
#include "media/png_file.h"
#include "util/files.h"

// Rec. 601 luma weights in thousandths; they sum to 1000, so gray stays gray.
constexpr int LUMA_R = 299, LUMA_G = 587, LUMA_B = 114;

// A PNG file longer than this is not one of ours.
constexpr size_t IMAGE_MAX_FILE = size_t(1) << 28;
// Ancillary chunks (text, ICC profiles) libpng may inflate into memory.
constexpr png_alloc_size_t IMAGE_MAX_CHUNK = png_alloc_size_t(8) << 20;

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

bool image_png_to_file(png_image *png, const std::string &path, const void *pixels, int stride, const void *colours,
                       std::string *err)
{
    // Made in memory and written by our own writer, so a full disk is told
    // as the system tells it, never as libpng's bare "Write Error".
    // One buffer kept from file to file: a run writes thousands of frames,
    // and a fresh megabyte for each costs more than its compression.
    static std::vector<uint8_t> bytes;
    if (bytes.size() < PNG_IMAGE_PNG_SIZE_MAX(*png))
        bytes.resize(PNG_IMAGE_PNG_SIZE_MAX(*png));
    png_alloc_size_t n = bytes.size();
    if (!png_image_write_to_memory(png, bytes.data(), &n, 0, pixels, stride, colours)) {
        image_fail(err, path, png->message);
        png_image_free(png);
        return false;
    }
    std::string why;
    if (!file_write_all(path, bytes.data(), size_t(n), &why)) {
        if (err)
            *err = why;
        return false;
    }
    return true;
}

bool image_write_png(const std::string &path, const RgbImage &img, std::string *err)
{
    if (img.w <= 0 || img.h <= 0 || img.rgb.size() != size_t(img.w) * img.h * 3) {
        image_fail(err, path,
                   "cannot write a " + std::to_string(img.w) + " x " + std::to_string(img.h) + " picture with " +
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
    return image_png_to_file(&png, path, img.rgb.data(), 0, nullptr, err);
}

namespace {

// The low-level walk over a PNG in memory. libpng calls png_fault on any
// error, which keeps the message and jumps back to the setjmp of the
// function that was reading; nothing with a destructor lives in those.
struct PngWalk {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const uint8_t *bytes = nullptr;
    size_t size = 0, at = 0;
    char message[200] = "";
};

void png_fault(png_structp png, png_const_charp msg)
{
    PngWalk *walk = static_cast<PngWalk *>(png_get_error_ptr(png));
    std::snprintf(walk->message, sizeof walk->message, "%s", msg);
    png_longjmp(png, 1);
}

void png_ignore(png_structp, png_const_charp) {}

void png_walk_read(png_structp png, png_bytep out, size_t n)
{
    PngWalk *walk = static_cast<PngWalk *>(png_get_io_ptr(png));
    if (n > walk->size - walk->at)
        png_error(png, "the data ends before the picture does");
    std::memcpy(out, walk->bytes + walk->at, n);
    walk->at += n;
}

bool png_walk_header(PngWalk *walk, uint32_t *w, uint32_t *h, size_t *rowbytes, int *passes)
{
    if (setjmp(png_jmpbuf(walk->png)))
        return false;
    png_set_read_fn(walk->png, walk, png_walk_read);
    // The size is checked below, by our own message; libpng's own limit
    // only keeps its reader from allocating for a bigger one first.
    png_set_user_limits(walk->png, 1u << 16, 1u << 16);
    png_set_chunk_malloc_max(walk->png, IMAGE_MAX_CHUNK);
    png_read_info(walk->png, walk->info);
    *w = png_get_image_width(walk->png, walk->info);
    *h = png_get_image_height(walk->png, walk->info);
    if (*w > uint32_t(IMAGE_MAX_SIDE) || *h > uint32_t(IMAGE_MAX_SIDE) || uint64_t(*w) * *h > IMAGE_MAX_PIXELS)
        png_error(walk->png, "too large a picture");   // checked above; kept against a second IHDR
    *passes = png_set_interlace_handling(walk->png);
    png_read_update_info(walk->png, walk->info);
    *rowbytes = png_get_rowbytes(walk->png, walk->info);
    return true;
}

bool png_walk_rows(PngWalk *walk, uint8_t *row, uint32_t h, int passes)
{
    if (setjmp(png_jmpbuf(walk->png)))
        return false;
    for (int pass = 0; pass < passes; pass++)
        for (uint32_t y = 0; y < h; y++)
            png_read_row(walk->png, row, nullptr);
    png_read_end(walk->png, nullptr);
    return true;
}

// Checks the PNG in bytes[0..size): its signature, its header and, with
// `all`, every row and chunk to its end. False with *err naming `name`.
bool png_check(const uint8_t *bytes, size_t size, const std::string &name, bool all, int *w, int *h, std::string *err)
{
    if (size < 8 || png_sig_cmp(bytes, 0, 8) != 0) {
        image_fail(err, name, size == 0 ? "not a PNG file (it is empty)" : "not a PNG file");
        return false;
    }
    // The size first, from the header's own bytes: a picture too large is
    // told as that, before libpng reads on.
    if (size >= 24 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        uint32_t hw = uint32_t(bytes[16]) << 24 | bytes[17] << 16 | bytes[18] << 8 | bytes[19];
        uint32_t hh = uint32_t(bytes[20]) << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23];
        if (hw > uint32_t(IMAGE_MAX_SIDE) || hh > uint32_t(IMAGE_MAX_SIDE) || uint64_t(hw) * hh > IMAGE_MAX_PIXELS) {
            image_fail(err, name,
                       "the picture is " + std::to_string(hw) + " x " + std::to_string(hh) +
                           ", larger than kvhost reads (each side up to " + std::to_string(IMAGE_MAX_SIDE) + ", " +
                           std::to_string(IMAGE_MAX_PIXELS) + " pixels in all)");
            return false;
        }
    }
    PngWalk walk;
    walk.bytes = bytes;
    walk.size = size;
    walk.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &walk, png_fault, png_ignore);
    if (walk.png)
        walk.info = png_create_info_struct(walk.png);
    if (!walk.info) {
        png_destroy_read_struct(&walk.png, nullptr, nullptr);
        image_fail(err, name, "out of memory for the PNG reader");
        return false;
    }
    uint32_t pw = 0, ph = 0;
    size_t rowbytes = 0;
    int passes = 1;
    bool ok = png_walk_header(&walk, &pw, &ph, &rowbytes, &passes);
    if (ok && all) {
        std::vector<uint8_t> row(rowbytes);
        ok = png_walk_rows(&walk, row.data(), ph, passes);
    }
    png_destroy_read_struct(&walk.png, &walk.info, nullptr);
    if (!ok) {
        image_fail(err, name, std::string("damaged PNG data: ") + walk.message);
        return false;
    }
    *w = int(pw);
    *h = int(ph);
    return true;
}

}   // namespace

bool image_png_size(const uint8_t *bytes, size_t size, const std::string &name, int *w, int *h, std::string *err)
{
    return png_check(bytes, size, name, false, w, h, err);
}

bool image_read_gray(const std::string &path, int *w, int *h, std::vector<uint8_t> *gray, std::string *err)
{
    std::vector<uint8_t> bytes;
    std::string e;
    if (!file_read_all(path, IMAGE_MAX_FILE, &bytes, &e)) {
        if (err)
            *err = e;
        return false;
    }
    return image_decode_gray(bytes.data(), bytes.size(), path, w, h, gray, err);
}

// Any PNG is read as 8-bit RGBA (libpng expands gray, palette, tRNS and
// 16-bit samples), then composited over black and reduced to luma. 16-bit
// files without gamma information are taken as sRGB-encoded, like 8-bit
// ones, so 0x8080 reads as 128; files that state a gamma are converted to
// sRGB by libpng.
bool image_decode_gray(const uint8_t *bytes, size_t size, const std::string &name, int *w, int *h,
                       std::vector<uint8_t> *gray, std::string *err)
{
    int cw = 0, ch = 0;
    if (!png_check(bytes, size, name, true, &cw, &ch, err))
        return false;
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes, size)) {
        image_fail(err, name, std::string("damaged PNG data: ") + png.message);
        png_image_free(&png);
        return false;
    }
    uint64_t pixels = uint64_t(png.width) * png.height;
    if (png.width != uint32_t(cw) || png.height != uint32_t(ch) || pixels == 0) {
        image_fail(err, name, "damaged PNG data: inconsistent header");
        png_image_free(&png);
        return false;
    }
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    png.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(size_t(pixels) * 4);
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
        image_fail(err, name, std::string("damaged PNG data: ") + png.message);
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
            uint8_t avg[3] = {uint8_t((a.r + b.r + c.r + d.r + 2) / 4), uint8_t((a.g + b.g + c.g + d.g + 2) / 4),
                              uint8_t((a.b + b.b + c.b + d.b + 2) / 4)};
            sheet_put(img, x0 + x, y0 + y, avg);
        }
    }
}

// The label strip at sheet (x0, y0), CELL_W x LABEL_H, text centred.
static void sheet_label_strip(RgbImage *img, int x0, int y0, const std::string &text, uint8_t *scratch)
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
