// test_fast_forms.cpp - the module's fast drawing routines against their
// plain forms (reference_renderers.cpp) over the case tables there: the
// same bitmap, the same fire grid and the same number of rand() calls. The
// bitmap starts as a ground no routine draws, so a stray store shows; each
// picture's buffer ends at an inaccessible page, so a read past it crashes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "demo.h"
#include "fake_host.h"
#include "reference_renderers.h"

namespace {

const uint8_t kGround = 0xee;

typedef void Renderer(uint8_t *, const uint8_t *, int, int, int, int, int, uint8_t);

// What one form left behind.
struct Outcome {
    std::vector<uint8_t> bitmap;
    std::vector<int> grid;
    int rand_calls;
};

std::vector<int> grid_copy()
{
    const int *g = &fire_array[0][0];
    return std::vector<int>(g, g + FIRE_WIDTH * FIRE_HEIGHT);
}

// Runs `form` on a fresh ground, a known grid and the case's rand() seed.
Outcome run_form(Renderer *form, const picture_case &c, const uint8_t *picture)
{
    fake_reset();
    std::fill(fake().idle.begin(), fake().idle.end(), kGround);
    fire_case_fill(c.seed, 0);
    fake().rand_state = c.seed;
    form(BMP_VRAM_START(bmp_vram_idle()), picture, c.xstart, c.ystart, c.w, c.h, c.inverse, c.fillcolor);
    return Outcome{fake().idle, grid_copy(), fake().rand_calls};
}

std::string first_pixel_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "pixel (" + std::to_string(i % BMP_PITCH) + ", " + std::to_string(i / BMP_PITCH) +
                   "): " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "";
}

std::string first_cell_difference(const std::vector<int> &a, const std::vector<int> &b)
{
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "cell (" + std::to_string(i / FIRE_HEIGHT) + ", " + std::to_string(i % FIRE_HEIGHT) +
                   "): " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "";
}

void compare_over(const picture_case *cases, int count, Renderer *fast, Renderer *plain)
{
    for (int i = 0; i < count; i++) {
        const picture_case &c = cases[i];
        SCOPED_TRACE(c.what);
        const int n = picture_case_bytes(&c);
        GuardedBuffer picture((size_t)n);
        picture_case_fill(&c, picture.data(), n);
        Outcome want = run_form(plain, c, picture.data());
        Outcome got = run_form(fast, c, picture.data());
        EXPECT_EQ(first_pixel_difference(got.bitmap, want.bitmap), "");
        EXPECT_EQ(first_cell_difference(got.grid, want.grid), "");
        EXPECT_EQ(got.rand_calls, want.rand_calls);
    }
}

TEST(FastForms, RenderRawDrawsWhatThePlainFormDraws)
{
    compare_over(raw_cases, raw_case_count, renderRAW, reference_renderRAW);
}

TEST(FastForms, RenderRawDistortDrawsWhatThePlainFormDraws)
{
    compare_over(distort_cases, distort_case_count, renderRAWDistort, reference_renderRAWDistort);
}

TEST(FastForms, IgniteDrawsAndHeatsWhatThePlainFormDoes)
{
    compare_over(ignite_cases, ignite_case_count, renderRAWDistortToFireArray, reference_renderRAWDistortToFireArray);
}

// The tables draw something: a case table whose pictures all fell off the
// bitmap would compare two blank grounds.
TEST(FastForms, TheCasesDrawAndTakeRand)
{
    struct Table {
        const picture_case *cases;
        int count;
        Renderer *plain;
        bool takes_rand;
    };
    const Table tables[] = {
        {raw_cases, raw_case_count, reference_renderRAW, false},
        {distort_cases, distort_case_count, reference_renderRAWDistort, true},
        {ignite_cases, ignite_case_count, reference_renderRAWDistortToFireArray, true},
    };
    for (const Table &t : tables) {
        int drawing = 0, rand_taking = 0;
        for (int i = 0; i < t.count; i++) {
            const int n = picture_case_bytes(&t.cases[i]);
            GuardedBuffer picture((size_t)n);
            picture_case_fill(&t.cases[i], picture.data(), n);
            Outcome o = run_form(t.plain, t.cases[i], picture.data());
            drawing += first_pixel_difference(o.bitmap, std::vector<uint8_t>(o.bitmap.size(), kGround)) != "";
            rand_taking += o.rand_calls > 0;
        }
        EXPECT_GE(drawing, t.count * 3 / 4);
        EXPECT_EQ(rand_taking > 0, t.takes_rand);
    }
}

TEST(FastForms, DrawFireDrawsWhatThePlainFormDraws)
{
    struct Case {
        const char *what;
        uint32_t seed;
        int out_of_table;
        void (*palette)(void);
    };
    const Case cases[] = {
        {"fire palette, heats -1..255", 1, 0, init_palette},
        {"smoke palette, heats -1..255", 2, 0, init_smokepalette},
        {"heats outside the table", 3, 1, init_palette},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bitmaps[2];
        void (*forms[2])(uint8_t *) = {reference_draw_fire, draw_fire};
        for (int f = 0; f < 2; f++) {
            fake_reset();
            std::fill(fake().idle.begin(), fake().idle.end(), kGround);
            c.palette();
            fire_case_fill(c.seed, c.out_of_table);
            forms[f](BMP_VRAM_START(bmp_vram_idle()));
            bitmaps[f] = fake().idle;
        }
        EXPECT_EQ(first_pixel_difference(bitmaps[1], bitmaps[0]), "");
    }
}

}   // namespace
