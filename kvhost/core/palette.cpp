// palette.cpp - the host's 256 overlay colours, computed at compile time.
//
//   0         clear, shown black
//   1, 2      white, black
//   4, 5      pale blue, pale yellow (the near stars' corner pixels)
//   38..79    gray ramp, strictly lighter as the index rises (smoke)
//   109..130  fire ramp: yellow-white, yellow, orange, red, deep red
//   the rest  star tints, mostly dim to mid: far stars flicker through
//             0..254 at random, so these must read as twinkling, not confetti
#include "core/palette.h"

namespace {

constexpr int GRAY_FIRST = 38, GRAY_LAST = 79;
constexpr int FIRE_FIRST = 109, FIRE_LAST = 130;

// Fire stops at offsets from FIRE_FIRST; linear between them. Each stop is
// darker than the one before, so luminance falls along the whole ramp.
struct FireStop {
    int at;
    Rgb c;
};
constexpr FireStop FIRE_STOPS[] = {
    {0, {255, 255, 224}},                    // yellow-white
    {4, {255, 224, 64}},                     // yellow
    {9, {255, 144, 16}},                     // orange
    {15, {232, 52, 0}},                      // red
    {FIRE_LAST - FIRE_FIRST, {150, 8, 0}},   // deep red: the dots cover an eighth of the screen
};

// Star colours from hot to cool; each channel scales the brightness by c / 255.
constexpr Rgb STAR_TINTS[] = {
    {190, 215, 255},   // blue-white
    {255, 255, 255},   // white
    {255, 245, 215},   // pale yellow
    {255, 225, 185},   // yellow-orange
    {255, 205, 180},   // orange-red
};

constexpr uint8_t lerp8(int a, int b, int num, int den)
{
    return uint8_t(a + ((b - a) * num + (b > a ? den / 2 : -(den / 2))) / den);
}

constexpr Rgb fire(int k)
{
    int s = 0;
    while (FIRE_STOPS[s + 1].at < k)
        s++;
    const FireStop &a = FIRE_STOPS[s], &b = FIRE_STOPS[s + 1];
    int num = k - a.at, den = b.at - a.at;
    return {lerp8(a.c.r, b.c.r, num, den), lerp8(a.c.g, b.c.g, num, den), lerp8(a.c.b, b.c.b, num, den)};
}

// A fixed pseudo-random tint and brightness per index. Brightness is
// quadratic in the hash, so most stars are dim and few are bright.
constexpr Rgb star(int i)
{
    uint32_t h = uint32_t(i) * 2654435761u;
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    int r = int(h & 127);
    int v = 40 + r * r / 100;   // 40..201
    const Rgb &t = STAR_TINTS[(h >> 8) % 5];
    return {uint8_t(v * t.r / 255), uint8_t(v * t.g / 255), uint8_t(v * t.b / 255)};
}

constexpr Rgb entry(int i)
{
    if (i == 0 || i == 2)
        return {0, 0, 0};
    if (i == 1)
        return {255, 255, 255};
    if (i == 4)
        return {170, 205, 255};
    if (i == 5)
        return {255, 240, 170};
    if (i >= GRAY_FIRST && i <= GRAY_LAST) {
        int v = 48 + 5 * (i - GRAY_FIRST);   // 48..253
        return {uint8_t(v), uint8_t(v), uint8_t(v)};
    }
    if (i >= FIRE_FIRST && i <= FIRE_LAST)
        return fire(i - FIRE_FIRST);
    return star(i);
}

}   // namespace

#define KV_ROW(b)                                                                                                   \
    entry(b + 0), entry(b + 1), entry(b + 2), entry(b + 3), entry(b + 4), entry(b + 5), entry(b + 6), entry(b + 7), \
        entry(b + 8), entry(b + 9), entry(b + 10), entry(b + 11), entry(b + 12), entry(b + 13), entry(b + 14),      \
        entry(b + 15)

// constexpr: filled at compile time, so no other static initialiser can
// see it empty.
constexpr Rgb kv_palette[256] = {
    KV_ROW(0),   KV_ROW(16),  KV_ROW(32),  KV_ROW(48),  KV_ROW(64),  KV_ROW(80),  KV_ROW(96),  KV_ROW(112),
    KV_ROW(128), KV_ROW(144), KV_ROW(160), KV_ROW(176), KV_ROW(192), KV_ROW(208), KV_ROW(224), KV_ROW(240),
};

#undef KV_ROW
