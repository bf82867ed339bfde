// indexed_png.cpp - the visible window as an indexed PNG, through libpng's
// simplified API (a colour-mapped RGB image of 256 entries).
#include "media/indexed_png.h"

#include <png.h>

#include <cstring>
#include <vector>

#include "core/palette.h"
#include "kelvane.h"
#include "media/png_file.h"

bool image_write_window_indexed(const std::string &path, const uint8_t *bitmap, std::string *err)
{
    std::vector<uint8_t> colours(256 * 3);
    for (int i = 0; i < 256; i++) {
        colours[i * 3] = kv_palette[i].r;
        colours[i * 3 + 1] = kv_palette[i].g;
        colours[i * 3 + 2] = kv_palette[i].b;
    }
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = BMP_VISIBLE_WIDTH;
    png.height = BMP_VISIBLE_HEIGHT;
    png.format = PNG_FORMAT_RGB_COLORMAP;
    png.colormap_entries = 256;
    const uint8_t *first = bitmap + BMP_VISIBLE_Y * BMP_PITCH + BMP_VISIBLE_X;
    return image_png_to_file(&png, path, first, BMP_PITCH, colours.data(), err);
}
