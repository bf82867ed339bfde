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

#define FIRE_LAST_ROW (FIRE_HEIGHT - 1)    /* 119, the floor: never smoothed */
#define FIRE_SMOOTH_ROWS (FIRE_HEIGHT - 1) /* rows 0..118 are risen and smoothed */

KV_STATIC_ASSERT(FIRE_WIDTH % 2 == 0, "the fused sweep takes two columns a turn");

/* Column 359 and row 119 are left alone: 359 x 119 cells. */
void init_fire_array(void)
{
    for (int x = 0; x < FIRE_WIDTH - 1; x++)
        for (int y = 0; y < FIRE_HEIGHT - 1; y++)
            fire_array[x][y] = 0;
}

/* sum / divisor, truncated toward zero, for a constant divisor 2, 3 or 4
** and sum >= -4 (up to four heats of -1, by the invariant above). For 4 a
** negative sum has its two top bits set, so its top two bits as an
** unsigned 3 are the bias that turns the shift's floor into truncation,
** and a non-negative one gets 0: two instructions where a general signed
** division by 4 needs three. Every other divisor is the compiler's
** multiply: no division call remains. */
static inline __attribute__((always_inline)) int divide_sum(int sum, int divisor)
{
    if (divisor == 4) {
        const uint32_t u = (uint32_t)sum;
        return (int)(u + (u >> 30)) >> 2;
    }
    return sum / divisor;
}

/* Cools a risen heat v: less 2 on an even rand() when it is above 0, one
** rand() call exactly for a heat above 0. Most cells of a burning grid
** are above 0, so the call is laid out on the straight path. */
static inline __attribute__((always_inline)) int cool(int v)
{
    if (__builtin_expect(v > 0, 1) && ((unsigned)rand() & 1u) == 0)
        v -= 2;
    return v;
}

/* Rises cell c (c[0] is (x, y), c[1] the cell below it) and returns its new
** heat: the heat from below, cooled. */
static inline __attribute__((always_inline)) int rise_cell(int *c)
{
    const int v = cool(c[1]);
    c[0] = v;
    return v;
}

/* One pass of the fused rise and smooth: rises row y (when rise, y <= 118)
** from left to right and, one column behind, smooths row r = y - 1 over its
** admitted neighbours: up if r > 0 (has_up), down if r < 118 (rise: the
** row below is the one being risen), left if x > 0, right if x < 358.
**
** Smoothing row r at column x reads up (x, r - 1), already smoothed; left
** (x - 1, r), smoothed one step before and carried in a register; right
** (x + 1, r), risen in the pass before and not smoothed yet; and down
** (x, r + 1), risen one step before in this pass and carried too. Those are
** the relations of the algorithm's two sweeps, rise of the whole grid
** first, then smoothing row by row from the top and each row from the
** left: a cell's up and left neighbours smoothed, its down and right ones
** risen only. The rises keep their row-by-row order, and so the order of
** the rand() calls; no smoothing reads a row the rise has yet to reach.
** Always inlined with constant flags, so every divisor is a constant. */
static inline __attribute__((always_inline)) void rise_and_smooth_row(int y, int has_up, int rise)
{
    const int n = has_up + rise;         /* up and down neighbours admitted */
    int *c = (int *)fire_array + y;      /* (0, y); (0, r) is c[-1] */
    int below = rise ? rise_cell(c) : 0; /* risen (0, y): down of (0, r) */
    int *next = c + FIRE_HEIGHT;         /* (1, y) */
    int below_next = rise ? rise_cell(next) : 0;

    /* (0, r): no left */
    int left = divide_sum((has_up ? c[-2] : 0) + below + next[-1], 1 + n);
    c[-1] = left;
    below = below_next;
    c = next;

    /* (x - 1, r) for x = 2..358, as (x, y) rises: left and right admitted.
    ** Two columns a turn (x = 2..357), then x = 358, so that below and
    ** left pass from one column to the next without a copy. */
    for (int turns = (FIRE_WIDTH - 4) / 2; turns > 0; turns--) {
        next = c + FIRE_HEIGHT;
        below_next = rise ? rise_cell(next) : 0;
        left = divide_sum((has_up ? c[-2] : 0) + below + left + next[-1], 2 + n);
        c[-1] = left;
        int *const after = next + FIRE_HEIGHT;
        below = rise ? rise_cell(after) : 0;
        left = divide_sum((has_up ? next[-2] : 0) + below_next + left + after[-1], 2 + n);
        next[-1] = left;
        c = after;
    }
    next = c + FIRE_HEIGHT;
    below_next = rise ? rise_cell(next) : 0;
    left = divide_sum((has_up ? c[-2] : 0) + below + left + next[-1], 2 + n);
    c[-1] = left;
    below = below_next;
    c = next;

    /* (358, r) and (359, r): no right; (359, y) rises first */
    next = c + FIRE_HEIGHT;
    below_next = rise ? rise_cell(next) : 0;
    left = divide_sum((has_up ? c[-2] : 0) + below + left, 1 + n);
    c[-1] = left;
    next[-1] = divide_sum((has_up ? next[-2] : 0) + below_next + left, 1 + n);
}

/* One step of rise_and_smooth_middle_row at a column with both left and
** right neighbours: smooths (x - 1, r) at p[1] over up, below, left and
** the right neighbour q[1], stores it and the risen (x - 1, y), then rises
** column x: returns q, the next column's cells. */
static inline __attribute__((always_inline)) int *smooth_then_rise(int *p, int *up, int *below, int *left)
{
    int *const q = p + FIRE_HEIGHT;
    *left = divide_sum(*up + *below + *left + q[1], 4);
    p[1] = *left;
    p[2] = *below;
    *up = q[0];
    *below = cool(q[3]);
    return q;
}

/* rise_and_smooth_row(y, 1, 1) for a middle pass, y = 2..117, r = y - 1,
** in the same order of rises and rand() calls and with the same values,
** one column a step. p walks the cells (x, r - 1): p[0] is up of (x, r),
** p[1] is (x, r), p[2] is (x, y) and p[3] is (x, y + 1), four contiguous
** ints. Step x + 1 smooths (x, r) from up and below (carried from step
** x), left (carried) and right, p[1] of column x + 1, and then rises
** (x + 1, y); a smoothing reads no cell that a rise of this pass writes.
** Risen (x, y) stays in a register until (x, r) is smoothed: nothing reads
** it from the grid before, and the two are then stored side by side. */
static void rise_and_smooth_middle_row(int y)
{
    int *p = (int *)fire_array + (y - 2); /* (0, r - 1) */
    int up = p[0];
    int below = cool(p[3]); /* (0, y) */

    /* (0, r): no left */
    int *q = p + FIRE_HEIGHT;
    int left = divide_sum(up + below + q[1], 3);
    p[1] = left;
    p[2] = below;
    up = q[0];
    below = cool(q[3]);
    p = q;

    /* (x - 1, r) for x = 2..357, two columns a turn; then x = 358 */
    unsigned turns = (FIRE_WIDTH - 4) / 2;
    do {
        p = smooth_then_rise(p, &up, &below, &left);
        p = smooth_then_rise(p, &up, &below, &left);
    } while (--turns != 0);
    p = smooth_then_rise(p, &up, &below, &left);

    /* (358, r) and (359, r): no right; (359, y) rises first */
    q = p + FIRE_HEIGHT;
    const int below_last = cool(q[3]);
    left = divide_sum(up + below + left, 3);
    p[1] = left;
    p[2] = below;
    q[2] = below_last;
    q[1] = divide_sum(q[0] + below_last + left, 3);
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
    ** this phase.
    **
    ** 4. Smooth in place, row by row from the top, each row from the left.
    ** Row r is smoothed in the pass that rises row r + 1 (see
    ** rise_and_smooth_row), row 118 in a last pass of its own. Column 359
    ** is smoothed, but no cell reads it. */
    int *row0 = (int *)fire_array;
    for (int x = 0; x < FIRE_WIDTH; x++, row0 += FIRE_HEIGHT)
        rise_cell(row0);
    rise_and_smooth_row(1, 0, 1);
    for (int y = 2; y < FIRE_SMOOTH_ROWS; y++)
        rise_and_smooth_middle_row(y);
    rise_and_smooth_row(FIRE_SMOOTH_ROWS, 1, 0);
}

/* Cell (x, y) at bitmap (120 + 2x, 30 + 4y), every one inside the bitmap.
** A heat outside the table (only -1 arises, where every neighbour a cell
** reads was -1) draws COLOR_BLACK, like heats 0 to 2. Every cell has a
** pixel of its own, so the order of the stores does not matter: the grid
** is walked column by column, in memory order, eight cells a turn. */
static inline uint8_t heat_colour(int heat)
{
    return (unsigned)heat < 256u ? (uint8_t)colours[heat] : (uint8_t)COLOR_BLACK;
}

KV_STATIC_ASSERT(BMP_VISIBLE_X + 2 * (FIRE_WIDTH - 1) < BMP_WIDTH, "fire inside the bitmap");
KV_STATIC_ASSERT(BMP_VISIBLE_Y + 4 * (FIRE_HEIGHT - 1) < BMP_HEIGHT, "fire inside the bitmap");
KV_STATIC_ASSERT(FIRE_HEIGHT % 8 == 0, "columns go eight cells a turn");
KV_STATIC_ASSERT(BMP_VISIBLE_Y >= 4, "the walk starts a dot above the window");

/* Stores c at the dot below *dot (4 rows down) and moves *dot there. The
** empty asm makes the moved pointer a value of its own, so that the ARM
** build stores and moves in one instruction instead of folding every dot
** of a turn into an offset of its own (most too far for an immediate). */
static inline __attribute__((always_inline)) void next_dot(uint8_t **dot, uint8_t c)
{
    uint8_t *d = *dot + 4 * BMP_PITCH;
    *d = c;
    __asm__("" : "+r"(d));
    *dot = d;
}

/* Four heats all in 0..255 exactly when their OR is: a negative heat or
** one above 255 sets a bit above the low eight. Such a group takes its
** colours from colour_of, the low bytes of `colours` copied once a call;
** any other group goes through heat_colour cell by cell. Four cells from
** col, drawn from *dot on down; *dot ends on the last of them. */
static inline __attribute__((always_inline)) void draw_four(const int *col, uint8_t **dot, const uint8_t *colour_of)
{
    const int h0 = col[0], h1 = col[1], h2 = col[2], h3 = col[3];
    if (__builtin_expect((unsigned)(h0 | h1 | h2 | h3) < 256u, 1)) {
        next_dot(dot, colour_of[h0]);
        next_dot(dot, colour_of[h1]);
        next_dot(dot, colour_of[h2]);
        next_dot(dot, colour_of[h3]);
    } else {
        next_dot(dot, heat_colour(h0));
        next_dot(dot, heat_colour(h1));
        next_dot(dot, heat_colour(h2));
        next_dot(dot, heat_colour(h3));
    }
}

void draw_fire(uint8_t *buffer)
{
    uint8_t colour_of[256];
    for (int h = 0; h < 256; h++)
        colour_of[h] = (uint8_t)colours[h];

    /* dot starts one dot above each column's first */
    uint8_t *top = buffer + (BMP_VISIBLE_Y - 4) * BMP_PITCH + BMP_VISIBLE_X;
    for (int x = 0; x < FIRE_WIDTH; x++, top += 2) {
        const int *col = fire_array[x];
        uint8_t *dot = top;
        for (int turns = FIRE_HEIGHT / 8; turns > 0; turns--, col += 8) {
            draw_four(col, &dot, colour_of);
            draw_four(col + 4, &dot, colour_of);
        }
    }
}
