/*
** reference_renderers.h - the plain forms of the module's fast drawing
** routines and of the fire's step, and the cases over which the tests
** compare the two. Every test of a fast form compares it with these.
**
** Each reference_ routine is the routine as plainly as it can be written:
** one pixel at a time through draw_pixel, one cell at a time, the same
** rand() calls in the same order. The module's own forms clip, pack four
** pixels in a word and hoist per-row work; whatever they rely on, these do
** not. Written in portable C over the module's own header, so that the
** same comparison can run in the camera build.
**
** The cases are plain data. A picture case gives the picture's size and
** place, the bytes its buffer holds (fewer than w * h where the renderer
** must not read the rest, more where only the start's alignment is
** shifted; the buffer ends where the bytes end), the byte pattern and the
** seed of the host's rand() for the distorting renderers.
*/
#ifndef REFERENCE_RENDERERS_H
#define REFERENCE_RENDERERS_H

#include "demo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the plain forms ---------------------------------------------------- */

void reference_renderRAW(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
                         uint8_t fillcolor);
void reference_renderRAWDistort(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
                                uint8_t fillcolor);
void reference_renderRAWDistortToFireArray(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h,
                                           int inverse, uint8_t fillcolor);
void reference_draw_fire(uint8_t *buffer);
/* move_fire's step on `grid` (laid out as fire_array), as plainly as it can
** be written: row by row, explicit neighbour rules, a real division by the
** count; its rand() calls the host's, in the same order. */
void reference_move_fire(int grid[FIRE_WIDTH][FIRE_HEIGHT], int fire_the_floor);

/* ---- the cases ------------------------------------------------------------ */

enum picture_pattern {
    PATTERN_MIXED,      /* about 40 % zero bytes, the rest 1..255, from the seed */
    PATTERN_EVERY_BYTE, /* byte i is i mod 256: every value, 0x01, 0x7f, 0x80, 0xff among them */
    PATTERN_ALL_ZERO,
    PATTERN_NONE_ZERO,        /* 1..255 from the seed, never 0 */
    PATTERN_STRIPES,          /* runs of 0 and non-zero of lengths 1 to 7 */
    PATTERN_ZERO_ONE,         /* 0 and 1 only, as the demo's pictures are */
    PATTERN_ZERO_ONE_SPECKLED /* 0 and 1, and about one byte in 40 from 2..255 */
};

struct picture_case {
    const char *what;
    int w, h;
    int xstart, ystart;
    int inverse;
    uint8_t fillcolor;
    int bytes;     /* the buffer's length; -1 for exactly w * h */
    int pattern;   /* an enum picture_pattern */
    uint32_t seed; /* of the pattern and of the host's rand() */
};

/* renderRAW: every edge, alignment, clipped row and short buffer. */
extern const struct picture_case raw_cases[];
extern const int raw_case_count;
/* renderRAWDistort: the buffer holds at least w * h bytes. */
extern const struct picture_case distort_cases[];
extern const int distort_case_count;
/* renderRAWDistortToFireArray: every ink cell inside the fire grid. */
extern const struct picture_case ignite_cases[];
extern const int ignite_case_count;

/* The buffer length of a case (bytes, or w * h for -1). */
int picture_case_bytes(const struct picture_case *c);
/* Fills dst[0..n) with the case's pattern. */
void picture_case_fill(const struct picture_case *c, uint8_t *dst, int n);

/* Fire grids for draw_fire: heats -1..255 and, from 1 in 8 cells on, values
** outside the table (256, -2, large and negative ones). */
void fire_case_fill(uint32_t seed, int out_of_table);

#ifdef __cplusplus
}
#endif

#endif /* REFERENCE_RENDERERS_H */
