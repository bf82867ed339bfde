// font.h - the host's text font (FONT_MED), a 12 x 24 bitmap font.
#pragma once
#include <cstdint>

constexpr int FONT_WIDTH = 12;
constexpr int FONT_HEIGHT = 24;

// Draws `text` into a 960 x 540 bitmap with the top-left corner of its first
// character cell at bitmap (x, y): glyph pixels in `fg`, the rest of each
// cell in `bg`. Clipped to the bitmap. Characters outside printable ASCII
// draw as '?', one cell per UTF-8 sequence. Returns the width of the text in
// pixels, FONT_WIDTH per cell, clipped or not.
int font_draw(uint8_t *bitmap, int x, int y, const char *text, uint8_t fg, uint8_t bg);
