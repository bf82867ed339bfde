// test_image.cpp - window extraction, PNG writing and reading in every PNG
// colour type, file errors, and the contact sheet's layout and labels.
#include <gtest/gtest.h>

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/font.h"
#include "media/image.h"
#include "kelvane.h"
#include "core/palette.h"
#include "test_files.h"

namespace {

std::string tmp_dir() { return test_files::scratch_dir(); }

// The whole bitmap, not just the visible window: BMP_HEIGHT rows, each BMP_PITCH bytes after the
// one before. Offsets into it are therefore y * BMP_PITCH + x.
std::vector<uint8_t> blank_bitmap(uint8_t fill = 0)
{
    return std::vector<uint8_t>(size_t(BMP_PITCH) * BMP_HEIGHT, fill);
}

// The picture has three bytes a pixel and no padding between rows, so pixel (x, y) starts at (y *
// w + x) * 3. Nothing checks the bounds; callers keep x and y inside the picture.
bool pixel_is(const RgbImage &img, int x, int y, const Rgb &c)
{
    const uint8_t *p = &img.rgb[(size_t(y) * img.w + x) * 3];
    return p[0] == c.r && p[1] == c.g && p[2] == c.b;
}

TEST(ImageWindow, MapsEveryVisiblePixelThroughThePalette)
{
    std::vector<uint8_t> bmp = blank_bitmap();
    // The index changes by 7 from column to column and by 13 from row to row, modulo 256, so a
    // window taken one pixel off expects a different palette entry almost everywhere.
    for (int y = 0; y < BMP_HEIGHT; y++)
        for (int x = 0; x < BMP_WIDTH; x++)
            bmp[y * BMP_PITCH + x] = uint8_t(x * 7 + y * 13);
    RgbImage img = image_from_window(bmp.data());
    ASSERT_EQ(img.w, 720);
    ASSERT_EQ(img.h, 480);
    ASSERT_EQ(img.rgb.size(), size_t(720 * 480 * 3));
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++) {
            // The window's origin is written out as numbers, so the test does not move along if
            // the constants for it change.
            uint8_t index = bmp[(y + 30) * BMP_PITCH + x + 120];
            // ASSERT ends the test at the first wrong pixel; a shifted window could otherwise
            // report up to 345600 of them.
            ASSERT_TRUE(pixel_is(img, x, y, kv_palette[index]))
                << "image " << x << "," << y << " is not palette entry " << int(index);
        }
}

TEST(ImageWindow, CornersAreBitmap120By30And839By509)
{
    std::vector<uint8_t> bmp = blank_bitmap();
    // The window is 720 by 480, so its last pixel is 120 + 719 = 839 across and 30 + 479 = 509
    // down.
    bmp[30 * BMP_PITCH + 120] = COLOR_WHITE;
    bmp[509 * BMP_PITCH + 839] = 109;
    // Just outside the window on every side.
    bmp[30 * BMP_PITCH + 119] = bmp[29 * BMP_PITCH + 120] = COLOR_WHITE;
    bmp[509 * BMP_PITCH + 840] = bmp[510 * BMP_PITCH + 839] = COLOR_WHITE;
    RgbImage img = image_from_window(bmp.data());
    EXPECT_TRUE(pixel_is(img, 0, 0, kv_palette[COLOR_WHITE]));
    EXPECT_TRUE(pixel_is(img, 719, 479, kv_palette[109]));
    // Two lit pixels of three bytes each make 6. This holds only while palette entry 0 is black
    // and both colours used have no zero channel, so a palette change can break the count without
    // any leak.
    int lit = 0;
    for (uint8_t v : img.rgb)
        lit += v != 0;
    EXPECT_EQ(lit, 6) << "pixels from outside the window leaked in";
}

// A PNG written with libpng's full API, so every colour type and depth can
// be made. `rows` holds the packed rows, top first.
struct PngShape {
    // `h` must not be 0, as the writer divides by it to find the row length. `depth` is in bits
    // per channel, or per index for a palette picture.
    int w, h, color_type, depth;
    std::vector<uint8_t> rows;
    std::vector<png_color> palette = {};
    // One alpha value for each palette entry, in order. Entries past its end are opaque, as the
    // PNG standard has it.
    std::vector<uint8_t> trns = {};
};

bool write_png_shape(const std::string &path, const PngShape &s)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point, where setjmp then returns nonzero.
    // `f`, `png` and `info` are set before it and not reassigned while libpng may still jump, so
    // their values are good for the cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, s.w, s.h, s.depth, s.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The palette and its alpha must be set before png_write_info, which writes the chunks that
    // precede the picture data.
    if (!s.palette.empty())
        png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.trns.empty())
        png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
    png_write_info(png, info);
    // The row length comes from the data, so `rows` must hold h rows of equal size. For the 2 x 2
    // one-bit picture that is 2 / 2 = 1 byte a row, its unused low bits being padding.
    size_t stride = s.rows.size() / s.h;
    for (int y = 0; y < s.h; y++)
        png_write_row(png, s.rows.data() + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only on closing, so a failed fclose means a failed write.
    return std::fclose(f) == 0;
}

TEST(ImagePng, ReadsEveryColourTypeAsLuma)
{
    // Packed pixels start at the high bits: 0x1b is 00 01 10 11, palette entries 0 to 3 in turn.
    // Shallow grays are stretched to the full range, so the 4-bit value 5 becomes 5 * 17 = 85.
    struct Case {
        const char *name;
        PngShape shape;
        // Luma weighs red, green and blue by 0.299, 0.587 and 0.114, rounded: pure red gives 76,
        // green 150, blue 29. Alpha blends onto black, so gray 200 at alpha 128 gives 200 * 128 /
        // 255 = 100, and anything at alpha 0 gives 0. In the palette case the third entry has no
        // alpha of its own and keeps its full 150.
        std::vector<uint8_t> want;
    } cases[] = {
        {"gray8", {3, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 77, 255}}, {0, 77, 255}},
        {"gray16", {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x80, 0x80, 0xff, 0xff}}, {128, 255}},
        {"gray1", {2, 2, PNG_COLOR_TYPE_GRAY, 1, {0x80, 0x40}}, {255, 0, 0, 255}},
        {"gray4", {2, 1, PNG_COLOR_TYPE_GRAY, 4, {0x5f}}, {85, 255}},
        {"gray+alpha", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {200, 128, 200, 0}}, {100, 0}},
        {"rgb8", {4, 1, PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 90, 90, 90}}, {76, 150, 29, 90}},
        {"rgb16", {1, 1, PNG_COLOR_TYPE_RGB, 16, {0, 0, 0xff, 0xff, 0, 0}}, {150}},
        {"rgba8",
         {3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 51}},
         {0, 29, 51}},
        {"palette8+tRNS",
         {3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2}, {{10, 20, 30}, {255, 255, 255}, {0, 255, 0}}, {255, 0}},
         {18, 0, 150}},
        {"palette2",
         {4, 1, PNG_COLOR_TYPE_PALETTE, 2, {0x1b}, {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {255, 255, 255}}},
         {0, 76, 29, 255}},
    };
    std::string dir = tmp_dir();
    for (const Case &c : cases) {
        std::string path = dir + "/" + c.name + ".png", err;
        ASSERT_TRUE(write_png_shape(path, c.shape)) << c.name;
        int w = 0, h = 0;
        std::vector<uint8_t> gray;
        ASSERT_TRUE(image_read_gray(path, &w, &h, &gray, &err)) << c.name << ": " << err;
        EXPECT_EQ(w, c.shape.w) << c.name;
        EXPECT_EQ(h, c.shape.h) << c.name;
        EXPECT_EQ(gray, c.want) << c.name;
    }
}

TEST(ImagePng, RoundTripKeepsSizeAndLuma)
{
    // The last colour uses all three weights at once: 17 * 0.299 + 200 * 0.587 + 99 * 0.114 =
    // 133.8, which rounds to 134. Equal channels must come back unchanged, as 128 does.
    struct Px {
        uint8_t r, g, b, luma;
    } px[] = {
        {0, 0, 0, 0},     {255, 255, 255, 255}, {128, 128, 128, 128}, {255, 0, 0, 76},
        {0, 255, 0, 150}, {0, 0, 255, 29},      {255, 255, 0, 226},   {17, 200, 99, 134},
    };
    RgbImage img;
    // Width and height differ, so swapping them would show.
    img.w = 4;
    img.h = 2;
    for (const Px &p : px)
        img.rgb.insert(img.rgb.end(), {p.r, p.g, p.b});
    std::string path = tmp_dir() + "/roundtrip.png", err;
    ASSERT_TRUE(image_write_png(path, img, &err)) << err;
    int w = 0, h = 0;
    std::vector<uint8_t> gray;
    ASSERT_TRUE(image_read_gray(path, &w, &h, &gray, &err)) << err;
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 2);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(gray[i], px[i].luma) << "pixel " << i;
}

TEST(ImagePng, BadFilesFailNamingTheFile)
{
    std::string dir = tmp_dir();
    std::string good = dir + "/good.png", err;
    RgbImage img;
    img.w = img.h = 16;
    img.rgb.assign(16 * 16 * 3, 100);
    ASSERT_TRUE(image_write_png(good, img, &err)) << err;
    // The damaged files below are made from these bytes of a valid one, so each has just the one
    // fault its name tells.
    std::string bytes = test_files::read_text(good);

    // The picture data's chunk with a CRC that does not fit its bytes.
    std::string bad_crc = bytes;
    // A PNG chunk is a four-byte length, a four-byte type, the data and a four-byte CRC. Finding
    // the type therefore puts the length four bytes before it.
    size_t idat = bad_crc.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // Guards the subtraction below, which would wrap round for an offset under 4.
    ASSERT_GE(idat, 4u);
    // Read as unsigned bytes: where char is signed, a length byte of 0x80 or more would turn
    // negative and spoil the sum.
    const uint8_t *len = (const uint8_t *)&bad_crc[idat - 4];
    // Skips the four type bytes and the data, whose length is stored high byte first, and lands on
    // the first byte of the CRC.
    size_t crc_at = idat + 4 + ((size_t)len[0] << 24 | len[1] << 16 | len[2] << 8 | len[3]);
    ASSERT_LT(crc_at, bad_crc.size());
    // XOR with a nonzero value is certain to change the byte, whatever it was, so the CRC cannot
    // still match.
    bad_crc[crc_at] ^= 0x55;

    // "header only" keeps the eight-byte PNG signature and nothing else. It passes for a PNG and
    // must then fail as damaged, unlike the text file, which fails on the signature itself.
    struct Case {
        const char *name;
        std::string content;   // not written for "missing"
        const char *says;      // what the message gives after "PATH: "
    } cases[] = {
        {"missing", "", "cannot open"},
        {"empty", "", "not a PNG file (it is empty)"},
        {"text", "this is not a picture\n", "not a PNG file"},
        {"header only", bytes.substr(0, 8), "damaged PNG data: the data ends before"},
        {"truncated", bytes.substr(0, bytes.size() / 2), "damaged PNG data: "},
        {"bad crc", bad_crc, "damaged PNG data: IDAT: CRC error"},
    };
    for (const Case &c : cases) {
        std::string path = dir + "/bad " + c.name + ".png";
        // Clears away any file of that name so that "missing" really is missing. Removing a file
        // that is not there is no error.
        std::filesystem::remove(path);
        // The name is tested, not the content, because "empty" has no content either but needs its
        // file. The temporary stream closes at the end of the statement, so the bytes are written
        // out before the read.
        if (std::string(c.name) != "missing")
            std::ofstream(path, std::ios::binary) << c.content;
        int w = -1, h = -1;
        std::vector<uint8_t> gray;
        std::string e;
        EXPECT_FALSE(image_read_gray(path, &w, &h, &gray, &e)) << c.name;
        // The path must open the message, not just occur in it; the 2 covers the colon and the
        // blank.
        EXPECT_EQ(e.compare(0, path.size() + 2, path + ": "), 0) << c.name << ": " << e;
        EXPECT_NE(e.find(c.says), std::string::npos) << c.name << ": " << e;
        // libpng's default reader says "Read Error" when the data runs out. The message has to put
        // that in the reader's own words.
        EXPECT_EQ(e.find("Read Error"), std::string::npos) << c.name << ": libpng's bare words";
        // From memory the same, with the name given.
        if (std::string(c.name) != "missing") {
            // A fresh string, so the message from the file read above cannot satisfy this check.
            std::string m;
            EXPECT_FALSE(
                image_decode_gray((const uint8_t *)c.content.data(), c.content.size(), "mem.png", &w, &h, &gray, &m));
            EXPECT_NE(m.find("mem.png: " + std::string(c.says)), std::string::npos) << m;
        }
    }
}

TEST(ImagePng, WriteFailuresNameTheFile)
{
    RgbImage ok;
    ok.w = ok.h = 2;
    ok.rgb.assign(12, 0);
    // A 2 x 2 picture needs 12 bytes and this one has 11. The writer has to compare the size with
    // w and h first, or its last row would run past the end of the vector.
    RgbImage short_rgb = ok;
    short_rgb.rgb.pop_back();
    RgbImage empty;
    struct Case {
        const char *name;
        std::string path;
        const RgbImage *img;
    } cases[] = {
        {"no such folder", tmp_dir() + "/no/such/folder/x.png", &ok},
        {"rgb too short", tmp_dir() + "/short.png", &short_rgb},
        {"empty picture", tmp_dir() + "/empty.png", &empty},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_FALSE(image_write_png(c.path, *c.img, &err)) << c.name;
        EXPECT_NE(err.find(c.path), std::string::npos) << c.name << ": " << err;
    }
}

// A bitmap whose visible window is one colour and the rest another, so a
// sheet that took the wrong part of the bitmap shows it.
std::vector<uint8_t> window_frame(uint8_t inside, uint8_t outside = COLOR_WHITE)
{
    // The whole bitmap gets the outside colour first, then the window is painted over it.
    std::vector<uint8_t> bmp = blank_bitmap(outside);
    for (int y = 0; y < BMP_VISIBLE_HEIGHT; y++)
        for (int x = 0; x < BMP_VISIBLE_WIDTH; x++)
            bmp[(BMP_VISIBLE_Y + y) * BMP_PITCH + BMP_VISIBLE_X + x] = inside;
    return bmp;
}

// The box starts inside out, minimum far above maximum, so the first matching pixel sets all four
// sides. With no match, `count` stays 0 and the sides mean nothing. Both ends are inclusive, so
// the width is x1 - x0 + 1.
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1, count = 0;
};

// Pixels are found by colour alone. A frame's colour must therefore differ from those of the other
// frames, the background and the labels, or its box takes in their pixels too.
Box box_of(const RgbImage &img, const Rgb &c)
{
    Box b;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++)
            if (pixel_is(img, x, y, c)) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x);
                b.y1 = std::max(b.y1, y);
                b.count++;
            }
    return b;
}

TEST(ContactSheet, GrowsByWholeCellsFourToARow)
{
    // Measures the sheet for n blank frames, and checks on the way that the pixel data matches the
    // size reported.
    auto size_for = [](int n) {
        std::vector<SheetFrame> frames(n, SheetFrame{0, blank_bitmap()});
        RgbImage img = image_contact_sheet(frames);
        EXPECT_EQ(img.rgb.size(), size_t(img.w) * img.h * 3) << n << " frames";
        return std::make_pair(img.w, img.h);
    };
    EXPECT_EQ(size_for(0), std::make_pair(0, 0));
    auto s1 = size_for(1), s2 = size_for(2), s4 = size_for(4), s5 = size_for(5), s9 = size_for(9);
    // The difference between one and two frames is the step from cell to cell. Margins cancel out,
    // so the test does not fix their size, and four frames must be the width of one plus three
    // steps.
    int cell_w = s2.first - s1.first;
    EXPECT_GE(s1.first, 360);
    // The 720 x 480 window is halved to 360 x 240, and the label needs at least one line of the
    // font below it.
    EXPECT_GE(s1.second, 240 + FONT_HEIGHT) << "no room for the label";
    EXPECT_GE(cell_w, 360);
    EXPECT_EQ(s4.first, s1.first + 3 * cell_w);
    EXPECT_EQ(s4.second, s1.second);
    EXPECT_EQ(s5.first, s4.first) << "a fifth frame starts a new row";
    EXPECT_EQ(s9.first, s4.first);
    int row_h = s5.second - s4.second;
    EXPECT_GE(row_h, 240 + FONT_HEIGHT);
    // Nine frames fill two rows and start a third, which is two row steps more than a single row.
    EXPECT_EQ(s9.second, s4.second + 2 * row_h);
}

TEST(ContactSheet, EachFrameFillsItsOwnCell)
{
    // Six frames make a full row of four and a short row of two, so steps both across and down can
    // be measured.
    const uint8_t colours[] = {4, 5, 109, 120, 130, 60};
    std::vector<SheetFrame> frames;
    for (uint8_t c : colours)
        frames.push_back({1000, window_frame(c)});
    RgbImage img = image_contact_sheet(frames);
    std::vector<Box> boxes;
    for (uint8_t c : colours) {
        Box b = box_of(img, kv_palette[c]);
        EXPECT_EQ(b.x1 - b.x0 + 1, 360) << "colour " << int(c);
        EXPECT_EQ(b.y1 - b.y0 + 1, 240) << "colour " << int(c);
        // A box of the right size could still have holes; only a count equal to its area makes it
        // solid.
        EXPECT_EQ(b.count, 360 * 240) << "colour " << int(c) << " is not one solid cell";
        boxes.push_back(b);
    }
    // Frame 4 is the first of the second row, straight below frame 0.
    int pitch_x = boxes[1].x0 - boxes[0].x0, pitch_y = boxes[4].y0 - boxes[0].y0;
    EXPECT_GE(pitch_x, 360);
    EXPECT_GE(pitch_y, 240 + FONT_HEIGHT);
    for (size_t i = 0; i < boxes.size(); i++) {
        // Frame 5, for example, belongs in column 5 % 4 = 1 of row 5 / 4 = 1.
        EXPECT_EQ(boxes[i].x0, boxes[0].x0 + int(i % 4) * pitch_x) << "frame " << i;
        EXPECT_EQ(boxes[i].y0, boxes[0].y0 + int(i / 4) * pitch_y) << "frame " << i;
    }
}

// Where no frame or label is, the sheet is its one background colour:
// around and between the cells, in the room a short last row lacks, and in
// the cell of a frame of the wrong size.
TEST(ContactSheet, BackgroundIsEverywhereTheCellsAreNot)
{
    const uint8_t colours[] = {4, 5, 109, 120, 130, 60};
    std::vector<SheetFrame> frames;
    for (uint8_t c : colours)
        frames.push_back({1000, window_frame(c)});
    frames[1].bitmap.resize(100);   // a broken caller's frame: its cell stays blank
    RgbImage img = image_contact_sheet(frames);
    // Frames 0, 2 and 4 give the layout because frame 1 is not drawn and has no box. Frame 2 lies
    // two columns on, hence the division by 2 below.
    Box first = box_of(img, kv_palette[colours[0]]), third = box_of(img, kv_palette[colours[2]]);
    Box fifth = box_of(img, kv_palette[colours[4]]);
    ASSERT_EQ(first.count, 360 * 240);
    EXPECT_EQ(box_of(img, kv_palette[colours[1]]).count, 0) << "the broken frame was drawn";
    // The margin round the sheet is the gap between cells.
    int gap = first.x0, pitch_x = (third.x0 - first.x0) / 2, pitch_y = fifth.y0 - first.y0;
    // A row step is the picture's 240, the label strip and one gap, so the strip is what remains
    // after taking off the other two.
    int label_h = pitch_y - 240 - gap;
    ASSERT_GT(gap, 0);
    ASSERT_GT(label_h, 0);
    // The top left pixel lies in the margin, which the check on `gap` has just shown to exist.
    Rgb bg = {img.rgb[0], img.rgb[1], img.rgb[2]};

    int wrong = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++) {
            bool covered = false;
            for (int i = 0; i < int(frames.size()); i++) {
                int cx = first.x0 + (i % 4) * pitch_x, cy = first.y0 + (i / 4) * pitch_y;
                // For the broken frame only the strip below the picture counts as covered, so its
                // 360 x 240 area must be pure background.
                int top = i == 1 ? cy + 240 : cy;   // only its label is drawn
                covered |= x >= cx && x < cx + 360 && y >= top && y < cy + 240 + label_h;
            }
            // `wrong` goes up for every stray pixel, but the position is kept only when it was
            // still 0, that is, for the first.
            if (!covered && !pixel_is(img, x, y, bg) && wrong++ == 0) {
                first_x = x;
                first_y = y;
            }
        }
    EXPECT_EQ(wrong, 0) << "pixels outside the cells that are not background, the first at " << first_x << ","
                        << first_y;
}

// Every pattern whose 2 x 2 blocks hold two white and two black pixels must
// halve to mid gray: each drops a different pixel of the block if misread.
TEST(ContactSheet, HalvesWithA2x2BoxFilter)
{
    // Averaging along one axis only would still pass the checkerboard, but would fail on the rows
    // or the columns.
    struct Case {
        const char *name;
        bool (*white)(int x, int y);
    } cases[] = {
        {"checkerboard", [](int x, int y) { return (x + y) % 2 == 1; }},
        {"rows", [](int, int y) { return y % 2 == 0; }},
        {"columns", [](int x, int) { return x % 2 == 1; }},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bmp = window_frame(COLOR_BLACK);
        for (int y = 0; y < BMP_VISIBLE_HEIGHT; y++)
            for (int x = 0; x < BMP_VISIBLE_WIDTH; x++)
                if (c.white(x, y))
                    bmp[(BMP_VISIBLE_Y + y) * BMP_PITCH + BMP_VISIBLE_X + x] = COLOR_WHITE;
        RgbImage img = image_contact_sheet({{0, bmp}});
        // Two white and two black pixels give 510 / 4 = 127.5, which must round up to 128. Taking
        // one pixel of the block would give 0 or 255.
        Box gray = box_of(img, {128, 128, 128});
        EXPECT_EQ(gray.count, 360 * 240) << c.name << ": white and black average to mid gray";
        EXPECT_EQ(gray.x1 - gray.x0 + 1, 360) << c.name;
    }
}

TEST(ContactSheet, OneBlockBecomesOnePixel)
{
    // Window pixels (10..11, 6..7) are one block: pixel (5, 3) of the cell.
    std::vector<uint8_t> bmp = window_frame(COLOR_BLACK);
    for (int y = 6; y < 8; y++)
        for (int x = 10; x < 12; x++)
            bmp[(BMP_VISIBLE_Y + y) * BMP_PITCH + BMP_VISIBLE_X + x] = COLOR_WHITE;
    RgbImage img = image_contact_sheet({{0, bmp}});
    Box white = box_of(img, {255, 255, 255}), black = box_of(img, kv_palette[COLOR_BLACK]);
    ASSERT_EQ(white.count, 1);
    // All other pixels of the cell stay black, so nothing bled into the neighbours. The exact
    // count also needs the background and the label to be free of this black.
    EXPECT_EQ(black.count, 360 * 240 - 1);
    // Measured from the black area's corner, which is the cell's own, so the sheet's margin does
    // not matter.
    EXPECT_EQ(white.x0 - black.x0, 5);
    EXPECT_EQ(white.y0 - black.y0, 3);
}

// The ink of `text` as the host font draws it, as rows of '#' and '.',
// trimmed to its bounding box.
std::vector<std::string> trimmed(const std::vector<std::string> &rows)
{
    // `top` and `left` start past any real position so that the first inked row pulls them in. The
    // rows ".#." and "..#" have ink in columns 1 to 2 and come out as "#." and ".#".
    size_t top = rows.size(), bottom = 0, left = std::string::npos, right = 0;
    for (size_t y = 0; y < rows.size(); y++) {
        size_t l = rows[y].find('#'), r = rows[y].rfind('#');
        if (l == std::string::npos)
            continue;
        top = std::min(top, y);
        bottom = y;
        left = std::min(left, l);
        right = std::max(right, r);
    }
    std::vector<std::string> out;
    // Without ink `top` stays at rows.size(), and the second condition keeps the loop from reading
    // a row, even when there are no rows at all and top equals bottom.
    for (size_t y = top; y <= bottom && top < rows.size(); y++)
        out.push_back(rows[y].substr(left, right - left + 1));
    return out;
}

std::vector<std::string> font_ink(const char *text)
{
    std::vector<uint8_t> bmp = blank_bitmap();
    // The text is drawn with index 1 on a bitmap of zeros, and the width returned says how many
    // columns to read back.
    int w = font_draw(bmp.data(), 0, 0, text, 1, 0);
    std::vector<std::string> rows(FONT_HEIGHT);
    for (int y = 0; y < FONT_HEIGHT; y++)
        for (int x = 0; x < w; x++)
            rows[y] += bmp[y * BMP_PITCH + x] == 1 ? '#' : '.';
    return trimmed(rows);
}

// Light pixels in the strip under a frame's cell, as rows of '#' and '.'.
// The frames must be dark in green (grays, reds), as the next row's cells
// may fall in the rows read.
std::vector<std::string> label_ink(const RgbImage &img, const Box &cell)
{
    std::vector<std::string> rows;
    // Reads up to two font heights below the picture but stops at the sheet's end. The label may
    // thus sit anywhere in the strip, as trimming drops the blank rows and columns around it.
    for (int y = cell.y1 + 1; y < std::min(img.h, cell.y1 + 1 + 2 * FONT_HEIGHT); y++) {
        std::string row;
        // The + 1 below picks the green byte of each pixel, and above 128 counts as ink.
        for (int x = cell.x0; x <= cell.x1; x++)
            row += img.rgb[(size_t(y) * img.w + x) * 3 + 1] > 128 ? '#' : '.';
        rows.push_back(row);
    }
    return trimmed(rows);
}

TEST(ContactSheet, LabelsShowTheTimeInTheHostFont)
{
    // Time 7 needs zeros filled in after the point. For -1500 the sign may appear only once,
    // although both -1500 / 1000 and -1500 % 1000 are negative in C++.
    struct Case {
        int t_ms;
        const char *label;
        uint8_t colour;
    } cases[] = {
        {12345, "12.345 s", 38},   {0, "0.000 s", 40},       {7, "0.007 s", 42},
        {111000, "111.000 s", 44}, {-1500, "-1.500 s", 130},
    };
    std::vector<SheetFrame> frames;
    for (const Case &c : cases)
        frames.push_back({c.t_ms, window_frame(c.colour, COLOR_BLACK)});
    RgbImage img = image_contact_sheet(frames);
    for (const Case &c : cases) {
        Box cell = box_of(img, kv_palette[c.colour]);
        ASSERT_EQ(cell.count, 360 * 240) << c.label;
        std::vector<std::string> got = label_ink(img, cell), want = font_ink(c.label);
        // If the font drew nothing, two empty inks would compare equal and the test would pass
        // without seeing a label.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(got, want) << "label of " << c.t_ms << " ms is not \"" << c.label << "\"";
    }
}

}   // namespace
