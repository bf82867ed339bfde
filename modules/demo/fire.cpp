/*
** fire.cpp - the fire grid. A 360 x 120 field of heats, stepped
** once per frame (fuel, floor, rise and cool, smooth) and drawn as one dot
** per 2 x 4 pixels of the visible window through `colours`.
**
** Invariants: every cell holds -1..255 (fuel and ignition write 255, the
** clears 0, cooling subtracts 2 only from a value above 0, smoothing
** averages in-range values), so no sum below overflows. Row 119 is written
** only by the floor clear. fire_array[x][y]: a column's 120 rows are
** contiguous.
**
** rand() is non-negative by the host's contract; the remainders are taken
** as unsigned, which gives the same values and keeps every index in range.
*/
#include "demo.h"

int fire_array[FIRE_WIDTH][FIRE_HEIGHT];

#define FIRE_LAST_ROW (FIRE_HEIGHT - 1)   /* 119, the floor: never smoothed */
#define FIRE_SMOOTH_ROWS (FIRE_HEIGHT - 1) /* rows 0..118 are risen and smoothed */

KV_STATIC_ASSERT(FIRE_WIDTH % 2 == 0, "the rise goes two columns a turn");

/* Column 359 and row 119 are left alone: 359 x 119 cells. */
void init_fire_array(void)
{
    for (int x = 0; x < FIRE_WIDTH - 1; x++)
        for (int y = 0; y < FIRE_HEIGHT - 1; y++)
            fire_array[x][y] = 0;
}

/* The sum of the left and right neighbours that a column admits. */
static inline __attribute__((always_inline)) int
side_sum(const int *left, const int *right, int y, int has_left, int has_right)
{
    return (has_left ? left[y] : 0) + (has_right ? right[y] : 0);
}

/* Smooths rows 0..118 of column x over the admitted neighbours: up if
** y > 0, down if y < 118, left if x > 0, right if x < 358. Always inlined
** with constant has_left and has_right, so every divisor (2, 3 or 4) is a
** constant and no division call remains. The division truncates toward
** zero, also for a negative sum (-1 / 2 == 0): no shift stands in for it.
** Rows 1..116 go four a turn: each turn's reads of the column below and of
** its neighbours are four consecutive ints each, which the compiler can
** fetch with one load-multiple; up is carried in a register. */
static inline __attribute__((always_inline)) void
smooth_column(int x, int has_left, int has_right)
{
    int *c = fire_array[x];
    const int *left = has_left ? fire_array[x - 1] : c;
    const int *right = has_right ? fire_array[x + 1] : c;
    const int n = has_left + has_right;
    int up;

    up = (c[1] + side_sum(left, right, 0, has_left, has_right)) / (1 + n);
    c[0] = up;
    int y = 1;
    for (; y + 4 <= FIRE_SMOOTH_ROWS - 2; y += 4) {
        const int d0 = c[y + 1], d1 = c[y + 2], d2 = c[y + 3], d3 = c[y + 4];
        const int s0 = side_sum(left, right, y, has_left, has_right);
        const int s1 = side_sum(left, right, y + 1, has_left, has_right);
        const int s2 = side_sum(left, right, y + 2, has_left, has_right);
        const int s3 = side_sum(left, right, y + 3, has_left, has_right);
        const int u0 = (up + d0 + s0) / (2 + n);
        const int u1 = (u0 + d1 + s1) / (2 + n);
        const int u2 = (u1 + d2 + s2) / (2 + n);
        up = (u2 + d3 + s3) / (2 + n);
        c[y] = u0;
        c[y + 1] = u1;
        c[y + 2] = u2;
        c[y + 3] = up;
    }
    for (; y < FIRE_SMOOTH_ROWS - 1; y++) {
        up = (up + c[y + 1] + side_sum(left, right, y, has_left, has_right)) / (2 + n);
        c[y] = up;
    }
    c[FIRE_SMOOTH_ROWS - 1] =
        (up + side_sum(left, right, FIRE_SMOOTH_ROWS - 1, has_left, has_right)) / (1 + n);
}

void move_fire(int fire_the_floor)
{
    /* 1. Fuel: column from the first call, row 114..118 from the second. */
    for (int i = 0; i < 500; i++) {
        unsigned a = (unsigned)rand();
        unsigned b = (unsigned)rand();
        fire_array[a % 360u][114u + b % 5u] = 255;
    }

    /* 2. Floor. */
    if (fire_the_floor == 1)
        for (int x = 0; x < FIRE_WIDTH; x++)
            fire_array[x][FIRE_LAST_ROW] = 0;

    /* 3. Rise and cool, row by row from the top, each row from the left:
    ** the sweep order is the order of the rand() calls, one per cell whose
    ** copied value is above 0. Cell (x, y + 1) is read before it is
    ** overwritten, so each cell gets the value from below as it was before
    ** this phase. */
    for (int y = 0; y < FIRE_SMOOTH_ROWS; y++) {
        /* cell (x, y) of the row: cell[0]; the cell below it: cell[1];
        ** two columns a turn, the next column's cell at cell[FIRE_HEIGHT] */
        int *cell = (int *)fire_array + y;
        for (int x = 0; x < FIRE_WIDTH; x += 2, cell += 2 * FIRE_HEIGHT) {
            int v = cell[1];
            if (v > 0 && (unsigned)rand() % 2u == 0)
                v -= 2;
            cell[0] = v;
            int u = cell[FIRE_HEIGHT + 1];
            if (u > 0 && (unsigned)rand() % 2u == 0)
                u -= 2;
            cell[FIRE_HEIGHT] = u;
        }
    }

    /* 4. Smooth in place. The algorithm sweeps row by row; a cell reads its
    ** up and left neighbours already smoothed and its down and right
    ** neighbours not yet. Sweeping column by column keeps exactly those
    ** four relations (up and left come before the cell, down and right
    ** after it), so it gives the same grid, and it walks memory in order.
    ** Column 359 is smoothed, but no cell reads it. */
    smooth_column(0, 0, 1);
    for (int x = 1; x < FIRE_WIDTH - 2; x++)
        smooth_column(x, 1, 1);
    smooth_column(FIRE_WIDTH - 2, 1, 0);
    smooth_column(FIRE_WIDTH - 1, 1, 0);
}

/* Cell (x, y) at bitmap (120 + 2x, 30 + 4y), every one inside the bitmap.
** A heat outside the table (only -1 arises, where every neighbour a cell
** reads was -1) draws COLOR_BLACK, like heats 0 to 2. Every cell has a
** pixel of its own, so the order of the stores does not matter: the grid
** is walked column by column, in memory order, four cells a turn. */
static inline uint8_t heat_colour(int heat)
{
    return (unsigned)heat < 256u ? (uint8_t)colours[heat] : (uint8_t)COLOR_BLACK;
}

KV_STATIC_ASSERT(BMP_VISIBLE_X + 2 * (FIRE_WIDTH - 1) < BMP_WIDTH, "fire inside the bitmap");
KV_STATIC_ASSERT(BMP_VISIBLE_Y + 4 * (FIRE_HEIGHT - 1) < BMP_HEIGHT, "fire inside the bitmap");
KV_STATIC_ASSERT(FIRE_HEIGHT % 4 == 0, "columns go four cells a turn");

void draw_fire(uint8_t *buffer)
{
    uint8_t *top = buffer + BMP_VISIBLE_Y * BMP_PITCH + BMP_VISIBLE_X;
    for (int x = 0; x < FIRE_WIDTH; x++, top += 2) {
        const int *col = fire_array[x];
        uint8_t *dot = top;
        for (int y = 0; y < FIRE_HEIGHT; y += 4, col += 4, dot += 16 * BMP_PITCH) {
            const int h0 = col[0], h1 = col[1], h2 = col[2], h3 = col[3];
            dot[0] = heat_colour(h0);
            dot[4 * BMP_PITCH] = heat_colour(h1);
            dot[8 * BMP_PITCH] = heat_colour(h2);
            dot[12 * BMP_PITCH] = heat_colour(h3);
        }
    }
}
