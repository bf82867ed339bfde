// test_effects_palette.cpp - both palette tables, entry by entry,
// and the swatches.
#include <gtest/gtest.h>

#include "demo.h"
#include "fake_host.h"

namespace {

// Runs the two palette fills and compares the global colours array with tables written out here,
// then checks the calls that show_the_colors makes on the fake host. A palette test calls its fill
// and reads colours directly; both fills write that same array, so the last one run decides what
// it holds. The band tables cover the whole heat range, while the short lists pick out entries at
// or near band edges.
class Palettes : public ::testing::Test {
protected:
    void SetUp() override { fake_reset(); }
};

// The fire palette by heat ranges: heat range -> palette index.
struct Band {
    // Both ends are inclusive, so a band of a single heat repeats it, as in {254, 254, 109}.
    int from, to, index;
};
// After the short band 3 to 8, an index lasts nine or ten heats up to 126, then 18 or 19 from 127
// to 253.
const Band kFireBands[] = {
    {0, 2, 2},       {3, 8, 130},     {9, 17, 129},    {18, 26, 128},   {27, 35, 127},   {36, 44, 126},
    {45, 53, 125},   {54, 62, 124},   {63, 72, 123},   {73, 81, 122},   {82, 90, 121},   {91, 99, 120},
    {100, 108, 119}, {109, 117, 118}, {118, 126, 117}, {127, 145, 116}, {146, 163, 115}, {164, 181, 114},
    {182, 199, 113}, {200, 217, 112}, {218, 235, 111}, {236, 253, 110}, {254, 254, 109}, {255, 255, 1},
};

TEST_F(Palettes, FirePaletteMatchesTheTableEverywhere)
{
    init_palette();
    int covered = 0;
    for (const Band &b : kFireBands)
        for (int h = b.from; h <= b.to; h++, covered++)
            EXPECT_EQ(colours[h], b.index) << "heat " << h;
    // No two bands share an index, so an overlap would already fail above; a count of 256 then
    // means no heat was left out.
    EXPECT_EQ(covered, 256);
}

TEST_F(Palettes, FirePaletteTellingEntries)
{
    init_palette();
    const int heats[][2] = {{0, 2},    {1, 2},     {2, 2},     {3, 130},   {8, 130}, {9, 129},
                            {63, 123}, {127, 116}, {253, 110}, {254, 109}, {255, 1}};
    for (auto &h : heats)
        EXPECT_EQ(colours[h[0]], h[1]) << "heat " << h[0];
}

TEST_F(Palettes, SmokePaletteTellingRows)
{
    init_smokepalette();
    const int rows[][2] = {{0, 2},    {1, 2},    {2, 2},    {3, 79},   {5, 79},   {6, 78},
                           {128, 58}, {200, 47}, {247, 39}, {248, 38}, {254, 38}, {255, 1}};
    for (auto &r : rows)
        EXPECT_EQ(colours[r[0]], r[1]) << "heat " << r[0];
}

// The smoke palette by heat ranges: the gray ramp at exactly two fifths
// of 255 - heat (which 0.4f in single precision must not change), as
// values worked out by hand from the gray indices 38 (black) to 79.
const Band kSmokeBands[] = {
    {0, 2, 2},      {3, 5, 79},     {6, 10, 78},    {11, 15, 77},   {16, 22, 76},   {23, 27, 75},   {28, 35, 74},
    {36, 40, 73},   {41, 47, 72},   {48, 52, 71},   {53, 57, 70},   {58, 65, 69},   {66, 70, 68},   {71, 77, 67},
    {78, 82, 66},   {83, 90, 65},   {91, 95, 64},   {96, 102, 63},  {103, 107, 62}, {108, 112, 61}, {113, 120, 60},
    {121, 125, 59}, {126, 132, 58}, {133, 137, 57}, {138, 145, 56}, {146, 150, 55}, {151, 155, 54}, {156, 162, 53},
    {163, 167, 52}, {168, 175, 51}, {176, 180, 50}, {181, 187, 49}, {188, 192, 48}, {193, 200, 47}, {201, 205, 46},
    {206, 210, 45}, {211, 217, 44}, {218, 222, 43}, {223, 230, 42}, {231, 235, 41}, {236, 242, 40}, {243, 247, 39},
    {248, 254, 38}, {255, 255, 1},
};

TEST_F(Palettes, SmokePaletteMatchesTheTableEverywhere)
{
    init_smokepalette();
    int covered = 0;
    for (const Band &b : kSmokeBands)
        for (int h = b.from; h <= b.to; h++, covered++)
            EXPECT_EQ(colours[h], b.index) << "heat " << h;
    EXPECT_EQ(covered, 256);
    // Each index covers three to eight consecutive heats; the ramp runs down.
    int run = 1;
    // Starting at 4 keeps both compared entries inside the ramp, whose first heat is 3 and is
    // already counted in run; 255 is left out because it holds the fixed index 1.
    for (int i = 4; i < 255; i++) {
        EXPECT_LE(colours[i], colours[i - 1]);
        if (colours[i] == colours[i - 1]) {
            run++;
        } else {
            // The run of 79 is cut short by the fixed entries 0 to 2, so only the upper bound is
            // applied to it.
            if (colours[i - 1] != 79) {
                EXPECT_GE(run, 3) << "before heat " << i;
            }
            EXPECT_LE(run, 8) << "before heat " << i;
            run = 1;
        }
    }
}

TEST_F(Palettes, EachFillOverwritesTheOther)
{
    // Neither palette contains -7, so an entry that both fills skip is exposed.
    for (int i = 0; i < 256; i++)
        colours[i] = -7;
    init_palette();
    init_smokepalette();
    for (int i = 0; i < 256; i++) {
        // The cast truncates: heat 5 gives gray 100, heat 6 gives 99.6 and so 99, which moves the
        // index from 79 to 78.
        int want = i < 3 ? 2 : i == 255 ? 1 : COLOR_GRAY((int)((float)(255 - i) * 0.4f));
        EXPECT_EQ(colours[i], want) << i;
    }
    init_palette();
    for (const Band &b : kFireBands)
        for (int h = b.from; h <= b.to; h++)
            EXPECT_EQ(colours[h], b.index) << "heat " << h;
}

TEST_F(Palettes, ShowTheColorsDrawsTwentySwatches)
{
    show_the_colors();
    auto fills = fake().only("bmp_fill");
    ASSERT_EQ(fills.size(), 20u);
    EXPECT_EQ(fake().calls.size(), 20u);
    for (int i = 112; i < 132; i++) {
        const FakeCall &c = fills[i - 112];
        // The value climbs from 401 for index 112 to 591 for index 131.
        EXPECT_EQ(c.a, 401 + 10 * (i - 112)) << i;
        EXPECT_EQ(c.b, 11) << i;
        EXPECT_EQ(c.text, std::to_string(i) + " 10x10") << i;
    }
}

}   // namespace
