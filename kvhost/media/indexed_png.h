// indexed_png.h - the visible window as an indexed PNG: its 720 x 480
// palette indices with the host's 256 colours as the PNG's own palette, so
// a saved frame is the very bytes the module drew, not a conversion.
#pragma once
#include <cstdint>
#include <string>

// Returns false with *err naming the file and the system's reason on failure.
bool image_write_window_indexed(const std::string &path, const uint8_t *bitmap, std::string *err);
