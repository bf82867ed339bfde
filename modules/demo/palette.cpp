/*
** palette.cpp - `colours`, heat 0..255 to palette index, and the
** two fills of it. Both fills write all 256 entries and share their ends:
** heats 0 to 2 are COLOR_BLACK, heat 255 is COLOR_WHITE.
*/
#include "demo.h"

int colours[256];

/* The fire palette: indices 130 down to 109 as heat rises. */
void init_palette(void)
{
    for (int i = 0; i < 64; i++)
        colours[i] = 130 - i / 9;
    for (int i = 0; i < 64; i++)
        colours[64 + i] = 123 - i / 9;
    for (int i = 0; i < 128; i++)
        colours[128 + i] = 116 - i / 18;
    colours[0] = COLOR_BLACK;
    colours[1] = COLOR_BLACK;
    colours[2] = COLOR_BLACK;
    colours[255] = COLOR_WHITE;
}

/* The smoke palette: the gray ramp from COLOR_GRAY(100) down to
** COLOR_GRAY(0); the percentage is (255 - i) * 0.4f truncated. */
void init_smokepalette(void)
{
    for (int i = 0; i < 255; i++) {
        int p = float_to_int((float)(255 - i) * 0.4f);
        colours[i] = COLOR_GRAY(p);
    }
    colours[0] = COLOR_BLACK;
    colours[1] = COLOR_BLACK;
    colours[2] = COLOR_BLACK;
    colours[255] = COLOR_WHITE;
}

/* Swatches of indices 112..131, 10 x 10 at x = 401..591, y = 11: part of
** the second row of a 72-wide grid of pitch 10 starting at (1, 1). */
void show_the_colors(void)
{
    for (int i = 112; i < 132; i++)
        bmp_fill((uint8_t)i, (i % 72) * 10 + 1, 11, 10, 10);
}
