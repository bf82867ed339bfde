/*
** rawimage.cpp - the raw image renderers. A raw image is w * h
** bytes, row after row, and only zero against non-zero matters; with
** inverse == 1 the non-zero bytes are ink, with any other value the zero
** bytes are. Ink is drawn in fillcolor; renderRAW and renderRAWDistort
** draw the other pixels COLOR_BLACK, renderRAWDistortToFireArray leaves
** them alone and heats the fire cell under each ink pixel.
**
** Column jitter can carry x to w, one past the row: that sample reads the
** next row's first byte and is drawn one pixel right of the picture. On
** the last row no byte follows; there that sample reads nothing, draws
** nothing and heats nothing (our choice where the algorithm leaves it).
**
** rand() is non-negative by the host's contract; rand() % 2 is taken as
** unsigned, the same value, so a jitter is always 0 or 1. Bitmap
** coordinates wrap (xstart + x as unsigned) rather than overflow; a wrapped
** coordinate is negative or huge and draw_pixel drops it.
*/
#include "demo.h"

static inline int wrap_add(int a, int b)
{
    return (int)((unsigned)a + (unsigned)b);
}

static inline int jitter(void)
{
    return (int)((unsigned)rand() % 2u);
}

/* Row y of the picture; y >= 0, w > 0, and the row lies in the picture
** (or, for the x == w sample, is followed by one). */
static inline const uint8_t *picture_row(const uint8_t *file, int y, int w)
{
    return file + (uintptr_t)(unsigned)y * (uintptr_t)(unsigned)w;
}

void renderRAW(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w,
               int h, int inverse, uint8_t fillcolor)
{
    const uint8_t on_zero = inverse == 1 ? (uint8_t)COLOR_BLACK : fillcolor;
    const uint8_t on_set = inverse == 1 ? fillcolor : (uint8_t)COLOR_BLACK;
    if (w <= 0)
        return;
    const uint8_t *row = file;
    for (int y = 0; y < h; y++, row += w) {
        const int py = wrap_add(ystart, y);
        /* A row off the bitmap draws nothing; skipping it also lets the
        ** compiler drop draw_pixel's row test from the inner loop. */
        if ((uint32_t)py >= (uint32_t)SCREEN_HEIGHT)
            continue;
        for (int x = 0; x < w; x++)
            draw_pixel(buffer, wrap_add(xstart, x), py, row[x] ? on_set : on_zero);
    }
}

void renderRAWDistort(uint8_t *buffer, const uint8_t *file, int xstart, int ystart,
                      int w, int h, int inverse, uint8_t fillcolor)
{
    const uint8_t on_zero = inverse == 1 ? (uint8_t)COLOR_BLACK : fillcolor;
    const uint8_t on_set = inverse == 1 ? fillcolor : (uint8_t)COLOR_BLACK;
    for (int y = 0; y < h; y++) {
        /* row jitter only while y < h - 2: the last two rows are drawn */
        if (y < h - 2)
            y += jitter();
        const int last = y == h - 1;
        const int py = wrap_add(ystart, y);
        const uint8_t *row = w > 0 ? picture_row(file, y, w) : file;
        for (int x = 0; x < w; x++) {
            x += jitter();
            if (x == w && last)
                break;
            draw_pixel(buffer, wrap_add(xstart, x), py, row[x] ? on_set : on_zero);
        }
    }
}

/* Ink pixel (xstart + x, ystart + y) heats cell ((xstart + x - 120) / 2,
** (ystart + y - 30) / 4), the cell whose dot draw_fire puts at the pixel or
** up to 1 left and 3 above it. The caller keeps every such cell inside the
** grid (the picture and the column right of it inside the visible window);
** nothing here checks it. */
void renderRAWDistortToFireArray(uint8_t *buffer, const uint8_t *file, int xstart,
                                 int ystart, int w, int h, int inverse,
                                 uint8_t fillcolor)
{
    const int ink_is_set = inverse == 1;
    for (int y = 0; y < h; y++) {
        /* row jitter on every row; a jitter past the end draws the last row */
        y += jitter();
        if (y == h)
            y = h - 1;
        const int last = y == h - 1;
        const int py = ystart + y;
        const int cy = (py - BMP_VISIBLE_Y) / 4;
        const uint8_t *row = w > 0 ? picture_row(file, y, w) : file;
        for (int x = 0; x < w; x++) {
            x += jitter();
            if (x == w && last)
                break;
            if ((row[x] != 0) == ink_is_set) {
                const int px = xstart + x;
                fire_array[(px - BMP_VISIBLE_X) / 2][cy] = 255;
                draw_pixel(buffer, px, py, fillcolor);
            }
        }
    }
}
