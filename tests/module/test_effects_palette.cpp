// test_effects_palette.cpp - both palette tables, entry by entry,
// and the swatches.
#include <gtest/gtest.h>

#include "demo.h"
#include "fake_host.h"

namespace {

class Palettes : public ::testing::Test {
protected:
    void SetUp() override { fake_reset(); }
};

// The fire palette by heat ranges: heat range -> palette index.
struct Band { int from, to, index; };
const Band kFireBands[] = {
    {0, 2, 2},       {3, 8, 130},     {9, 17, 129},    {18, 26, 128},   {27, 35, 127},
    {36, 44, 126},   {45, 53, 125},   {54, 62, 124},   {63, 72, 123},   {73, 81, 122},
    {82, 90, 121},   {91, 99, 120},   {100, 108, 119}, {109, 117, 118}, {118, 126, 117},
    {127, 145, 116}, {146, 163, 115}, {164, 181, 114}, {182, 199, 113}, {200, 217, 112},
    {218, 235, 111}, {236, 253, 110}, {254, 254, 109}, {255, 255, 1},
};

TEST_F(Palettes, FirePaletteMatchesTheTableEverywhere)
{
    init_palette();
    int covered = 0;
    for (const Band &b : kFireBands)
        for (int h = b.from; h <= b.to; h++, covered++)
            EXPECT_EQ(colours[h], b.index) << "heat " << h;
    EXPECT_EQ(covered, 256);
}

TEST_F(Palettes, FirePaletteTellingEntries)
{
    init_palette();
    const int heats[][2] = {{0, 2},     {1, 2},     {2, 2},     {3, 130},   {8, 130},
                            {9, 129},   {63, 123},  {127, 116}, {253, 110}, {254, 109},
                            {255, 1}};
    for (auto &h : heats)
        EXPECT_EQ(colours[h[0]], h[1]) << "heat " << h[0];
}

TEST_F(Palettes, SmokePaletteTellingRows)
{
    init_smokepalette();
    const int rows[][2] = {{0, 2},   {1, 2},   {2, 2},   {3, 79},   {5, 79},
                           {6, 78},  {128, 58}, {200, 47}, {247, 39}, {248, 38},
                           {254, 38}, {255, 1}};
    for (auto &r : rows)
        EXPECT_EQ(colours[r[0]], r[1]) << "heat " << r[0];
}

TEST_F(Palettes, SmokePaletteIsTheGrayRampOfAnExactTwoFifths)
{
    // 0.4f and an exact 2/5 give the same table.
    init_smokepalette();
    for (int i = 3; i < 255; i++)
        EXPECT_EQ(colours[i], COLOR_GRAY((255 - i) * 2 / 5)) << "heat " << i;
    // Each index covers three to eight consecutive heats; the ramp runs down.
    int run = 1;
    for (int i = 4; i < 255; i++) {
        EXPECT_LE(colours[i], colours[i - 1]);
        if (colours[i] == colours[i - 1]) {
            run++;
        } else {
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
    for (int i = 0; i < 256; i++)
        colours[i] = -7;
    init_palette();
    init_smokepalette();
    for (int i = 0; i < 256; i++) {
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
        EXPECT_EQ(c.a, 401 + 10 * (i - 112)) << i;
        EXPECT_EQ(c.b, 11) << i;
        EXPECT_EQ(c.text, std::to_string(i) + " 10x10") << i;
    }
}

}  // namespace
