// font.cpp - FONT_MED: 12 x 24 cells drawn into a 960 x 540 bitmap.
//
// The glyphs are baked at build time from the console font (KV_FONT_PSF) by
// psf_to_inc.cmake. Only printable ASCII has glyphs; anything else draws
// as '?', and a multi-byte UTF-8 sequence takes a single cell.
#include "core/font.h"

#include "kelvane.h"

#include "font_glyphs.inc"

static_assert(FONT_WIDTH <= 16, "a glyph row is one uint16_t");

static const uint16_t *font_glyph(unsigned char c)
{
    if (c < 32 || c > 126)
        c = '?';
    return font_glyph_rows[c - 32];
}

// One cell at (x, y); the caller has checked that part of it is on the bitmap.
static void font_cell(uint8_t *bitmap, long long x, long long y, const uint16_t *rows, uint8_t fg, uint8_t bg)
{
    int x0 = x < 0 ? int(-x) : 0;
    int x1 = x + FONT_WIDTH > BMP_WIDTH ? int(BMP_WIDTH - x) : FONT_WIDTH;
    int y0 = y < 0 ? int(-y) : 0;
    int y1 = y + FONT_HEIGHT > BMP_HEIGHT ? int(BMP_HEIGHT - y) : FONT_HEIGHT;
    // Indexed from the bitmap's start: with x < 0 a pointer to the cell's
    // row would point before the bitmap, which C++ does not allow.
    for (int r = y0; r < y1; r++)
        for (int i = x0; i < x1; i++)
            bitmap[(y + r) * BMP_PITCH + x + i] = (rows[r] & (0x8000u >> i)) ? fg : bg;
}

int font_draw(uint8_t *bitmap, int x, int y, const char *text, uint8_t fg, uint8_t bg)
{
    // 64-bit positions: a long text far off the bitmap must not overflow.
    long long cx = x;
    bool rows_visible = y > -FONT_HEIGHT && y < BMP_HEIGHT;
    for (const unsigned char *p = (const unsigned char *)text; *p;) {
        unsigned char c = *p++;
        if (c >= 0xC0)
            while ((*p & 0xC0) == 0x80)
                p++;
        if (rows_visible && cx > -FONT_WIDTH && cx < BMP_WIDTH)
            font_cell(bitmap, cx, y, font_glyph(c), fg, bg);
        cx += FONT_WIDTH;
    }
    long long width = cx - x;
    return width > 0x7fffffff ? 0x7fffffff : int(width);
}
