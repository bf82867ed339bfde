// test_effects_pixels.cpp - draw_pixel's clipping and the vector
// operations, against tables of telling cases.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "demo.h"
#include "fake_host.h"

namespace {

// Checks draw_pixel through the bytes it changes and its return value, and the vector functions
// through exact float results. Comparing the copied bit patterns allows no tolerance and tells +0
// from -0, which a plain float comparison would not. Clipping is tested on a private guarded
// buffer, while the colour and clear_pixels tests look at the fake host's idle buffer and its list
// of recorded calls.
uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A bitmap with a bitmap-sized guard zone on each side, so that a write
// just outside 960 x 540 lands in the guard instead of in other memory.
struct GuardedBitmap {
    static constexpr size_t N = BMP_PITCH * BMP_HEIGHT;
    std::vector<uint8_t> mem = std::vector<uint8_t>(3 * N, 0);
    // The middle third is the bitmap, so offsets from -N to 2N - 1 stay inside mem.
    uint8_t *buf() { return mem.data() + N; }
    // Counts over the guards as well as the bitmap. It relies on mem starting at zero and on a
    // non-zero plot colour, since a written 0 would not be counted.
    size_t changed() const
    {
        size_t n = 0;
        for (uint8_t b : mem)
            n += b != 0;
        return n;
    }
};

class DrawPixel : public ::testing::Test {
protected:
    void SetUp() override { fake_reset(); }
};

TEST_F(DrawPixel, PlotsEveryPixelOfTheBitmapMarginIncluded)
{
    struct Case {
        int x, y;
    };
    // The second row takes the centre, two opposite corners of the 720 x 480 area from (120, 30)
    // to (839, 509), and (119, 29) just outside it.
    const Case cases[] = {
        {0, 0},     {959, 0},  {0, 539},   {959, 539},   // corners, in the margin
        {480, 270}, {120, 30}, {839, 509}, {119, 29},
    };
    for (const Case &c : cases) {
        // A fresh bitmap for each case makes the count of one belong to this plot alone.
        GuardedBitmap bm;
        EXPECT_EQ(draw_pixel(bm.buf(), c.x, c.y, 77), 0) << c.x << "," << c.y;
        EXPECT_EQ(bm.buf()[c.y * BMP_PITCH + c.x], 77) << c.x << "," << c.y;
        EXPECT_EQ(bm.changed(), 1u) << c.x << "," << c.y;
    }
}

TEST_F(DrawPixel, DiscardsEveryPixelOutsideTheBitmap)
{
    struct Case {
        int x, y;
    };
    // The extreme values need rejecting before any address is formed: INT_MAX times the pitch
    // overflows an int, and such an offset would lie far beyond the guards.
    const Case cases[] = {
        {960, 0},       {0, 540},       {-1, 0},        {0, -1},        {-1, -1},  {960, 540},
        {INT_MIN, 270}, {480, INT_MAX}, {INT_MAX, 270}, {480, INT_MIN}, {-960, 1}, {1, -540},
    };
    for (const Case &c : cases) {
        GuardedBitmap bm;
        EXPECT_EQ(draw_pixel(bm.buf(), c.x, c.y, 77), 1) << c.x << "," << c.y;
        EXPECT_EQ(bm.changed(), 0u) << c.x << "," << c.y;
    }
}

TEST_F(DrawPixel, PassesTheColourUnchangedAndCallsNoService)
{
    uint8_t *buf = BMP_VRAM_START(bmp_vram_idle());
    const uint8_t colours_[] = {0, 1, 2, 4, 5, 128, 254, 255};
    for (uint8_t c : colours_) {
        // The byte is preset to something other than c, so even plotting 0 must change it; for 255
        // the preset wraps to 0.
        buf[5 * BMP_PITCH + 7] = (uint8_t)(c + 1);
        EXPECT_EQ(draw_pixel(buf, 7, 5, c), 0);
        EXPECT_EQ(fake().idle[5 * BMP_PITCH + 7], c);
    }
    EXPECT_TRUE(fake().calls.empty());
}

class Vectors : public ::testing::Test {
protected:
    void SetUp() override { fake_reset(); }
};

TEST_F(Vectors, DivideByItsOwnZUsesTheZOfTheCall)
{
    vector3d v = {4.0f, 6.0f, 2.0f};
    // The divisor is also a component being overwritten. If z became 1 first and were then read
    // again, x would stay 4 instead of becoming 2.
    divide_vector(&v, v.z);
    EXPECT_EQ(bits(v.x), bits(2.0f));
    EXPECT_EQ(bits(v.y), bits(3.0f));
    EXPECT_EQ(bits(v.z), bits(1.0f));
}

TEST_F(Vectors, DivideByZeroFollowsIeee)
{
    vector3d v = {4.0f, 0.0f, 0.0f};
    divide_vector(&v, 0.0f);
    EXPECT_TRUE(std::isinf(v.x) && v.x > 0);
    EXPECT_TRUE(std::isnan(v.y));
    EXPECT_TRUE(std::isnan(v.z));

    vector3d w = {-4.0f, 3.0f, 1.0f};
    // The sign of the zero counts: -4 / -0 is +infinity and 3 / -0 is -infinity.
    divide_vector(&w, -0.0f);
    EXPECT_TRUE(std::isinf(w.x) && w.x > 0);
    EXPECT_TRUE(std::isinf(w.y) && w.y < 0);
}

TEST_F(Vectors, DivideRoundsEachComponentOnce)
{
    vector3d v = {1.0f, 2.0f, 10.0f};
    divide_vector(&v, 3.0f);
    EXPECT_EQ(bits(v.x), bits(1.0f / 3.0f));
    EXPECT_EQ(bits(v.y), bits(2.0f / 3.0f));
    // Multiplying by a rounded 1/3 would round twice and give the next float up, about 3.3333335
    // instead of 3.3333333.
    EXPECT_EQ(bits(v.z), bits(10.0f / 3.0f));
}

TEST_F(Vectors, MultiplyTakesTheFactorByValue)
{
    vector3d v = {2.0f, 3.0f, 4.0f};
    multiply_vector(&v, v.z);
    EXPECT_EQ(bits(v.x), bits(8.0f));
    EXPECT_EQ(bits(v.y), bits(12.0f));
    EXPECT_EQ(bits(v.z), bits(16.0f));
}

TEST_F(Vectors, AddWithItselfDoubles)
{
    vector3d v = {1.5f, -2.25f, 3.0e38f};
    // Both pointers name the same vector, so each component must be read before its own sum is
    // stored. The last one, 6e38, exceeds the float range and becomes infinity.
    add_vector(&v, &v);
    EXPECT_EQ(bits(v.x), bits(3.0f));
    EXPECT_EQ(bits(v.y), bits(-4.5f));
    EXPECT_TRUE(std::isinf(v.z));
}

TEST_F(Vectors, AddRoundsInSinglePrecision)
{
    vector3d a = {16777216.0f, 0.1f, 1.0f};
    const vector3d b = {1.0f, 0.2f, -1.0f};
    add_vector(&a, &b);
    EXPECT_EQ(bits(a.x), bits(16777216.0f));   // 2^24 + 1 rounds to even
    EXPECT_EQ(bits(a.y), bits(0.1f + 0.2f));
    // 1 + -1 gives +0 under round-to-nearest, and the bit comparison would reject -0.
    EXPECT_EQ(bits(a.z), bits(0.0f));
}

TEST_F(Vectors, AddNewLeavesItsArgumentsAlone)
{
    const vector3d a = {1.0f, 2.0f, 3.0f};
    const vector3d b = {10.0f, 20.0f, 30.0f};
    vector3d r = add_vector_new(&a, &b);
    EXPECT_EQ(bits(r.x), bits(11.0f));
    EXPECT_EQ(bits(r.y), bits(22.0f));
    EXPECT_EQ(bits(r.z), bits(33.0f));
    EXPECT_EQ(bits(a.x), bits(1.0f));
    EXPECT_EQ(bits(a.z), bits(3.0f));
    EXPECT_EQ(bits(b.y), bits(20.0f));

    // The result may be assigned to an argument.
    vector3d c = {1.0f, 2.0f, 3.0f};
    c = add_vector_new(&c, &c);
    EXPECT_EQ(bits(c.x), bits(2.0f));
    EXPECT_EQ(bits(c.y), bits(4.0f));
    EXPECT_EQ(bits(c.z), bits(6.0f));
}

TEST_F(Vectors, ClearPixelsIsOneClrscr)
{
    // A non-zero byte beforehand makes the 0 at the end evidence of clearing.
    fake().idle[1234] = 9;
    fake().routed_to_idle = true;
    clear_pixels();
    ASSERT_EQ(fake().calls.size(), 1u);
    EXPECT_EQ(fake().calls[0].name, "clrscr");
    EXPECT_EQ(fake().idle[1234], 0);
}

}   // namespace
