// test_palette_font.cpp - the overlay palette's named ranges and the host
// font's drawing, clipping and stand-in glyph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/font.h"
#include "kelvane.h"
#include "core/palette.h"

namespace {

// Tests the colours in kv_palette and the pixels font_draw puts into an 8-bit bitmap. The palette
// tests walk index ranges and compare channels, or a brightness weighted 299/587/114 per thousand
// and cut to an integer, so white gives 255. The font tests share a fixture that surrounds the
// bitmap with guard bytes and refills both before each test. They draw, then read cells back as
// text, count pixel values and look at the guards. Tests that need a clean bitmap for each of
// several drawings call the refill again themselves.
int luma(const Rgb &c) { return (299 * c.r + 587 * c.g + 114 * c.b) / 1000; }

bool same(const Rgb &a, const Rgb &b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

TEST(Palette, FixedEntries)
{
    struct Case {
        int index;
        Rgb want;
    } cases[] = {
        {0, {0, 0, 0}},
        {COLOR_WHITE, {255, 255, 255}},
        {COLOR_BLACK, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        const Rgb &got = kv_palette[c.index];
        EXPECT_TRUE(same(got, c.want)) << "index " << c.index << " is " << int(got.r) << "," << int(got.g) << ","
                                       << int(got.b);
    }
}

TEST(Palette, GrayRampIsNeutralAndStrictlyLighter)
{
    // Argument 0 maps to index 38 and 100 to index 79, so the ramp has 42 entries.
    EXPECT_EQ(COLOR_GRAY(0), 38);
    EXPECT_EQ(COLOR_GRAY(100), 79);
    for (int i = 38; i <= 79; i++) {
        const Rgb &c = kv_palette[i];
        EXPECT_TRUE(c.r == c.g && c.g == c.b) << "gray " << i << " is tinted";
        // Entry 37 lies outside the ramp, so the first gray has nothing to compare with. Red alone
        // is enough because the check above wants all three channels equal.
        if (i > 38) {
            EXPECT_GT(c.r, kv_palette[i - 1].r) << "gray " << i << " not lighter than " << i - 1;
        }
    }
    EXPECT_LT(kv_palette[38].r, 100) << "the ramp should start darkish";
    EXPECT_GT(kv_palette[79].r, 230) << "the ramp should end near white";
}

TEST(Palette, FireRampRunsFromYellowWhiteToDeepRed)
{
    for (int i = 109; i <= 130; i++) {
        const Rgb &c = kv_palette[i];
        EXPECT_GE(c.r, c.g) << "fire " << i << ": red must dominate";
        EXPECT_GE(c.r, c.b) << "fire " << i << ": red must dominate";
        EXPECT_GE(c.g, c.b) << "fire " << i << ": blue above green is not fire";
        // luma drops the fraction, so neighbours that truncate to the same integer fail even if
        // one is slightly darker.
        if (i > 109) {
            EXPECT_LT(luma(c), luma(kv_palette[i - 1])) << "fire " << i << " not darker";
        }
    }
    const Rgb &hot = kv_palette[109], &cold = kv_palette[130];
    EXPECT_GT(luma(hot), 220) << "109 should be yellow-white";
    EXPECT_GT(hot.b, 100) << "109 should be whitish, not plain yellow";
    // Without this lower bound a black 130 would pass the two limits below and the ordering above.
    EXPECT_GT(cold.r, 60);
    EXPECT_LT(cold.g, 30) << "130 should be deep red";
    EXPECT_LT(cold.b, 30) << "130 should be deep red";
}

TEST(Palette, NearStarCornersArePaleColours)
{
    for (int i : {4, 5}) {
        const Rgb &c = kv_palette[i];
        EXPECT_GT(luma(c), 150) << "index " << i << " is not light";
        EXPECT_FALSE(c.r == c.g && c.g == c.b) << "index " << i << " is not a colour";
    }
}

// Far stars flicker through every index: outside the named ranges the
// colours must be star-like tints (no strong hue) and mostly dim to mid.
TEST(Palette, FarStarTintsAreMutedAndMostlyDim)
{
    std::vector<int> lumas;
    // The skipped ranges have tests of their own. What remains is 253 - 2 - 42 - 22 = 187 entries.
    for (int i = 3; i < 256; i++) {
        if (i == 4 || i == 5 || (i >= 38 && i <= 79) || (i >= 109 && i <= 130))
            continue;
        const Rgb &c = kv_palette[i];
        int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
        EXPECT_GT(hi, 0) << "index " << i << " is black: stars would vanish too often";
        // The allowed spread grows with the brightest channel: with hi 200, a lo of 100 passes and
        // 99 fails.
        EXPECT_LE(hi - lo, hi / 2) << "index " << i << " is too saturated for a star";
        lumas.push_back(luma(c));
    }
    std::sort(lumas.begin(), lumas.end());
    // With 187 sorted values, index 93 is the true middle. A median leaves room for a few bright
    // stars, which a limit on each entry would not.
    int median = lumas[lumas.size() / 2];
    EXPECT_GE(median, 40);
    EXPECT_LE(median, 140);
    EXPECT_GT(lumas.back() - lumas.front(), 80) << "star brightness should vary";
}

// A bitmap with guard bands before and after, so writes outside 960 x 540
// are caught. The bitmap starts filled with a value no drawing uses.
class FontDraw : public ::testing::Test {
protected:
    static constexpr size_t GUARD = 4096;
    // These values must all differ: cell() and count() tell drawn from undrawn pixels by value
    // alone, and guards_intact() cannot see a stray write equal to GUARD_BYTE.
    static constexpr uint8_t UNTOUCHED = 7, GUARD_BYTE = 0xA5, FG = 1, BG = 2;
    std::vector<uint8_t> mem;

    // GoogleTest runs this before each test, and looping tests call it to wipe the last drawing.
    // It rewrites the whole buffer, so anything needed later must be copied out first.
    void SetUp() override
    {
        mem.assign(GUARD + size_t(BMP_PITCH) * BMP_HEIGHT + GUARD, GUARD_BYTE);
        std::fill(bitmap(), bitmap() + BMP_PITCH * BMP_HEIGHT, UNTOUCHED);
    }
    uint8_t *bitmap() { return mem.data() + GUARD; }
    // There is no range check: x and y must lie on the bitmap.
    uint8_t at(int x, int y) { return bitmap()[y * BMP_PITCH + x]; }
    bool guards_intact()
    {
        // One index walks both bands, the front one forwards and the rear one backwards from the
        // last byte.
        for (size_t i = 0; i < GUARD; i++)
            if (mem[i] != GUARD_BYTE || mem[mem.size() - 1 - i] != GUARD_BYTE)
                return false;
        return true;
    }
    int count(uint8_t v) { return int(std::count(bitmap(), bitmap() + BMP_PITCH * BMP_HEIGHT, v)); }
    // The cell at (x, y) as text rows, '#' for fg, '.' for bg, '?' else.
    std::string cell(int x, int y)
    {
        // The newline makes each row FONT_WIDTH + 1 characters long, which GlyphIsUpright relies
        // on to turn a position into a row.
        std::string s;
        for (int r = 0; r < FONT_HEIGHT; r++) {
            for (int i = 0; i < FONT_WIDTH; i++) {
                uint8_t v = at(x + i, y + r);
                s += v == FG ? '#' : v == BG ? '.' : '?';
            }
            s += '\n';
        }
        return s;
    }
};

TEST_F(FontDraw, GlyphsFillExactlyTheirCells)
{
    int w = font_draw(bitmap(), 100, 200, "A ", FG, BG);
    EXPECT_EQ(w, 2 * FONT_WIDTH);
    std::string a = cell(100, 200), space = cell(112, 200);
    EXPECT_NE(a.find('#'), std::string::npos) << "'A' has no pixels";
    EXPECT_EQ(a.find('?'), std::string::npos) << a;
    EXPECT_EQ(space.find('#'), std::string::npos) << "' ' has pixels:\n" << space;
    EXPECT_EQ(space.find('?'), std::string::npos) << space;
    // The checks above found both cells fully painted, which already accounts for this total, so a
    // higher count means paint elsewhere on the bitmap.
    EXPECT_EQ(count(FG) + count(BG), 2 * FONT_WIDTH * FONT_HEIGHT) << "wrote outside the cells";
    EXPECT_TRUE(guards_intact());
}

TEST_F(FontDraw, CharactersHaveDistinctGlyphs)
{
    const char *text = "AB?0Oo|";
    font_draw(bitmap(), 0, 0, text, FG, BG);
    for (size_t i = 0; text[i]; i++)
        for (size_t j = i + 1; text[j]; j++)
            EXPECT_NE(cell(int(i) * FONT_WIDTH, 0), cell(int(j) * FONT_WIDTH, 0))
                << "'" << text[i] << "' and '" << text[j] << "' look the same";
}

// 'L' is a stroke down the left and a bar along the bottom: upside down or
// mirrored rows would show at once.
TEST_F(FontDraw, GlyphIsUpright)
{
    font_draw(bitmap(), 0, 0, "L", FG, BG);
    std::string l = cell(0, 0);
    const int line = FONT_WIDTH + 1;
    // With 12-pixel cells a line is 13 characters, so position 40 is row 3. For a blank glyph npos
    // becomes -1 and then row 0, which keeps substr in range and fails the check on top.
    int top = int(l.find('#')) / line, bottom = int(l.rfind('#')) / line;
    std::string top_row = l.substr(top * line, FONT_WIDTH);
    std::string bottom_row = l.substr(bottom * line, FONT_WIDTH);
    EXPECT_EQ(top_row.find('#', FONT_WIDTH / 2), std::string::npos) << "stroke not on the left:\n" << l;
    EXPECT_GE(std::count(bottom_row.begin(), bottom_row.end(), '#'), FONT_WIDTH / 2) << "no bar at the bottom:\n" << l;
    EXPECT_GT(top, 0) << "no space above the glyph";
    EXPECT_LT(bottom, FONT_HEIGHT - 3) << "no room below for descenders";
}

TEST_F(FontDraw, CharactersWithoutGlyphDrawAsQuestionMark)
{
    font_draw(bitmap(), 0, 0, "?", FG, BG);
    // Kept as text because SetUp wipes the bitmap in the loop. It holds no coordinates, so it
    // compares directly with cells drawn at y 30.
    std::string question = cell(0, 0);
    struct Case {
        const char *text;
        const char *what;
    } cases[] = {
        {"\x01", "control character"},
        {"\x7f", "DEL"},
        {"\t", "tab"},
        {"\x80", "stray continuation byte"},
        {"\xc3\xa9", "two-byte UTF-8"},
        {"\xe2\x82\xac", "three-byte UTF-8"},
        {"\xff", "invalid byte"},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(font_draw(bitmap(), 0, 30, c.text, FG, BG), FONT_WIDTH) << c.what;
        EXPECT_EQ(cell(0, 30), question) << c.what;
        EXPECT_EQ(count(FG) + count(BG), FONT_WIDTH * FONT_HEIGHT) << c.what;
    }
}

TEST_F(FontDraw, ReturnsTextWidthClippedOrNot)
{
    // The width counts characters, not bytes or visible pixels: the text with a two-byte character
    // has four bytes but three cells, 3 * 12 = 36. The last three cases are partly or wholly off
    // the bitmap and still report the full width.
    struct Case {
        int x, y;
        const char *text;
        int width;
    } cases[] = {
        {0, 0, "", 0},       {0, 0, "abc", 36},     {0, 0, "x\xc3\xa9y", 36},
        {950, 0, "abc", 36}, {-1000, 0, "abc", 36}, {0, 600, "abcd", 48},
    };
    for (const Case &c : cases)
        EXPECT_EQ(font_draw(bitmap(), c.x, c.y, c.text, FG, BG), c.width) << c.text << " at " << c.x;
    EXPECT_TRUE(guards_intact());
}

// Clipped text must show exactly the part of the unclipped drawing that lies
// on the bitmap, and nothing may land outside it.
TEST_F(FontDraw, ClipsAtEveryEdge)
{
    const char *text = "AW#";
    const int tw = 3 * FONT_WIDTH;
    const int rx = 300, ry = 200;
    font_draw(bitmap(), rx, ry, text, FG, BG);
    std::vector<uint8_t> ref(bitmap(), bitmap() + BMP_PITCH * BMP_HEIGHT);

    // Cases sit on both sides of each limit: -tw + 1 leaves one column visible and -tw none. In
    // the last two, the row times the pitch would overflow a 32-bit int, so clipping must come
    // before any address is computed.
    struct Case {
        int x, y;
    } cases[] = {
        {-5, 100},
        {-tw + 1, 100},
        {BMP_WIDTH - 7, 100},
        {BMP_WIDTH - 1, 100},
        {400, -10},
        {400, -23},
        {400, BMP_HEIGHT - 5},
        {400, BMP_HEIGHT - 1},
        {-11, -23},
        {BMP_WIDTH - 1, BMP_HEIGHT - 1},
        {-tw, 0},
        {BMP_WIDTH, 0},
        {0, -FONT_HEIGHT},
        {0, BMP_HEIGHT},
        {-2000000000, -2000000000},
        {2000000000, 2000000000},
    };
    for (const Case &c : cases) {
        SetUp();
        font_draw(bitmap(), c.x, c.y, text, FG, BG);
        ASSERT_TRUE(guards_intact()) << "wrote outside the bitmap at " << c.x << "," << c.y;
        int expected = 0;
        for (int y = 0; y < BMP_HEIGHT; y++)
            for (int x = 0; x < BMP_WIDTH; x++) {
                // Offset into the text: for c.x -5, bitmap column 0 is text column 5 and must
                // match reference column 305.
                long long dx = (long long)x - c.x, dy = (long long)y - c.y;
                bool inside = dx >= 0 && dx < tw && dy >= 0 && dy < FONT_HEIGHT;
                uint8_t want = inside ? ref[(ry + dy) * BMP_PITCH + rx + dx] : UNTOUCHED;
                expected += inside;
                if (at(x, y) != want) {
                    ADD_FAILURE() << "text at " << c.x << "," << c.y << ": pixel " << x << "," << y << " is "
                                  << int(at(x, y)) << ", want " << int(want);
                    // Stops at the first wrong pixel, since a shifted drawing would otherwise
                    // report a flood of them.
                    return;
                }
            }
        EXPECT_EQ(count(FG) + count(BG), expected) << c.x << "," << c.y;
    }
}

}   // namespace
