// test_effects_stars.cpp - the spawn rule's values and rand()
// order, the depth classes and their patterns, the middle-star grays, the
// float-to-int edge cases, and the motion.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "demo.h"
#include "fake_host.h"

namespace {

uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

using Pixels = std::map<std::pair<int, int>, int>;   // (x, y) -> colour

class Stars : public ::testing::Test {
protected:
    std::vector<star> s = std::vector<star>(NUM_STARS);

    void SetUp() override
    {
        fake_reset();
        // Every star parked: near (no rand()), projected beyond the int
        // range (nothing drawn), and far from z = 0 (no reset by a small
        // speed). Tests then place the few stars they look at.
        for (star &st : s) {
            st.location = {1.0e30f, 1.0e30f, 1.0f};
            st.colour = 0;
        }
    }
    uint8_t *buf() { return BMP_VRAM_START(bmp_vram_idle()); }
    Pixels drawn() const
    {
        Pixels p;
        for (int y = 0; y < BMP_HEIGHT; y++)
            for (int x = 0; x < BMP_WIDTH; x++)
                if (int c = fake().idle[y * BMP_PITCH + x])
                    p[{x, y}] = c;
        return p;
    }
};

Pixels near_patch(int x, int y)
{
    return {{{x, y}, 1},     {{x + 1, y}, 1}, {{x, y + 1}, 1},    {{x + 1, y + 1}, 4},
            {{x - 1, y}, 1}, {{x, y - 1}, 1}, {{x - 1, y + 1}, 5}};
}

// ---- spawn rule ----------------------------------------------------------

TEST_F(Stars, SpawnValuesAreBitExact)
{
    struct Case {
        int a, b, c;
        uint32_t x, y, z;
    };
    const Case cases[] = {
        {0, 0, 0, bits(-480.0f), bits(-270.0f), 0x3cf5c28f},   // z = 0.03f
        {199, 199, 99, 0x43ed9999, 0x4385a666, bits(3.0f)},    // 475.19998, 267.29999
        {100, 100, 49, bits(0.0f), bits(0.0f), bits(1.5f)},    // +0, +0, exactly 1.5
        {32767, 32766, 32767, 0, 0, 0},                        // computed below
    };
    for (const Case &k : cases) {
        SetUp();
        script_rand({k.a, k.b, k.c});
        init_stars(s.data());
        EXPECT_EQ(fake().rand_calls, 3 * NUM_STARS);
        volatile float x = (float)(k.a % 200 - 100) * 0.01f;
        x = x * 480.0f;
        volatile float y = (float)(k.b % 200 - 100) * 0.01f;
        y = y * 270.0f;
        volatile float z = (float)(k.c % 100 + 1) * 0.03f;
        for (int i = 0; i < NUM_STARS; i += 97) {
            EXPECT_EQ(bits(s[i].location.x), k.x ? k.x : bits(x)) << k.a;
            EXPECT_EQ(bits(s[i].location.y), k.y ? k.y : bits(y)) << k.b;
            EXPECT_EQ(bits(s[i].location.z), k.z ? k.z : bits(z)) << k.c;
        }
        if (k.x) {
            EXPECT_EQ(k.x, bits(x));
        }
    }
}

TEST_F(Stars, SpawnScalesTwiceNotOnce)
{
    // Every one of the 200 x values is (k * 0.01f) * 480.0f; one division by
    // 100 or one factor 4.8 would give other bits for many of them.
    std::vector<int> seq;
    for (int i = 0; i < NUM_STARS; i++) {
        seq.push_back(i % 200);
        seq.push_back((i + 7) % 200);
        seq.push_back(i % 100);
    }
    script_rand(seq);
    init_stars(s.data());
    int differ = 0;
    for (int i = 0; i < NUM_STARS; i++) {
        int kx = i % 200 - 100, ky = (i + 7) % 200 - 100, m = i % 100 + 1;
        volatile float x = (float)kx * 0.01f;
        x = x * 480.0f;
        volatile float y = (float)ky * 0.01f;
        y = y * 270.0f;
        volatile float z = (float)m * 0.03f;
        ASSERT_EQ(bits(s[i].location.x), bits(x)) << i;
        ASSERT_EQ(bits(s[i].location.y), bits(y)) << i;
        ASSERT_EQ(bits(s[i].location.z), bits(z)) << i;
        volatile float once = (float)kx * 4.8f;
        differ += bits(once) != bits(x);
    }
    EXPECT_GT(differ, 0);
}

TEST_F(Stars, SpawnTakesXFromTheFirstCallAndLeavesColourAlone)
{
    s[0].colour = 123;
    script_rand({100, 0, 49});   // x = 0, y = -270, z = 1.5
    init_stars(s.data());
    EXPECT_EQ(bits(s[0].location.x), bits(0.0f));
    EXPECT_EQ(bits(s[0].location.y), bits(-270.0f));
    EXPECT_EQ(bits(s[0].location.z), bits(1.5f));
    EXPECT_EQ(s[0].colour, 123);
}

// ---- depth classes and patterns -----------------------------------------

TEST_F(Stars, NearStarsDrawTheSevenPixelPatch)
{
    struct Case {
        float x, y, z;
    };
    const Case cases[] = {
        {10.0f, 20.0f, 1.0f},   // z exactly 1.0 is near
        {15.0f, 30.0f, 1.5f},   // z exactly 1.5 is near, not middle
        {5.0f, 10.0f, 0.5f},
    };
    for (const Case &c : cases) {
        SetUp();
        s[3].location = {c.x, c.y, c.z};
        draw_stars(buf(), s.data());
        EXPECT_EQ(drawn(), near_patch(490, 290)) << c.z;
        EXPECT_EQ(s[3].colour, COLOR_WHITE);
        EXPECT_EQ(fake().rand_calls, 0);
    }
}

TEST_F(Stars, FarStarsTakeOneRandEachModulo255)
{
    struct Case {
        int r;
        int colour;
    };
    const Case cases[] = {{300, 45}, {254, 254}, {255, 0}, {0, 0}, {32767, 32767 % 255}};
    for (const Case &c : cases) {
        SetUp();
        s[0].location = {20.0f, 40.0f, 2.0f};
        s[499].location = {-20.0f, -40.0f, std::nextafter(1.5f, 2.0f)};
        script_rand({c.r});
        draw_stars(buf(), s.data());
        EXPECT_EQ(fake().rand_calls, 2);
        Pixels want;
        if (c.colour) {
            want[{490, 290}] = c.colour;
            want[{466, 243}] = c.colour;   // 466.66666, 243.33334
        }
        EXPECT_EQ(drawn(), want) << c.r;
        EXPECT_EQ(s[0].colour, c.colour);
        EXPECT_EQ(s[499].colour, c.colour);
    }
}

TEST_F(Stars, MiddleStarGrays)
{
    struct Case {
        float z;
        int gray;
    };
    const Case cases[] = {
        {1.0609756708145142f, 74},   // exact arithmetic or an FMA gives 73
        {1.25f, 58},                 // 58.5
        {1.2f, 62},
        {std::nextafter(1.0f, 2.0f), 78},
        {std::nextafter(1.5f, 0.0f), 38},
        {34 * 0.03f, 77},
        {40 * 0.03f, 62},
        {49 * 0.03f, 40},
    };
    for (const Case &c : cases) {
        SetUp();
        s[7].location = {0.0f, 0.0f, c.z};
        draw_stars(buf(), s.data());
        EXPECT_EQ(s[7].colour, c.gray) << c.z;
        Pixels want = {{{480, 270}, c.gray}, {{481, 270}, c.gray}, {{480, 271}, c.gray}, {{481, 271}, c.gray}};
        EXPECT_EQ(drawn(), want) << c.z;
        EXPECT_EQ(fake().rand_calls, 0);
    }
}

TEST_F(Stars, ProjectionDividesFirstThenAddsTheCentre)
{
    s[0].location = {-300.0f, 200.0f, 1.25f};   // middle: -240 + 480, 160 + 270
    draw_stars(buf(), s.data());
    Pixels want = {{{240, 430}, 58}, {{241, 430}, 58}, {{240, 431}, 58}, {{241, 431}, 58}};
    EXPECT_EQ(drawn(), want);
    EXPECT_EQ(bits(s[0].location.x), bits(-300.0f));   // location unchanged
    EXPECT_EQ(bits(s[0].location.z), bits(1.25f));
}

TEST_F(Stars, ColourIsRewrittenEvenWhenNothingIsDrawn)
{
    s[0].colour = 99;
    s[1].colour = 99;
    s[1].location = {1.0e30f, 0.0f, 1.25f};
    draw_stars(buf(), s.data());
    EXPECT_EQ(s[0].colour, COLOR_WHITE);
    EXPECT_EQ(s[1].colour, 58);
    EXPECT_TRUE(drawn().empty());
}

TEST_F(Stars, CoordinatesTruncateTowardZero)
{
    // sx = -0.5: (0,0) and (+1,0) both land on column 0, (-1, *) is dropped,
    // and at (0, 271) index 4 is drawn after white.
    s[0].location = {-480.5f, 0.0f, 1.0f};
    draw_stars(buf(), s.data());
    EXPECT_EQ(drawn(), (Pixels{{{0, 269}, 1}, {{0, 270}, 1}, {{0, 271}, 4}}));

    // sx = 0.5: (-1, 0) truncates to column 0, not -1; index 5 comes last.
    SetUp();
    s[0].location = {-479.5f, 0.0f, 1.0f};
    draw_stars(buf(), s.data());
    EXPECT_EQ(drawn(), (Pixels{{{0, 269}, 1}, {{0, 270}, 1}, {{1, 270}, 1}, {{0, 271}, 5}, {{1, 271}, 4}}));
}

TEST_F(Stars, MiddlePixelsConvertEachSumOnItsOwn)
{
    // sx = -600.625 / 1.25 + 480 = -0.5: sx and sx + 1 both truncate to
    // column 0, so the 2 x 2 block is one column wide.
    s[0].location = {-600.625f, 0.0f, 1.25f};
    draw_stars(buf(), s.data());
    EXPECT_EQ(drawn(), (Pixels{{{0, 270}, 58}, {{0, 271}, 58}}));
}

TEST_F(Stars, RowsTruncateLikeColumns)
{
    // sy = -0.5: rows y0 = y1 = 0 and ym dropped.
    s[0].location = {0.0f, -270.5f, 1.0f};
    draw_stars(buf(), s.data());
    // (480,0) W, (481,0) W, (480,0) W, (481,0) 4, (479,0) W, (480,-1) -, (479,0) 5
    EXPECT_EQ(drawn(), (Pixels{{{479, 0}, 5}, {{480, 0}, 1}, {{481, 0}, 4}}));
}

TEST_F(Stars, ZeroDepthAndHugeProjections)
{
    // x = y = z = 0: both coordinates NaN, converted to 0; all seven pixels
    // fall on (0, 0) and the last, index 5, stays.
    s[0].location = {0.0f, 0.0f, 0.0f};
    draw_stars(buf(), s.data());
    EXPECT_EQ(drawn(), (Pixels{{{0, 0}, 5}}));

    struct Case {
        float x, y, z;
    };
    const Case dropped[] = {
        {5.0f, 0.0f, 0.0f},                           // +inf, NaN
        {-5.0f, 0.0f, 0.0f},                          // -inf
        {0.0f, 3.0f, 0.0f},                           // NaN, +inf
        {1.0f, 0.0f, 1e-30f},                         // 1e30: beyond the int range
        {0.0f, -1.0f, 1e-30f}, {1.0f, 1.0f, 1e-9f},   // 1e9 + 480: in the int range, outside the bitmap
    };
    for (const Case &c : dropped) {
        SetUp();
        s[0].location = {c.x, c.y, c.z};
        draw_stars(buf(), s.data());
        EXPECT_TRUE(drawn().empty()) << c.x << " " << c.y << " " << c.z;
        EXPECT_EQ(s[0].colour, COLOR_WHITE);
    }

    // x = y = 0 projects onto the centre at every depth above 0.
    for (float z : {1e-30f, 0.03f, 1.25f, 2.9f}) {
        SetUp();
        script_rand({1});
        s[0].location = {0.0f, 0.0f, z};
        draw_stars(buf(), s.data());
        EXPECT_NE(fake().idle[270 * BMP_PITCH + 480], 0) << z;
    }
}

TEST_F(Stars, NoFarStarNoRand)
{
    s[0].location = {0.0f, 0.0f, 1.5f};
    s[1].location = {0.0f, 0.0f, 1.25f};
    draw_stars(buf(), s.data());
    EXPECT_EQ(fake().rand_calls, 0);
}

// ---- motion --------------------------------------------------------------

TEST_F(Stars, UpdateMovesZByTheSpeedTimesMinus0005)
{
    s[0].location = {3.0f, 4.0f, 2.0f};
    update_stars(s.data(), 3.3f);
    volatile float dz = 3.3f * -0.005f;
    EXPECT_EQ(bits(dz), 0xbc872b02u);
    volatile float z = 2.0f + dz;
    EXPECT_EQ(bits(s[0].location.z), bits(z));
    EXPECT_EQ(bits(s[0].location.x), bits(3.0f));
    EXPECT_EQ(bits(s[0].location.y), bits(4.0f));
    EXPECT_EQ(fake().rand_calls, 0);
}

TEST_F(Stars, SpeedZeroMovesNothingButFarStarsStillFlicker)
{
    for (int i = 0; i < NUM_STARS; i++)
        s[i].location = {0.0f, 0.0f, i % 2 ? 2.5f : 0.5f};
    update_stars(s.data(), 0.0f);
    EXPECT_EQ(fake().rand_calls, 0);
    for (int i = 0; i < NUM_STARS; i++) {
        ASSERT_EQ(bits(s[i].location.x), bits(0.0f));
        ASSERT_EQ(bits(s[i].location.z), bits(i % 2 ? 2.5f : 0.5f));
    }
    draw_stars(buf(), s.data());
    EXPECT_EQ(fake().rand_calls, NUM_STARS / 2);
}

TEST_F(Stars, PassedStarsAreResetInPlaceAndNotMovedAgain)
{
    // speed 500: dz = -2.5; every z below 2.5 is reset, three calls each.
    for (int i = 0; i < NUM_STARS; i++)
        s[i].location = {1.0f, 1.0f, i < 100 ? 2.4f : 2.6f};
    s[0].colour = 42;
    script_rand({199, 0, 99});   // x = 475.19998, y = -270, z = 3.0
    update_stars(s.data(), 500.0f);
    EXPECT_EQ(fake().rand_calls, 3 * 100);
    EXPECT_EQ(bits(s[0].location.z), bits(3.0f));   // not moved after its reset
    EXPECT_EQ(bits(s[0].location.x), 0x43ed9999u);
    EXPECT_EQ(bits(s[0].location.y), bits(-270.0f));
    EXPECT_EQ(s[0].colour, 42);
    volatile float z = 2.6f + -2.5f;
    EXPECT_EQ(bits(s[100].location.z), bits(z));
}

TEST_F(Stars, ZeroIsNotPassedButBelowZeroIs)
{
    const float dz = 1.0f * -0.005f;
    s[0].location = {1.0f, 2.0f, -dz};                         // lands on exactly 0
    s[1].location = {1.0f, 2.0f, std::nextafter(-dz, 0.0f)};   // lands below 0
    script_rand({100, 100, 0});
    update_stars(s.data(), 1.0f);
    EXPECT_EQ(bits(s[0].location.z), bits(0.0f));
    EXPECT_EQ(fake().rand_calls, 3);
    EXPECT_EQ(bits(s[1].location.z), 0x3cf5c28fu);

    // Drawn at z = 0 with x, y non-zero: infinite, discarded.
    draw_stars(buf(), s.data());
    EXPECT_EQ(fake().idle[0], 0);
    // The next update with a positive speed resets it.
    update_stars(s.data(), 1.0f);
    EXPECT_EQ(fake().rand_calls, 6);
}

}   // namespace
