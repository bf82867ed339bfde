// gif.cpp - animated GIF writer with the host palette (see gif.h).
//
// LZW as GIF uses it: 256 roots, code 256 clears the table, 257 ends the
// data; the first free code is 258; the code width starts at 9 bits and
// grows when the next code to be assigned no longer fits, up to 12 bits.
// When code 4095 has been assigned the table is cleared. The table is a
// hash of (prefix code, next index) -> code, so clearing it costs a small
// fill instead of a 4096 x 256 array.
#include "media/gif.h"

#include <cstring>

#include "core/palette.h"
#include "util/files.h"

namespace {

constexpr int GIF_CLEAR = 256, GIF_END = 257, GIF_FIRST = 258, GIF_MAX_CODE = 4095;
constexpr int HASH_SIZE = 1 << 13;   // twice the codes, so probes stay short

struct BitOut {
    std::vector<uint8_t> *out;
    uint32_t acc = 0;
    int bits = 0;
    void put(int code, int width)
    {
        acc |= uint32_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            out->push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    void flush()
    {
        if (bits > 0)
            out->push_back(uint8_t(acc));
        acc = 0;
        bits = 0;
    }
};

}   // namespace

std::vector<uint8_t> gif_lzw(const uint8_t *pixels, size_t n)
{
    std::vector<uint8_t> out;
    BitOut bo{&out};
    std::vector<int32_t> keys(HASH_SIZE), codes(HASH_SIZE);
    int next = GIF_FIRST, width = 9;
    auto clear_table = [&]() {
        std::fill(keys.begin(), keys.end(), -1);
        next = GIF_FIRST;
        width = 9;
    };
    clear_table();
    bo.put(GIF_CLEAR, width);
    if (n == 0) {
        bo.put(GIF_END, width);
        bo.flush();
        return out;
    }
    int prefix = pixels[0];
    for (size_t i = 1; i < n; i++) {
        int c = pixels[i];
        int32_t key = (prefix << 8) | c;
        uint32_t slot = (uint32_t(key) * 2654435761u) >> (32 - 13);
        while (keys[slot] != -1 && keys[slot] != key)
            slot = (slot + 1) & (HASH_SIZE - 1);
        if (keys[slot] == key) {
            prefix = codes[slot];
            continue;
        }
        bo.put(prefix, width);
        if (next <= GIF_MAX_CODE) {
            keys[slot] = key;
            codes[slot] = next;
            // The decoder learns this code one step later, so the width
            // grows once the code just made needs the next bit.
            if (next == (1 << width) && width < 12)
                width++;
            next++;
        }
        if (next > GIF_MAX_CODE) {
            bo.put(GIF_CLEAR, width);
            clear_table();
        }
        prefix = c;
    }
    bo.put(prefix, width);
    bo.put(GIF_END, width);
    bo.flush();
    return out;
}

static void put16(std::vector<uint8_t> *b, int v)
{
    b->push_back(uint8_t(v));
    b->push_back(uint8_t(v >> 8));
}

static void gif_write(GifWriter *g, const std::vector<uint8_t> &b)
{
    if (!g->failed && std::fwrite(b.data(), 1, b.size(), g->f) != b.size()) {
        g->failed = true;
        g->err = g->path + ": cannot be written: " + std::strerror(errno);
    }
}

bool gif_open(GifWriter *g, const std::string &path, int w, int h, std::string *err)
{
    *g = GifWriter();
    g->path = path;
    g->w = w;
    g->h = h;
    if (w <= 0 || h <= 0 || w > 65535 || h > 65535) {
        *err = path + ": a GIF cannot be " + std::to_string(w) + " x " + std::to_string(h);
        return false;
    }
    g->f = file_open_write(path);
    if (!g->f) {
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
    put16(&b, w);
    put16(&b, h);
    b.push_back(0xf7);   // a global table of 2^(7+1) colours, 8 bits a primary
    b.push_back(0);      // background: index 0, the clear colour
    b.push_back(0);      // square pixels
    for (int i = 0; i < 256; i++) {
        b.push_back(kv_palette[i].r);
        b.push_back(kv_palette[i].g);
        b.push_back(kv_palette[i].b);
    }
    // Loop forever.
    const uint8_t loop[] = {0x21, 0xff, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    b.insert(b.end(), loop, loop + sizeof loop);
    gif_write(g, b);
    g->shown.assign(size_t(w) * h, 0);
    return true;
}

// Stores the held frame: the rectangle where it differs from what is shown.
static void store_held(GifWriter *g)
{
    int x0 = g->w, y0 = g->h, x1 = -1, y1 = -1;
    for (int y = 0; y < g->h; y++) {
        const uint8_t *a = &g->held[size_t(y) * g->w], *s = &g->shown[size_t(y) * g->w];
        if (std::memcmp(a, s, size_t(g->w)) == 0)
            continue;
        int l = 0, r = g->w - 1;
        while (a[l] == s[l])
            l++;
        while (a[r] == s[r])
            r--;
        x0 = std::min(x0, l);
        x1 = std::max(x1, r);
        if (y0 == g->h)
            y0 = y;
        y1 = y;
    }
    // The first frame and an unchanged one still need one pixel at least.
    if (x1 < 0 || g->frames == 0) {
        if (g->frames == 0) {
            x0 = y0 = 0;
            x1 = g->w - 1;
            y1 = g->h - 1;
        } else {
            x0 = x1 = y0 = y1 = 0;
        }
    }
    int rw = x1 - x0 + 1, rh = y1 - y0 + 1;
    std::vector<uint8_t> rect(size_t(rw) * rh);
    for (int y = 0; y < rh; y++)
        std::memcpy(&rect[size_t(y) * rw], &g->held[size_t(y0 + y) * g->w + x0], size_t(rw));

    std::vector<uint8_t> b = {0x21, 0xf9, 4, 1 << 2};   // graphic control: leave in place
    put16(&b, g->held_cs);
    b.push_back(0);   // no transparent index
    b.push_back(0);
    b.push_back(0x2c);
    put16(&b, x0);
    put16(&b, y0);
    put16(&b, rw);
    put16(&b, rh);
    b.push_back(0);   // the global table, not interlaced
    b.push_back(8);   // minimum code size
    std::vector<uint8_t> lzw = gif_lzw(rect.data(), rect.size());
    for (size_t at = 0; at < lzw.size(); at += 255) {
        size_t k = std::min<size_t>(255, lzw.size() - at);
        b.push_back(uint8_t(k));
        b.insert(b.end(), lzw.begin() + long(at), lzw.begin() + long(at + k));
    }
    b.push_back(0);
    gif_write(g, b);
    g->shown.swap(g->held);
    g->frames++;
}

void gif_frame(GifWriter *g, const uint8_t *pixels, int delay_cs)
{
    if (g->failed)
        return;
    size_t n = size_t(g->w) * g->h;
    // A delay is 16 bits; a longer stillness is stored as a second frame.
    if (g->have_held && g->held_cs + delay_cs <= 65535 && std::memcmp(g->held.data(), pixels, n) == 0) {
        g->held_cs += delay_cs;
        return;
    }
    if (g->have_held)
        store_held(g);
    g->held.assign(pixels, pixels + n);
    g->held_cs = delay_cs;
    g->have_held = true;
}

bool gif_close(GifWriter *g, std::string *err)
{
    if (g->have_held && !g->failed)
        store_held(g);
    gif_write(g, {0x3b});
    if (g->f && std::fclose(g->f) != 0 && !g->failed) {
        g->failed = true;
        g->err = g->path + ": cannot be written: " + std::strerror(errno);
    }
    g->f = nullptr;
    if (g->failed) {
        *err = g->err;
        return false;
    }
    return true;
}

// ---- The film sink.

static bool film_open(void *self, const FilmParams &p, std::string *err)
{
    GifFilm *g = (GifFilm *)self;
    *g = GifFilm();
    g->scale = p.scale;
    g->fps = p.fps;
    g->w = p.w;
    g->h = p.h;
    g->picture.resize(size_t(p.w) * p.scale * p.h * p.scale);
    return gif_open(&g->gif, p.path, p.w * p.scale, p.h * p.scale, err);
}

static void film_frame(void *self, const uint8_t *pixels, int pitch)
{
    GifFilm *g = (GifFilm *)self;
    const int s = g->scale, ow = g->w * s;
    uint8_t *out = g->picture.data();
    for (int y = 0; y < g->h; y++) {
        const uint8_t *src = pixels + size_t(y) * pitch;
        uint8_t *row = out;
        for (int x = 0; x < g->w; x++)
            for (int i = 0; i < s; i++)
                *out++ = src[x];
        for (int i = 1; i < s; i++, out += ow)
            std::memcpy(out, row, size_t(ow));
    }
    // Frame k starts at floor(k * 100 / fps) hundredths.
    int cs = int((g->frames + 1) * 100 / g->fps - g->frames * 100 / g->fps);
    gif_frame(&g->gif, g->picture.data(), cs);
    g->frames++;
}

static bool film_failed(const void *self, std::string *why)
{
    const GifWriter *g = &((const GifFilm *)self)->gif;
    if (g->failed && why)
        *why = g->err;
    return g->failed;
}
static bool film_finish(void *self, std::string *err) { return gif_close(&((GifFilm *)self)->gif, err); }

static void film_abandon(void *self)
{
    GifWriter *g = &((GifFilm *)self)->gif;
    if (g->f)
        std::fclose(g->f);
    g->f = nullptr;
}

FilmSink gif_film(GifFilm *g)
{
    FilmSink s;
    s.default_scale = 1;
    s.sound = false;
    s.self = g;
    s.open = film_open;
    s.frame = film_frame;
    s.failed = film_failed;
    s.finish = film_finish;
    s.abandon = film_abandon;
    s.describe = [](const void *) { return std::string("GIF"); };
    return s;
}
