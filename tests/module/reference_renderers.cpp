/*
** reference_renderers.cpp - the plain forms of renderRAW,
** renderRAWDistort, renderRAWDistortToFireArray, draw_fire and move_fire, and the
** cases the tests run both forms over. Portable C: no library calls, the
** module's header only.
*/
#include "reference_renderers.h"

/* ---- the plain forms ---------------------------------------------------- */

static int ref_wrap_add(int a, int b) { return (int)((unsigned)a + (unsigned)b); }

static int ref_is_ink(uint8_t byte, int inverse) { return inverse == 1 ? byte != 0 : byte == 0; }

/* Every pixel of every row through draw_pixel, which drops what is off the
** bitmap. A row off the bitmap is not read: its pixels would all be
** dropped, and a buffer may end before it. */
void reference_renderRAW(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
                         uint8_t fillcolor)
{
    for (int y = 0; y < h; y++) {
        const int py = ref_wrap_add(ystart, y);
        if ((uint32_t)py >= (uint32_t)SCREEN_HEIGHT)
            continue;
        for (int x = 0; x < w; x++) {
            const uint8_t byte = file[(uintptr_t)(unsigned)y * (unsigned)w + (unsigned)x];
            draw_pixel(buffer, ref_wrap_add(xstart, x), py,
                       ref_is_ink(byte, inverse) ? fillcolor : (uint8_t)COLOR_BLACK);
        }
    }
}

/* The loops as the algorithm states them: a row jitter while y < h - 2, a
** column jitter before every sample; the sample at x == w reads the next
** row's first byte, and on the last row reads and draws nothing. */
void reference_renderRAWDistort(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
                                uint8_t fillcolor)
{
    for (int y = 0; y < h; y++) {
        if (y < h - 2)
            y += (int)((unsigned)rand() % 2u);
        for (int x = 0; x < w; x++) {
            x += (int)((unsigned)rand() % 2u);
            if (x == w && y == h - 1)
                break;
            const uint8_t byte = file[(uintptr_t)(unsigned)y * (unsigned)w + (unsigned)x];
            draw_pixel(buffer, ref_wrap_add(xstart, x), ref_wrap_add(ystart, y),
                       ref_is_ink(byte, inverse) ? fillcolor : (uint8_t)COLOR_BLACK);
        }
    }
}

/* A row jitter on every row (past the end it draws the last row), a column
** jitter before every sample; each ink sample heats its cell and is drawn. */
void reference_renderRAWDistortToFireArray(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h,
                                           int inverse, uint8_t fillcolor)
{
    for (int y = 0; y < h; y++) {
        y += (int)((unsigned)rand() % 2u);
        if (y == h)
            y = h - 1;
        for (int x = 0; x < w; x++) {
            x += (int)((unsigned)rand() % 2u);
            if (x == w && y == h - 1)
                break;
            const uint8_t byte = file[(uintptr_t)(unsigned)y * (unsigned)w + (unsigned)x];
            if (ref_is_ink(byte, inverse)) {
                fire_array[(xstart + x - BMP_VISIBLE_X) / 2][(ystart + y - BMP_VISIBLE_Y) / 4] = 255;
                draw_pixel(buffer, xstart + x, ystart + y, fillcolor);
            }
        }
    }
}

/* Row by row, each cell's dot through draw_pixel. */
void reference_draw_fire(uint8_t *buffer)
{
    for (int y = 0; y < FIRE_HEIGHT; y++)
        for (int x = 0; x < FIRE_WIDTH; x++) {
            const int heat = fire_array[x][y];
            const uint8_t c = heat >= 0 && heat <= 255 ? (uint8_t)colours[heat] : (uint8_t)COLOR_BLACK;
            draw_pixel(buffer, BMP_VISIBLE_X + 2 * x, BMP_VISIBLE_Y + 4 * y, c);
        }
}

/* Fuel on the rows 114 to 118 at columns from rand(), the floor cleared
** when asked, every row from the one below with a cooling chance, then each
** cell the mean of its neighbours (column 359 is no neighbour). */
void reference_move_fire(int grid[FIRE_WIDTH][FIRE_HEIGHT], int fire_the_floor)
{
    for (int i = 0; i < 500; i++) {
        int a = rand();
        int b = rand();
        grid[a % 360][114 + b % 5] = 255;
    }
    if (fire_the_floor == 1)
        for (int x = 0; x < 360; x++)
            grid[x][119] = 0;
    for (int y = 0; y <= 118; y++)
        for (int x = 0; x <= 359; x++) {
            int v = grid[x][y + 1];
            grid[x][y] = v;
            if (v > 0 && rand() % 2 == 0)
                grid[x][y] = v - 2;
        }
    for (int y = 0; y <= 118; y++)
        for (int x = 0; x <= 359; x++) {
            int sum = 0, count = 0;
            if (y > 0) {
                sum += grid[x][y - 1];
                count++;
            }
            if (y < 118) {
                sum += grid[x][y + 1];
                count++;
            }
            if (x > 0) {
                sum += grid[x - 1][y];
                count++;
            }
            if (x < 358) {
                sum += grid[x + 1][y];
                count++;
            }
            volatile int divisor = count; /* a real division */
            grid[x][y] = sum / divisor;
        }
}

/* ---- the cases ------------------------------------------------------------ */

#define FULL_W 720
#define FULL_H 480
#define INT_TOP 2147483647
#define INT_BOTTOM (-2147483647 - 1)

/* Where a fast form could part from the plain one: the word loop's start
** and end (destination and source alignment, widths around a word and
** around the 16-pixel turn), runs of 0 and 1 bytes broken by other values
** (the turn that takes a byte as its own flag), every bitmap edge and the
** wrap of int coordinates, buffers that end right after the last row read,
** the inverse values, and fill colours for which the two colours are one. */
const struct picture_case raw_cases[] = {
    {"full window", FULL_W, FULL_H, 120, 30, 0, COLOR_WHITE, -1, PATTERN_MIXED, 1},
    {"full window, inverse", FULL_W, FULL_H, 120, 30, 1, COLOR_WHITE, -1, PATTERN_MIXED, 2},
    {"full window, every byte value", FULL_W, FULL_H, 120, 30, 0, COLOR_WHITE, -1, PATTERN_EVERY_BYTE, 3},
    {"full window of 0 and 1 bytes", FULL_W, FULL_H, 120, 30, 0, COLOR_WHITE, -1, PATTERN_ZERO_ONE, 47},
    {"full window of 0 and 1 bytes, inverse", FULL_W, FULL_H, 120, 30, 1, COLOR_WHITE, -1, PATTERN_ZERO_ONE, 48},
    {"full window of 0 and 1 bytes with other bytes among them", FULL_W, FULL_H, 120, 30, 1, COLOR_WHITE, -1,
     PATTERN_ZERO_ONE_SPECKLED, 49},
    {"0 and 1 bytes with others, fill 255", 100, 30, 200, 100, 0, 255, -1, PATTERN_ZERO_ONE_SPECKLED, 50},
    {"0 and 1 bytes, fill black", 100, 30, 200, 100, 1, COLOR_BLACK, -1, PATTERN_ZERO_ONE, 51},
    {"group picture: odd width, each row another alignment", 231, 199, 135, 82, 0, COLOR_WHITE, -1, PATTERN_STRIPES, 4},
    {"group picture, inverse", 231, 199, 135, 82, 1, COLOR_WHITE, -1, PATTERN_MIXED, 5},
    {"group picture of 0 and 1 bytes", 231, 199, 135, 82, 1, COLOR_WHITE, -1, PATTERN_ZERO_ONE_SPECKLED, 52},
    {"source one byte past a word", 64, 6, 200, 40, 0, 9, 64 * 6 + 3, PATTERN_EVERY_BYTE, 6},
    {"source two bytes past a word", 64, 6, 200, 40, 1, 9, 64 * 6 + 2, PATTERN_MIXED, 7},
    {"source three bytes past a word", 64, 6, 200, 40, 0, 9, 64 * 6 + 1, PATTERN_STRIPES, 8},
    {"destination one past a word", 33, 5, 201, 40, 0, 7, -1, PATTERN_EVERY_BYTE, 9},
    {"destination two past a word", 33, 5, 202, 40, 1, 7, -1, PATTERN_MIXED, 10},
    {"destination three past a word", 33, 5, 203, 40, 0, 7, -1, PATTERN_STRIPES, 11},
    {"one pixel", 1, 1, 300, 300, 0, 5, -1, PATTERN_ALL_ZERO, 12},
    {"one pixel, ink only under inverse", 1, 1, 300, 300, 1, 5, -1, PATTERN_NONE_ZERO, 13},
    {"three wide, less than a word", 3, 7, 301, 300, 0, 5, -1, PATTERN_MIXED, 14},
    {"seven wide at an aligned start", 7, 4, 300, 300, 0, 5, -1, PATTERN_EVERY_BYTE, 15},
    {"fifteen wide: no 16-pixel turn", 15, 3, 300, 300, 0, 5, -1, PATTERN_STRIPES, 16},
    {"seventeen wide: one turn and one pixel", 17, 3, 300, 300, 1, 5, -1, PATTERN_MIXED, 17},
    {"all zero bytes", 50, 9, 400, 200, 0, 1, -1, PATTERN_ALL_ZERO, 18},
    {"no zero byte", 50, 9, 400, 200, 0, 1, -1, PATTERN_NONE_ZERO, 19},
    {"inverse 2 inks the zero bytes", 40, 4, 400, 200, 2, 1, -1, PATTERN_MIXED, 20},
    {"inverse -1 inks the zero bytes", 40, 4, 400, 200, -1, 1, -1, PATTERN_MIXED, 21},
    {"inverse 255 inks the zero bytes", 40, 4, 400, 200, 255, 1, -1, PATTERN_MIXED, 22},
    {"fill black: one colour for both", 40, 4, 400, 200, 0, COLOR_BLACK, -1, PATTERN_MIXED, 23},
    {"fill 255", 40, 4, 401, 200, 1, 255, -1, PATTERN_EVERY_BYTE, 24},
    {"fill 0x80", 40, 4, 402, 200, 0, 0x80, -1, PATTERN_EVERY_BYTE, 25},
    {"clipped left", 40, 6, -5, 100, 0, 3, -1, PATTERN_MIXED, 26},
    {"clipped left at an odd column", 40, 6, -6, 100, 1, 3, -1, PATTERN_STRIPES, 27},
    {"clipped right", 40, 6, 955, 100, 0, 3, -1, PATTERN_MIXED, 28},
    {"clipped right, one column left", 40, 6, 959, 100, 1, 3, -1, PATTERN_EVERY_BYTE, 29},
    {"clipped on both sides", 1000, 3, -17, 100, 0, 3, -1, PATTERN_MIXED, 30},
    {"clipped top", 40, 6, 300, -3, 0, 3, -1, PATTERN_MIXED, 31},
    {"clipped bottom", 40, 6, 300, 537, 1, 3, -1, PATTERN_MIXED, 32},
    {"clipped corner", 20, 12, -19, 530, 0, 3, -1, PATTERN_STRIPES, 33},
    {"left of the bitmap", 20, 12, -20, 100, 0, 3, -1, PATTERN_MIXED, 34},
    {"right of the bitmap", 20, 12, 960, 100, 0, 3, -1, PATTERN_MIXED, 35},
    {"above the bitmap", 20, 12, 100, -12, 0, 3, -1, PATTERN_MIXED, 36},
    {"x wraps at the int limit", 20, 4, INT_TOP - 2, 10, 0, 3, -1, PATTERN_MIXED, 37},
    {"x from the bottom int", 20, 4, INT_BOTTOM, 10, 0, 3, -1, PATTERN_MIXED, 38},
    {"y wraps at the int limit", 20, 12, 10, INT_TOP - 5, 0, 3, -1, PATTERN_MIXED, 39},
    {"y from the bottom int", 20, 12, 10, INT_BOTTOM + 3, 0, 3, -1, PATTERN_MIXED, 40},
    {"x just below 2^32 as unsigned", 30, 4, -3, 10, 1, 3, -1, PATTERN_EVERY_BYTE, 41},
    {"buffer ends with the last row on the bitmap", 37, 20, 301, 530, 0, 3, 37 * 10, PATTERN_MIXED, 42},
    {"buffer ends with the last row on the bitmap, inverse", 64, 9, 300, 536, 1, 3, 64 * 4, PATTERN_EVERY_BYTE, 43},
    {"no rows", 20, 0, 300, 300, 0, 3, 0, PATTERN_MIXED, 44},
    {"no columns", 0, 5, 300, 300, 0, 3, 0, PATTERN_MIXED, 45},
    {"negative width", -3, 5, 300, 300, 0, 3, 0, PATTERN_MIXED, 46},
};
const int raw_case_count = (int)(sizeof raw_cases / sizeof raw_cases[0]);

/* Rows that fit the bitmap with the x == w sample and rows that do not,
** every edge, one, two and three rows (the row jitter's bounds), odd
** widths (the x == w sample is taken), inverse values and the wrap. */
const struct picture_case distort_cases[] = {
    {"start logo", 347, 285, 302, 111, 0, COLOR_WHITE, -1, PATTERN_STRIPES, 101},
    {"end picture, inverse", 390, 285, 285, 122, 1, COLOR_WHITE, -1, PATTERN_MIXED, 102},
    {"the x == w sample at column 959", 31, 9, 960 - 32, 200, 0, 4, -1, PATTERN_MIXED, 103},
    {"the x == w sample off the right edge", 31, 9, 960 - 31, 200, 1, 4, -1, PATTERN_MIXED, 104},
    {"clipped right", 31, 9, 950, 200, 0, 4, -1, PATTERN_EVERY_BYTE, 105},
    {"clipped left", 31, 9, -7, 200, 0, 4, -1, PATTERN_MIXED, 106},
    {"clipped top", 31, 9, 300, -4, 1, 4, -1, PATTERN_MIXED, 107},
    {"clipped bottom", 31, 9, 300, 535, 0, 4, -1, PATTERN_STRIPES, 108},
    {"off the bitmap: jitters only", 31, 9, 300, 600, 0, 4, -1, PATTERN_MIXED, 109},
    {"one row", 9, 1, 300, 300, 0, 4, -1, PATTERN_MIXED, 110},
    {"two rows", 9, 2, 300, 300, 1, 4, -1, PATTERN_MIXED, 111},
    {"three rows", 9, 3, 300, 300, 0, 4, -1, PATTERN_EVERY_BYTE, 112},
    {"one column", 1, 12, 300, 300, 0, 4, -1, PATTERN_MIXED, 113},
    {"inverse 2", 17, 6, 300, 300, 2, 4, -1, PATTERN_MIXED, 114},
    {"fill black", 17, 6, 300, 300, 0, COLOR_BLACK, -1, PATTERN_MIXED, 115},
    {"x wraps at the int limit", 20, 6, INT_TOP - 3, 100, 0, 4, -1, PATTERN_MIXED, 116},
    {"y wraps at the int limit", 20, 6, 100, INT_TOP - 2, 0, 4, -1, PATTERN_MIXED, 117},
    {"no rows", 9, 0, 300, 300, 0, 4, 0, PATTERN_MIXED, 118},
    {"no columns: the row jitters only", 0, 7, 300, 300, 0, 4, 0, PATTERN_MIXED, 119},
};
const int distort_case_count = (int)(sizeof distort_cases / sizeof distort_cases[0]);

/* Every ink cell in the grid: the picture and the column right of it in
** the visible window, or left of and above it by less than a cell, where
** the cell divisions truncate toward zero. */
const struct picture_case ignite_cases[] = {
    {"logo", 347, 285, 302, 111, 0, COLOR_WHITE, -1, PATTERN_STRIPES, 201},
    {"logo, inverse", 347, 285, 302, 111, 1, COLOR_WHITE, -1, PATTERN_MIXED, 202},
    {"all ink", 60, 40, 200, 100, 0, 6, -1, PATTERN_ALL_ZERO, 203},
    {"no ink", 60, 40, 200, 100, 0, 6, -1, PATTERN_NONE_ZERO, 204},
    {"odd width, every byte value", 33, 10, 201, 101, 1, 6, -1, PATTERN_EVERY_BYTE, 205},
    {"one row", 9, 1, 300, 300, 0, 6, -1, PATTERN_MIXED, 206},
    {"two rows", 9, 2, 300, 300, 0, 6, -1, PATTERN_MIXED, 207},
    {"one column", 1, 12, 301, 300, 1, 6, -1, PATTERN_MIXED, 208},
    {"the window's corners", 719, 480, 120, 30, 0, 6, -1, PATTERN_MIXED, 209},
    {"left of and above the window by less than a cell", 20, 8, 119, 27, 0, 6, -1, PATTERN_ALL_ZERO, 210},
    {"inverse 2", 17, 6, 300, 300, 2, 6, -1, PATTERN_MIXED, 211},
    {"15 columns: one short of a run of eight samples", 15, 9, 300, 300, 0, 6, -1, PATTERN_MIXED, 214},
    {"16 columns: one run, then one by one", 16, 9, 300, 300, 0, 6, -1, PATTERN_MIXED, 215},
    {"24 columns, inverse", 24, 9, 300, 300, 1, 6, -1, PATTERN_MIXED, 216},
    {"no rows", 9, 0, 300, 300, 0, 6, 0, PATTERN_MIXED, 212},
    {"no columns: the row jitters only", 0, 7, 300, 300, 0, 6, 0, PATTERN_MIXED, 213},
};
const int ignite_case_count = (int)(sizeof ignite_cases / sizeof ignite_cases[0]);

int picture_case_bytes(const struct picture_case *c)
{
    if (c->bytes >= 0)
        return c->bytes;
    return c->w > 0 && c->h > 0 ? c->w * c->h : 0;
}

/* The host's generator, to make the patterns from a seed. */
static uint32_t ref_next(uint32_t *state)
{
    *state = *state * 1103515245u + 12345u;
    return (*state >> 16) & 0x7fffu;
}

void picture_case_fill(const struct picture_case *c, uint8_t *dst, int n)
{
    uint32_t state = c->seed;
    int run = 0;
    uint8_t run_byte = 0;
    for (int i = 0; i < n; i++) {
        switch (c->pattern) {
        case PATTERN_MIXED: dst[i] = ref_next(&state) % 100u < 40u ? 0 : (uint8_t)(1u + ref_next(&state) % 255u); break;
        case PATTERN_EVERY_BYTE: dst[i] = (uint8_t)i; break;
        case PATTERN_ALL_ZERO: dst[i] = 0; break;
        case PATTERN_NONE_ZERO: dst[i] = (uint8_t)(1u + ref_next(&state) % 255u); break;
        case PATTERN_ZERO_ONE: dst[i] = (uint8_t)(ref_next(&state) % 3u == 0 ? 0 : 1); break;
        case PATTERN_ZERO_ONE_SPECKLED:
            if (ref_next(&state) % 40u == 0)
                dst[i] = (uint8_t)(2u + ref_next(&state) % 254u);
            else
                dst[i] = (uint8_t)(ref_next(&state) % 3u == 0 ? 0 : 1);
            break;
        default: /* PATTERN_STRIPES */
            if (run == 0) {
                run = 1 + (int)(ref_next(&state) % 7u);
                run_byte = run_byte ? 0 : (uint8_t)(1u + ref_next(&state) % 255u);
            }
            dst[i] = run_byte;
            run--;
            break;
        }
    }
}

void fire_case_fill(uint32_t seed, int out_of_table)
{
    static const int outside[] = {256, -2, 1000, -255, 65536, INT_TOP, INT_BOTTOM};
    uint32_t state = seed;
    for (int x = 0; x < FIRE_WIDTH; x++)
        for (int y = 0; y < FIRE_HEIGHT; y++) {
            const uint32_t r = ref_next(&state);
            if (out_of_table && r % 8u == 0)
                fire_array[x][y] = outside[(r / 8u) % 7u];
            else
                fire_array[x][y] = (int)(r % 257u) - 1;
        }
}
