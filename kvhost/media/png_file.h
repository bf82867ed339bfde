// png_file.h - the one way a PNG reaches a file, for the RGB and the
// indexed writers: encoded in memory by libpng's simplified API, then
// written by util/files.h, so a failure names the file and the system's
// reason.
#pragma once
#include <png.h>

#include <string>

// Encodes `pixels` as `png` describes them (stride and colours as for
// png_image_write_to_file) and writes the file. False with *err set.
bool image_png_to_file(png_image *png, const std::string &path, const void *pixels, int stride, const void *colours,
                       std::string *err);
