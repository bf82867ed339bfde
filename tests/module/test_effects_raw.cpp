// test_effects_raw.cpp - the three raw image renderers. Besides
// the telling cases, the distorting renderers are compared with their
// plain forms (reference_renderers.h) over random pictures and random
// jitter.
// Pictures end at an inaccessible page, so a read past the w * h bytes
// (the x == w sample of the last row) would crash the test.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "demo.h"
#include "fake_host.h"
#include "reference_renderers.h"

namespace {

// w * h bytes whose last byte is followed by a PROT_NONE page.
class Picture {
public:
    Picture(int w, int h, const std::vector<uint8_t> &bytes) : w_(w), h_(h), buf_(bytes.size(), bytes.data()) {}
    const uint8_t *data() const { return buf_.data(); }
    int w() const { return w_; }
    int h() const { return h_; }
    uint8_t at(int x, int y) const { return buf_.data()[(size_t)y * w_ + x]; }
    size_t size() const { return (size_t)w_ * h_; }

private:
    int w_, h_;
    GuardedBuffer buf_;
};

std::vector<uint8_t> random_bytes(std::mt19937 &eng, size_t n, int ink_percent = 40)
{
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = (int)(eng() % 100) < ink_percent ? 0 : (uint8_t)(1 + eng() % 255);
    return v;
}

// The picture of one round against a reference: a small one of random
// size, every 50th round one of the logo's size.
Picture random_picture(std::mt19937 &eng, int round)
{
    int w = 1 + (int)(eng() % 12), h = 1 + (int)(eng() % 12);
    if (round % 50 == 0) {
        w = 347;
        h = 285;
    }
    return Picture(w, h, random_bytes(eng, (size_t)w * h));
}

// A bitmap as the module sees it, to build the expected picture in.
struct Bitmap {
    std::vector<uint8_t> px = std::vector<uint8_t>(BMP_PITCH * BMP_HEIGHT, 0);
    void plot(long long x, long long y, uint8_t c)
    {
        if (x >= 0 && x < BMP_WIDTH && y >= 0 && y < BMP_HEIGHT)
            px[y * BMP_PITCH + x] = c;
    }
};

using Cells = std::set<std::pair<int, int>>;

class Raw : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_reset();
        std::memset(fire_array, 0, sizeof fire_array);
    }
    uint8_t *buf() { return BMP_VRAM_START(bmp_vram_idle()); }
    uint8_t at(int x, int y) const { return fake().idle[y * BMP_PITCH + x]; }
    size_t lit() const
    {
        size_t n = 0;
        for (uint8_t b : fake().idle)
            n += b != 0;
        return n;
    }
    static Cells hot_cells()
    {
        Cells c;
        for (int x = 0; x < FIRE_WIDTH; x++)
            for (int y = 0; y < FIRE_HEIGHT; y++)
                if (fire_array[x][y] == 255)
                    c.insert({x, y});
        return c;
    }
};

// ---- renderRAW -----------------------------------------------------------

TEST_F(Raw, ColourRule)
{
    Picture p(2, 1, {0, 9});
    struct Case {
        int inverse;
        uint8_t at0, at1;
    };
    const Case cases[] = {{0, 1, 2}, {1, 2, 1}, {2, 1, 2}, {-1, 1, 2}, {255, 1, 2}};
    for (const Case &c : cases) {
        SetUp();
        renderRAW(buf(), p.data(), 300, 200, 2, 1, c.inverse, 1);
        EXPECT_EQ(at(300, 200), c.at0) << "inverse " << c.inverse;
        EXPECT_EQ(at(301, 200), c.at1) << "inverse " << c.inverse;
        EXPECT_EQ(lit(), 2u);
    }
}

TEST_F(Raw, RenderRawDrawsEveryPixelAndTakesNoRand)
{
    std::mt19937 eng(3);
    Picture p(37, 23, random_bytes(eng, 37 * 23));
    for (int inverse : {0, 1}) {
        SetUp();
        renderRAW(buf(), p.data(), 100, 200, p.w(), p.h(), inverse, 7);
        Bitmap want;
        for (int y = 0; y < p.h(); y++)
            for (int x = 0; x < p.w(); x++)
                want.plot(100 + x, 200 + y, (p.at(x, y) != 0) == (inverse == 1) ? 7 : 2);
        EXPECT_TRUE(fake().idle == want.px);
        EXPECT_EQ(lit(), p.size());
        EXPECT_EQ(fake().rand_calls, 0);
    }
}

TEST_F(Raw, RenderRawClipsAtTheBitmapAndTheIntLimits)
{
    std::mt19937 eng(4);
    Picture p(20, 12, random_bytes(eng, 240));
    struct Case {
        int xs, ys;
    };
    const Case cases[] = {{950, 530},        {-5, -3},          {-19, 100},    {959, 539},        {-20, -12},
                          {INT_MAX - 2, 10}, {10, INT_MAX - 5}, {INT_MIN, 10}, {10, INT_MIN + 3}, {960, 0}};
    for (const Case &c : cases) {
        SetUp();
        renderRAW(buf(), p.data(), c.xs, c.ys, p.w(), p.h(), 0, 9);
        Bitmap want;
        for (int y = 0; y < p.h(); y++)
            for (int x = 0; x < p.w(); x++)
                want.plot((long long)c.xs + x, (long long)c.ys + y, p.at(x, y) ? 2 : 9);
        EXPECT_TRUE(fake().idle == want.px) << c.xs << "," << c.ys;
    }
}

TEST_F(Raw, EmptyPictures)
{
    Picture p(4, 4, std::vector<uint8_t>(16, 0));
    renderRAW(buf(), p.data(), 200, 200, 4, 0, 0, 1);
    renderRAW(buf(), p.data(), 200, 200, 0, 4, 0, 1);
    renderRAW(buf(), p.data(), 200, 200, -3, 4, 0, 1);
    renderRAWDistort(buf(), p.data(), 200, 200, 4, 0, 0, 1);
    renderRAWDistort(buf(), p.data(), 200, 200, 4, -1, 0, 1);
    renderRAWDistortToFireArray(buf(), p.data(), 200, 200, 4, 0, 0, 1);
    EXPECT_EQ(fake().rand_calls, 0);   // h <= 0: nothing, no rand
    EXPECT_EQ(lit(), 0u);

    // w <= 0: no pixel, but the row jitters are taken.
    script_rand({0});
    renderRAWDistort(buf(), p.data(), 200, 200, 0, 5, 0, 1);
    EXPECT_EQ(fake().rand_calls, 3);   // rows 0, 1, 2: y < h - 2
    renderRAWDistortToFireArray(buf(), p.data(), 200, 200, -1, 5, 0, 1);
    EXPECT_EQ(fake().rand_calls, 3 + 5);   // every row
    EXPECT_EQ(lit(), 0u);
    EXPECT_TRUE(hot_cells().empty());
}

// ---- renderRAWDistort ----------------------------------------------------

TEST_F(Raw, DistortWithEvenRandIsRenderRaw)
{
    std::mt19937 eng(5);
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {3, 3}, {347, 285}};
    for (const Size &sz : sizes) {
        Picture p(sz.w, sz.h, random_bytes(eng, (size_t)sz.w * sz.h));
        for (int inverse : {0, 1}) {
            SetUp();
            renderRAW(buf(), p.data(), 302, 111, sz.w, sz.h, inverse, 1);
            std::vector<uint8_t> plain = fake().idle;
            SetUp();
            fake().rand_source = [&eng]() { return (int)(eng() % 16384) * 2; };
            renderRAWDistort(buf(), p.data(), 302, 111, sz.w, sz.h, inverse, 1);
            EXPECT_TRUE(fake().idle == plain) << sz.w << "x" << sz.h;
            int jitters = sz.h > 2 ? sz.h - 2 : 0;
            EXPECT_EQ(fake().rand_calls, jitters + sz.w * sz.h) << sz.w << "x" << sz.h;
        }
    }
}

TEST_F(Raw, DistortOnOneOrTwoRowsTakesNoRowJitter)
{
    Picture p2(3, 2, std::vector<uint8_t>(6, 0));
    // The first call is row 0's first column jitter.
    fake().rand_source = [n = 0]() mutable { return n++ == 0 ? 1 : 0; };
    renderRAWDistort(buf(), p2.data(), 200, 100, 3, 2, 0, 1);
    EXPECT_EQ(at(200, 100), 0);   // column 0 of row 0 skipped
    EXPECT_EQ(at(201, 100), 1);
    EXPECT_EQ(at(202, 100), 1);
    EXPECT_EQ(at(200, 101), 1);
    EXPECT_EQ(fake().rand_calls, 2 + 3);

    SetUp();
    Picture p1(3, 1, std::vector<uint8_t>(3, 0));
    fake().rand_source = [n = 0]() mutable { return n++ == 0 ? 1 : 0; };
    renderRAWDistort(buf(), p1.data(), 200, 100, 3, 1, 0, 1);
    EXPECT_EQ(at(200, 100), 0);
    EXPECT_EQ(at(201, 100), 1);
    EXPECT_EQ(fake().rand_calls, 2);

    // Three rows: the first call is the row jitter, skipping row 0.
    SetUp();
    Picture p3(3, 3, std::vector<uint8_t>(9, 0));
    fake().rand_source = [n = 0]() mutable { return n++ == 0 ? 1 : 0; };
    renderRAWDistort(buf(), p3.data(), 200, 100, 3, 3, 0, 1);
    EXPECT_EQ(at(200, 100), 0);
    EXPECT_EQ(at(201, 100), 0);
    EXPECT_EQ(at(200, 101), 1);
    EXPECT_EQ(at(200, 102), 1);
    EXPECT_EQ(fake().rand_calls, 1 + 3 + 3);
}

TEST_F(Raw, DistortWithOddRandSkipsEveryOtherRowAndColumn)
{
    script_rand({1});
    // Even width: the last sample of a row is column w - 1. Rows 0..3 take
    // the row jitter (y < h - 2): drawn rows 1, 3, 4, 5.
    Picture even(6, 6, std::vector<uint8_t>(36, 0));
    renderRAWDistort(buf(), even.data(), 200, 100, 6, 6, 0, 1);
    std::set<std::pair<int, int>> want;
    for (int y : {1, 3, 4, 5})
        for (int x : {1, 3, 5})
            want.insert({200 + x, 100 + y});
    std::set<std::pair<int, int>> got;
    for (int y = 0; y < BMP_HEIGHT; y++)
        for (int x = 0; x < BMP_WIDTH; x++)
            if (at(x, y))
                got.insert({x, y});
    EXPECT_EQ(got, want);

    // Odd width: rows 1 and 2 end with the sample at x = w, the next row's
    // first byte, one right of the picture; the last row, 3, does not.
    SetUp();
    script_rand({1});
    Picture odd(5, 4, std::vector<uint8_t>(20, 0));
    renderRAWDistort(buf(), odd.data(), 200, 100, 5, 4, 0, 1);
    want.clear();
    for (int y : {1, 2})
        for (int x : {1, 3, 5})
            want.insert({200 + x, 100 + y});
    want.insert({201, 103});
    want.insert({203, 103});
    got.clear();
    for (int y = 0; y < BMP_HEIGHT; y++)
        for (int x = 0; x < BMP_WIDTH; x++)
            if (at(x, y))
                got.insert({x, y});
    EXPECT_EQ(got, want);
}

TEST_F(Raw, TheSampleAtXEqualsWReadsTheNextRowOnlyBelowTheLastRow)
{
    // Odd width 3, two rows, rand odd: row 0 samples x = 1 and x = 3, the
    // latter being row 1's first byte, drawn one right of the picture. Row
    // 1 samples x = 1; its x = 3 sample has no byte and draws nothing.
    Picture p(3, 2, {0, 0, 0, 7, 0, 0});
    script_rand({1});
    renderRAWDistort(buf(), p.data(), 200, 100, 3, 2, 0, 1);
    EXPECT_EQ(at(201, 100), 1);
    EXPECT_EQ(at(203, 100), COLOR_BLACK);   // byte 7: not ink
    EXPECT_EQ(at(201, 101), 1);
    EXPECT_EQ(at(203, 101), 0);
    EXPECT_EQ(lit(), 3u);
    EXPECT_EQ(fake().rand_calls, 2 + 2);

    // One pixel wide, rand 0, 1, 0, 1: row 0 (row jitter 0) samples x = 1,
    // byte 1 (5, ink with inverse 1), at (201, 100); row 1 (y = h - 2, no
    // row jitter) samples x = 0; row 2, the last, jitters to x = 1 = w and
    // draws nothing.
    SetUp();
    Picture q(1, 3, {0, 5, 0});
    script_rand({0, 1});
    renderRAWDistort(buf(), q.data(), 200, 100, 1, 3, 1, 4);
    EXPECT_EQ(at(201, 100), 4);
    EXPECT_EQ(at(200, 101), 4);
    EXPECT_EQ(at(201, 102), 0);
    EXPECT_EQ(lit(), 2u);
    EXPECT_EQ(fake().rand_calls, 4);
}

TEST_F(Raw, DistortMatchesTheReference)
{
    std::mt19937 eng(6);
    for (int round = 0; round < 300; round++) {
        SetUp();
        Picture p = random_picture(eng, round);
        int w = p.w(), h = p.h();
        int xs = (int)(eng() % 1000) - 20, ys = (int)(eng() % 580) - 20;
        int inverse = (int)(eng() % 3);
        uint8_t fill = (uint8_t)(3 + eng() % 200);
        uint32_t seed = eng();
        int bias = (int)(eng() % 3);   // mostly even, mostly odd, or even odds
        auto source = [seed, bias]() {
            auto e = std::make_shared<std::mt19937>(seed);
            return std::function<int()>([e, bias]() {
                int v = (int)((*e)() & 0x7fff);
                if (bias < 2 && (*e)() % 4)
                    v = (v & ~1) | bias;
                return v;
            });
        };
        fake().rand_source = source();
        renderRAWDistort(buf(), p.data(), xs, ys, w, h, inverse, fill);
        int fast_calls = fake().rand_calls;
        Bitmap want;
        fake().rand_source = source();
        reference_renderRAWDistort(want.px.data(), p.data(), xs, ys, w, h, inverse, fill);
        ASSERT_TRUE(fake().idle == want.px) << "round " << round << " " << w << "x" << h;
        ASSERT_EQ(fast_calls, fake().rand_calls - fast_calls) << "round " << round;
    }
}

// ---- renderRAWDistortToFireArray ------------------------------------------

TEST_F(Raw, IgniteWithEvenRandDrawsAndHeatsEveryInkPixel)
{
    std::mt19937 eng(7);
    Picture logo(347, 285, random_bytes(eng, 347 * 285));
    for (int inverse : {0, 1}) {
        SetUp();
        fake().rand_source = [&eng]() { return (int)(eng() % 16384) * 2; };
        renderRAWDistortToFireArray(buf(), logo.data(), 302, 111, 347, 285, inverse, 1);
        Bitmap want;
        Cells cells;
        for (int y = 0; y < 285; y++)
            for (int x = 0; x < 347; x++)
                if ((logo.at(x, y) != 0) == (inverse == 1)) {
                    want.plot(302 + x, 111 + y, 1);
                    cells.insert({(302 + x - 120) / 2, (111 + y - 30) / 4});
                }
        EXPECT_TRUE(fake().idle == want.px);
        EXPECT_EQ(hot_cells(), cells);
        EXPECT_EQ(fake().rand_calls, 285 * (1 + 347));
    }
}

TEST_F(Raw, IgniteOfTheLogoStaysInItsCells)
{
    Picture logo(347, 285, std::vector<uint8_t>(347 * 285, 0));   // all ink
    script_rand({1, 0, 1, 1, 0, 0, 1});
    renderRAWDistortToFireArray(buf(), logo.data(), 302, 111, 347, 285, 0, 1);
    for (int x = 0; x < FIRE_WIDTH; x++)
        for (int y = 0; y < FIRE_HEIGHT; y++)
            if (fire_array[x][y]) {
                ASSERT_EQ(fire_array[x][y], 255);
                ASSERT_TRUE(x >= 91 && x <= 264 && y >= 20 && y <= 91) << x << "," << y;
            }
    EXPECT_EQ(fire_array[91][20], 255);
    EXPECT_EQ(fire_array[264][91], 255);
}

TEST_F(Raw, IgniteAlwaysDrawsAOneRowPicture)
{
    for (int r : {0, 1}) {
        SetUp();
        Picture p(4, 1, {0, 0, 0, 0});
        script_rand({r});
        renderRAWDistortToFireArray(buf(), p.data(), 200, 100, 4, 1, 0, 3);
        if (r) {
            // y jitters to 1 = h, back to 0; columns 1 and 3.
            EXPECT_EQ(at(201, 100), 3);
            EXPECT_EQ(at(203, 100), 3);
            EXPECT_EQ(lit(), 2u);
            EXPECT_EQ(hot_cells(), (Cells{{40, 17}, {41, 17}}));
            EXPECT_EQ(fake().rand_calls, 1 + 2);
        } else {
            EXPECT_EQ(lit(), 4u);
            EXPECT_EQ(hot_cells(), (Cells{{40, 17}, {41, 17}}));
            EXPECT_EQ(fake().rand_calls, 1 + 4);
        }
    }
}

TEST_F(Raw, IgniteRowJitterOnEveryRow)
{
    // rand odd: y = 0 -> 1, 2 -> 3, 4 -> 5; with h = 5 the last jitter
    // lands on h and draws row 4 instead.
    script_rand({1});
    Picture p(2, 5, std::vector<uint8_t>(10, 0));
    renderRAWDistortToFireArray(buf(), p.data(), 200, 100, 2, 5, 0, 3);
    for (int y = 0; y < 5; y++)
        EXPECT_EQ(at(201, 100 + y), (y == 1 || y == 3 || y == 4) ? 3 : 0) << y;
}

TEST_F(Raw, IgniteOfNonInkDrawsNothingButTakesItsRand)
{
    Picture p(9, 6, std::vector<uint8_t>(54, 200));
    for (int i = 0; i < FIRE_WIDTH; i++)
        fire_array[i][50] = 7;
    script_rand({0});
    renderRAWDistortToFireArray(buf(), p.data(), 200, 100, 9, 6, 0, 3);
    EXPECT_EQ(lit(), 0u);
    EXPECT_TRUE(hot_cells().empty());
    EXPECT_EQ(fire_array[100][50], 7);
    EXPECT_EQ(fake().rand_calls, 6 * (1 + 9));
}

TEST_F(Raw, IgniteSampleAtXEqualsW)
{
    // Three rows of width 3, inverse 1. Row 0 (row jitter 0) samples x = 1
    // and x = 3, row 1's first byte, ink: drawn at (203, 100), cell
    // ((203 - 120) / 2, (100 - 30) / 4) = (41, 17) heated. Row 1 jitters to
    // row 2, the last: its x = 3 sample has no byte, draws and heats nothing.
    Picture p(3, 3, {0, 0, 0, 5, 0, 0, 0, 0, 0});
    script_rand({0, 1, 1, 1, 1, 1});
    renderRAWDistortToFireArray(buf(), p.data(), 200, 100, 3, 3, 1, 6);
    EXPECT_EQ(at(203, 100), 6);
    EXPECT_EQ(lit(), 1u);
    EXPECT_EQ(hot_cells(), (Cells{{41, 17}}));
    EXPECT_EQ(fake().rand_calls, 3 + 3);
}

TEST_F(Raw, IgniteMatchesTheReference)
{
    std::mt19937 eng(8);
    for (int round = 0; round < 300; round++) {
        SetUp();
        Picture p = random_picture(eng, round);
        int w = p.w(), h = p.h();
        // Keep the picture and the column right of it in the visible window.
        int xs = 120 + (int)(eng() % (720 - w)), ys = 30 + (int)(eng() % (481 - h));
        int inverse = (int)(eng() % 3);
        uint8_t fill = (uint8_t)(3 + eng() % 200);
        uint32_t seed = eng();
        auto source = [seed]() {
            auto e = std::make_shared<std::mt19937>(seed);
            return std::function<int()>([e]() { return (int)((*e)() & 0x7fff); });
        };
        fake().rand_source = source();
        renderRAWDistortToFireArray(buf(), p.data(), xs, ys, w, h, inverse, fill);
        int fast_calls = fake().rand_calls;
        Cells fast_cells = hot_cells();
        std::memset(fire_array, 0, sizeof fire_array);
        Bitmap want;
        fake().rand_source = source();
        reference_renderRAWDistortToFireArray(want.px.data(), p.data(), xs, ys, w, h, inverse, fill);
        ASSERT_TRUE(fake().idle == want.px) << "round " << round << " " << w << "x" << h;
        ASSERT_EQ(fast_cells, hot_cells()) << "round " << round;
        ASSERT_EQ(fast_calls, fake().rand_calls - fast_calls) << "round " << round;
    }
}

}   // namespace
