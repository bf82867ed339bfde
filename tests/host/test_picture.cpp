// test_picture.cpp - raw picture conversion: threshold, dither, size checks,
// and PNG round trips through the files the card is built from.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/image.h"
#include "media/rawpic.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Tests the conversion between gray pictures and raw pictures of one byte per pixel, where 0
// stands for white and 1 for black. The first tests call the threshold, dither and size parsing
// functions on data in memory. The file tests then convert raw to PNG and back in a scratch
// directory and compare bytes or error texts. Their paths come from a helper that deletes any
// leftover file of that name, so a file that exists afterwards was made by the test itself.
std::string tmp_path(const std::string &name)
{
    fs::path p = fs::path(test_files::scratch_dir()) / name;
    fs::remove(p);
    return p.string();
}

using test_files::read_bytes;
using test_files::write_bytes;

// A gray PNG of the given pixels.
void write_gray_png(const std::string &path, int w, int h, const std::vector<uint8_t> &gray)
{
    RgbImage img;
    img.w = w;
    img.h = h;
    for (uint8_t v : gray)
        img.rgb.insert(img.rgb.end(), {v, v, v});
    std::string err;
    // A failed ASSERT leaves only this helper; the test is marked as failed but its caller carries
    // on.
    ASSERT_TRUE(image_write_png(path, img, &err)) << err;
}

// Returns the share of 0 bytes in columns x0 up to but not including x1. The band must contain at
// least one pixel, because the count is used as divisor.
double white_share(const std::vector<uint8_t> &raw, int w, int x0, int x1)
{
    int white = 0, all = 0;
    for (size_t i = 0; i < raw.size(); i++) {
        int x = (int)(i % w);
        if (x < x0 || x >= x1)
            continue;
        all++;
        white += raw[i] == 0;
    }
    return (double)white / all;
}

}   // namespace

TEST(RawpicThreshold, BrightAtOrAboveThresholdIsZero)
{
    // The comparison is "at or above": with threshold 128, gray 127 gives 1 and 128 gives 0.
    // Threshold 0 therefore turns even black into 0.
    struct Case {
        int threshold, gray, byte;
    } cases[] = {
        {128, 127, 1}, {128, 128, 0}, {128, 255, 0}, {128, 0, 1}, {0, 0, 0}, {1, 0, 1}, {255, 254, 1}, {255, 255, 0},
    };
    for (const Case &c : cases) {
        // 77 is neither possible result, so an output byte left unwritten is noticed.
        uint8_t gray = (uint8_t)c.gray, raw = 77;
        rawpic_threshold(&gray, 1, 1, c.threshold, &raw);
        EXPECT_EQ(raw, c.byte) << "gray " << c.gray << " threshold " << c.threshold;
    }
}

TEST(RawpicDither, KeepsTheInkDensityOfAGrayRamp)
{
    // Column x holds gray x: each band of 32 columns should light about as
    // many pixels as its mean gray asks for.
    const int w = 256, h = 96;
    std::vector<uint8_t> gray(w * h), raw(w * h, 7);
    for (int i = 0; i < w * h; i++)
        gray[i] = (uint8_t)(i % w);
    rawpic_dither(gray.data(), w, h, 128, raw.data());
    for (uint8_t b : raw)
        ASSERT_TRUE(b == 0 || b == 1) << "byte " << (int)b;
    for (int x0 = 0; x0 < w; x0 += 32) {
        // The mean of 32 neighbouring grays is x0 + 15.5: the first band wants 15.5 / 255, about
        // 0.06, and the last 239.5 / 255, about 0.94.
        double want = (x0 + 15.5) / 255.0;
        EXPECT_NEAR(white_share(raw, w, x0, x0 + 32), want, 0.03) << "columns " << x0;
    }
    EXPECT_NEAR(white_share(raw, w, 0, w), 127.5 / 255.0, 0.01);
}

TEST(RawpicDither, FlatGraysAndExtremes)
{
    // Error that reaches the right and bottom edges is lost, so a light
    // or dark gray falls a little short on a small picture; pure black and
    // white stay spotless.
    struct Case {
        int gray;
        double tolerance;
    } cases[] = {{0, 0.0}, {255, 0.0}, {32, 0.01}, {64, 0.01}, {128, 0.01}, {200, 0.01}, {250, 0.01}};
    // There are 16384 pixels, so a tolerance of 0.01 is about 163 of them, while 0.0 lets not a
    // single pixel be wrong.
    const int w = 128, h = 128;
    for (const Case &c : cases) {
        std::vector<uint8_t> gray(w * h, (uint8_t)c.gray), raw(w * h);
        rawpic_dither(gray.data(), w, h, 128, raw.data());
        EXPECT_NEAR(white_share(raw, w, 0, w), c.gray / 255.0, c.tolerance) << "gray " << c.gray;
    }
}

TEST(RawpicDither, SameInputSameBytes)
{
    const int w = 97, h = 41;
    std::vector<uint8_t> gray(w * h);
    uint32_t s = 12345;
    for (uint8_t &g : gray) {
        // The fixed seed and the wrap of unsigned 32-bit arithmetic give the same noise on every
        // run.
        s = s * 1103515245u + 12345u;
        g = (uint8_t)(s >> 24);
    }
    // The two outputs start with different contents, so bytes that are skipped or depend on the
    // old value make the comparison fail.
    std::vector<uint8_t> a(w * h), b(w * h, 9);
    rawpic_dither(gray.data(), w, h, 128, a.data());
    rawpic_dither(gray.data(), w, h, 128, b.data());
    EXPECT_EQ(a, b);
}

TEST(RawpicSize, ParsesWxH)
{
    // Both numbers must be 1 to 16384, joined by a lower-case x with nothing before or after. The
    // last case does not fit in 32 bits and must be refused, not wrapped to a small number.
    struct Case {
        const char *text;
        bool ok;
        int w, h;
    } cases[] = {
        {"347x285", true, 347, 285}, {"1x1", true, 1, 1},
        {"16384x2", true, 16384, 2}, {"0x5", false, 0, 0},
        {"5x0", false, 0, 0},        {"x5", false, 0, 0},
        {"5x", false, 0, 0},         {"5", false, 0, 0},
        {"5x5x", false, 0, 0},       {"-3x4", false, 0, 0},
        {"3X4", false, 0, 0},        {" 3x4", false, 0, 0},
        {"16385x2", false, 0, 0},    {"99999999999x1", false, 0, 0},
    };
    for (const Case &c : cases) {
        int w = -1, h = -1;
        std::string err;
        EXPECT_EQ(rawpic_parse_size(c.text, &w, &h, &err), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(w, c.w) << c.text;
            EXPECT_EQ(h, c.h) << c.text;
        } else {
            // The message has to quote the rejected text.
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
    }
}

TEST(RawpicFiles, RefusesAPngOfAnotherSize)
{
    std::string png = tmp_path("small.png"), raw = tmp_path("small.raw");
    write_gray_png(png, 300, 200, std::vector<uint8_t>(300 * 200, 255));
    std::string err;
    EXPECT_FALSE(rawpic_png_to_raw(png, raw, 347, 285, 128, false, &err));
    EXPECT_EQ(err, png + " is 300x200, expected 347x285");
    // A refused conversion must not leave an output file behind.
    EXPECT_FALSE(fs::exists(raw));
}

TEST(RawpicFiles, RefusesARawOfTheWrongLength)
{
    // A 4x3 picture needs 12 bytes, so 11 and 13 are the nearest wrong lengths on either side.
    struct Case {
        size_t len;
        const char *held;
    } cases[] = {{0, " holds 0 bytes"}, {11, " holds 11 bytes"}, {13, " holds 13 bytes"}};
    for (const Case &c : cases) {
        std::string raw = tmp_path("short.raw"), png = tmp_path("short.png");
        write_bytes(raw, std::vector<uint8_t>(c.len, 0));
        std::string err;
        EXPECT_FALSE(rawpic_raw_to_png(raw, png, 4, 3, false, &err)) << c.len;
        EXPECT_EQ(err, raw + c.held + ", expected 12 for 4x3");
        EXPECT_FALSE(fs::exists(png));
    }
    std::string err;
    // tmp_path removes any old missing.raw, so the input really is absent. The error must name it.
    EXPECT_FALSE(rawpic_raw_to_png(tmp_path("missing.raw"), tmp_path("m.png"), 4, 3, false, &err));
    EXPECT_NE(err.find("missing.raw"), std::string::npos) << err;
}

TEST(RawpicFiles, PreviewShowsZeroWhite)
{
    // Byte 0 is what the demo draws in white; the inverse preview swaps.
    std::string raw = tmp_path("two.raw"), png = tmp_path("two.png");
    // The 9 shows that any nonzero byte, not just 1, is drawn black, or white when inverted.
    write_bytes(raw, {0, 1, 9, 0});
    for (bool inverse : {false, true}) {
        std::string err;
        ASSERT_TRUE(rawpic_raw_to_png(raw, png, 2, 2, inverse, &err)) << err;
        int w = 0, h = 0;
        std::vector<uint8_t> gray;
        ASSERT_TRUE(image_read_gray(png, &w, &h, &gray, &err)) << err;
        ASSERT_EQ(w, 2);
        ASSERT_EQ(h, 2);
        std::vector<uint8_t> want = {255, 0, 0, 255};
        if (inverse)
            want = {0, 255, 255, 0};
        EXPECT_EQ(gray, want) << "inverse " << inverse;
    }
}

TEST(RawpicFiles, RoundTripKeepsEveryByte)
{
    // Odd sizes so that a row or column slip shows; 0 and 1 only, which is
    // what to-raw writes.
    const int w = 37, h = 23;
    std::vector<uint8_t> bytes(w * h);
    uint32_t s = 99;
    for (uint8_t &b : bytes) {
        s = s * 1103515245u + 12345u;
        // Takes bit 16 because the lowest bit of this generator merely alternates between 0 and 1.
        b = (s >> 16) & 1;
    }
    // Different values in the first and last pixel ensure that both occur and that a picture
    // turned end to end is noticed.
    bytes[0] = 0;
    bytes[w * h - 1] = 1;
    std::string raw = tmp_path("trip.raw"), png = tmp_path("trip.png"), back = tmp_path("back.raw");
    write_bytes(raw, bytes);
    std::string err;
    ASSERT_TRUE(rawpic_raw_to_png(raw, png, w, h, false, &err)) << err;
    // Dithering must change nothing here: the PNG holds only 0 and 255, which leave no error to
    // spread. Byte 0 becomes 255 and returns as 0; byte 1 becomes 0 and returns as 1.
    for (bool dither : {false, true}) {
        ASSERT_TRUE(rawpic_png_to_raw(png, back, w, h, 128, dither, &err)) << err;
        EXPECT_EQ(read_bytes(back), bytes) << "dither " << dither;
    }
    // Through the inverse preview the picture comes back inverted.
    ASSERT_TRUE(rawpic_raw_to_png(raw, png, w, h, true, &err)) << err;
    ASSERT_TRUE(rawpic_png_to_raw(png, back, w, h, 128, false, &err)) << err;
    std::vector<uint8_t> flipped = read_bytes(back);
    // The sizes must match first, as the loop indexes flipped by the length of bytes.
    ASSERT_EQ(flipped.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); i++)
        ASSERT_EQ(flipped[i], 1 - bytes[i]) << "pixel " << i;
}
