/*
** demo.h - what the demo's own files share: types, constants, the
** module-level state and the routines each file offers the others.
**
** Module-level arrays are zero when the module loads and keep their
** contents between runs; each run's start-up resets what it uses.
*/
#ifndef DEMO_H
#define DEMO_H

#include "kelvane.h"

/* C names throughout, so that the module file's symbols read as written. */
#ifdef __cplusplus
extern "C" {
#endif

#define SCREEN_WIDTH 960
#define SCREEN_HEIGHT 540

/* ---- numbers ---------------------------------------------------------- */

/* Float to int, defined for every float: truncates toward zero, saturates
** at the int limits (infinities included), and gives 0 for NaN. It works on
** the float's bits with integer steps only, because on the camera every
** float comparison and conversion is a run-time call. */
static inline int float_to_int(float f)
{
    union {
        float f;
        uint32_t u;
    } bits;
    bits.f = f;
    uint32_t exponent = (bits.u >> 23) & 0xffu;
    uint32_t negative = bits.u >> 31;
    if (exponent == 0xffu && (bits.u & 0x7fffffu))
        return 0; /* NaN */
    if (exponent < 127u)
        return 0;               /* |f| < 1, zeros, denormals */
    if (exponent >= 127u + 31u) /* |f| >= 2^31, infinities */
        return negative ? -2147483647 - 1 : 2147483647;
    uint32_t mantissa = (bits.u & 0x7fffffu) | 0x800000u;
    int shift = (int)exponent - 127 - 23;
    uint32_t magnitude = shift >= 0 ? mantissa << shift : mantissa >> -shift;
    return negative ? (int)(0u - magnitude) : (int)magnitude;
}

/* Milliseconds from `earlier` to `later`: clock readings wrap, so the
** difference is taken modulo 2^32 and never overflows. */
static inline int clock_diff(int later, int earlier) { return (int)((unsigned)later - (unsigned)earlier); }

/* ---- pixels and vectors ---------------------------------------------- */

struct vector3d {
    float x;
    float y;
    float z;
};

/* Plots (x, y) in `colour` when 0 <= x < 960 and 0 <= y < 540 and returns
** 0; otherwise writes nothing and returns 1. The two unsigned comparisons
** also drop every negative coordinate. Inline here because every effect
** calls it once per pixel and the host's pixel write is inline too. */
static inline int draw_pixel(uint8_t *pixel_buffer, int x, int y, uint8_t colour)
{
    if ((uint32_t)y >= (uint32_t)SCREEN_HEIGHT)
        return 1;
    if ((uint32_t)x >= (uint32_t)SCREEN_WIDTH)
        return 1;
    bmp_putpixel_fast(pixel_buffer, x, y, colour);
    return 0;
}

void clear_pixels(void);
void add_vector(struct vector3d *a, const struct vector3d *b);
struct vector3d add_vector_new(const struct vector3d *a, const struct vector3d *b);
void multiply_vector(struct vector3d *v, float n);
void divide_vector(struct vector3d *v, float n);

/* ---- starfield -------------------------------------------------------- */

#define NUM_STARS 500

struct star {
    struct vector3d location;
    uint8_t colour;
};

void init_stars(struct star *s);
void draw_stars(uint8_t *buffer, struct star *s);
void update_stars(struct star *s, float speed);

/* ---- fire grid and palettes ------------------------------------------ */

#define FIRE_WIDTH 360
#define FIRE_HEIGHT 120

/* Heat, -1 to 255, column first: fire_array[x][y]. */
extern int fire_array[FIRE_WIDTH][FIRE_HEIGHT];
/* Heat 0..255 to palette index. */
extern int colours[256];

void init_fire_array(void);
void move_fire(int fire_the_floor);
void draw_fire(uint8_t *buffer);
void init_palette(void);
void init_smokepalette(void);
void show_the_colors(void);

/* ---- raw pictures ----------------------------------------------------- */

/* A raw picture is w * h bytes, row after row; only zero against non-zero
** matters. inverse 1 makes the non-zero bytes ink, anything else the zero
** bytes. */
void renderRAW(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
               uint8_t fillcolor);
void renderRAWDistort(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
                      uint8_t fillcolor);
void renderRAWDistortToFireArray(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h,
                                 int inverse, uint8_t fillcolor);

/* ---- music ------------------------------------------------------------ */

extern int currentmusicsample;
extern int cumulativesampletime;
extern int invstate;

void advancemusic(int start_time, int current_time);

/* ---- the demo task ---------------------------------------------------- */

enum {
    DEMO_INTRO = -2,
    DEMO_SILO = -1,
    DEMO_START = 0,
    DEMO_LOGO = 1,
    DEMO_STARFIELD = 2,
    DEMO_FLAMEINIT = 3,
    DEMO_FLAMES = 4,
    DEMO_END = 5,
    DEMO_EXIT = 6,
    DEMO_CREDITS = 7
};

extern int demo_state;

/* The select action of the module's menu entry: the whole demo. */
void demo_task(void *priv, int delta);

#ifdef __cplusplus
}
#endif

#endif /* DEMO_H */
