// fuzz_png.cpp - libFuzzer target: PNG to raw card picture from memory, as
// kvhost picture to-raw does it: the header's size first, then the whole
// conversion at that size (plain and dithered), and a refusal at a wrong
// size. Pictures over a quarter of a megapixel are converted only at the
// wrong size, so each run stays short.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/image.h"
#include "media/rawpic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string err;
    int w = 0, h = 0;
    if (!image_png_size(data, size, "fuzz.png", &w, &h, &err)) {
        if (err.compare(0, 10, "fuzz.png: ") != 0)
            __builtin_trap();   // every message names the file
        return 0;
    }
    std::vector<uint8_t> raw;
    if (w < RAWPIC_MAX_SIDE && rawpic_png_bytes_to_raw(data, size, "fuzz.png", w + 1, h, 128, false, &raw, &err))
        __builtin_trap();   // a PNG of another size was taken
    if ((uint64_t)w * h > (1u << 18))
        return 0;
    for (bool dither : {false, true}) {
        if (!rawpic_png_bytes_to_raw(data, size, "fuzz.png", w, h, data[size / 2], dither, &raw, &err))
            return 0;
        if (raw.size() != (size_t)w * h)
            __builtin_trap();
        for (uint8_t b : raw)
            if (b > 1)
                __builtin_trap();   // a raw picture holds only 0 and 1
    }
    return 0;
}
