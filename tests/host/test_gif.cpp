// test_gif.cpp - the GIF writer read back by a decoder of our own, written
// from the format's description: every frame shows the indices it was
// given, for codes that run through table clears, merged still frames and
// changes in a corner only; the palette is the host's, entry for entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/palette.h"
#include "media/gif.h"
#include "test_files.h"

namespace {

// GIF's LZW, decoded: 9- to 12-bit codes, least significant bit first.
std::vector<uint8_t> lzw_decode(const std::vector<uint8_t> &data, int min_size)
{
    const int clear = 1 << min_size, end = clear + 1;
    std::vector<std::vector<uint8_t>> table;
    auto reset = [&]() {
        table.assign(size_t(clear + 2), {});
        for (int i = 0; i < clear; i++)
            table[size_t(i)] = {uint8_t(i)};
    };
    reset();
    int width = min_size + 1, prev = -1;
    size_t bit = 0;
    std::vector<uint8_t> out;
    for (;;) {
        if (bit + size_t(width) > data.size() * 8) {
            ADD_FAILURE() << "the code stream ends without an end code";
            return out;
        }
        int code = 0;
        for (int i = 0; i < width; i++, bit++)
            code |= ((data[bit / 8] >> (bit % 8)) & 1) << i;
        if (code == clear) {
            reset();
            width = min_size + 1;
            prev = -1;
            continue;
        }
        if (code == end)
            return out;
        std::vector<uint8_t> entry;
        if (code < (int)table.size() && !table[size_t(code)].empty()) {
            entry = table[size_t(code)];
        } else if (code == (int)table.size() && prev >= 0) {
            entry = table[size_t(prev)];
            entry.push_back(table[size_t(prev)][0]);
        } else {
            ADD_FAILURE() << "code " << code << " is not in the table (" << table.size() << " entries)";
            return out;
        }
        out.insert(out.end(), entry.begin(), entry.end());
        if (prev >= 0 && table.size() < 4096) {
            std::vector<uint8_t> added = table[size_t(prev)];
            added.push_back(entry[0]);
            table.push_back(added);
        }
        if ((int)table.size() == (1 << width) && width < 12)
            width++;
        prev = code;
    }
}

struct Decoded {
    int w = 0, h = 0;
    std::vector<uint8_t> palette;               // 256 x RGB
    std::vector<std::vector<uint8_t>> frames;   // the whole canvas after each frame
    std::vector<int> delays;
    bool loops = false;
};

Decoded gif_decode(const std::vector<uint8_t> &f)
{
    Decoded d;
    EXPECT_GE(f.size(), size_t(13 + 768));
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
    d.w = f[6] | f[7] << 8;
    d.h = f[8] | f[9] << 8;
    EXPECT_EQ(f[10], 0xf7) << "a global table of 256 colours";
    d.palette.assign(f.begin() + 13, f.begin() + 13 + 768);
    size_t at = 13 + 768;
    std::vector<uint8_t> canvas(size_t(d.w) * d.h, 0);
    int delay = 0;
    while (at < f.size()) {
        uint8_t kind = f[at++];
        if (kind == 0x3b)
            return d;
        if (kind == 0x21) {
            uint8_t label = f[at++];
            if (label == 0xf9)
                delay = f[at + 2] | f[at + 3] << 8;
            if (label == 0xff)
                d.loops = std::string(f.begin() + long(at + 1), f.begin() + long(at + 12)) == "NETSCAPE2.0";
            while (f[at])
                at += f[at] + 1u;
            at++;
            continue;
        }
        if (kind != 0x2c) {
            ADD_FAILURE() << "unknown block " << int(kind) << " at " << at - 1;
            return d;
        }
        int x0 = f[at] | f[at + 1] << 8, y0 = f[at + 2] | f[at + 3] << 8;
        int rw = f[at + 4] | f[at + 5] << 8, rh = f[at + 6] | f[at + 7] << 8;
        EXPECT_EQ(f[at + 8], 0) << "no local table, not interlaced";
        at += 9;
        int min_size = f[at++];
        std::vector<uint8_t> data;
        while (f[at]) {
            data.insert(data.end(), f.begin() + long(at + 1), f.begin() + long(at + 1 + f[at]));
            at += f[at] + 1u;
        }
        at++;
        std::vector<uint8_t> px = lzw_decode(data, min_size);
        EXPECT_EQ(px.size(), size_t(rw) * rh);
        EXPECT_LE(x0 + rw, d.w);
        EXPECT_LE(y0 + rh, d.h);
        for (int y = 0; y < rh && size_t(y) * rw < px.size(); y++)
            for (int x = 0; x < rw; x++)
                canvas[size_t(y0 + y) * d.w + x0 + x] = px[size_t(y) * rw + x];
        d.frames.push_back(canvas);
        d.delays.push_back(delay);
    }
    ADD_FAILURE() << "no trailer";
    return d;
}

struct GifCase {
    const char *what;
    int w, h;
    // Frames as a recipe: 'r' random indices, 'z' all 0, 's' the frame
    // before again, 'c' the frame before with a corner changed.
    std::string frames;
    std::vector<int> want_delays;   // after still frames are merged
};

const GifCase gif_cases[] = {
    {"random indices run the table full many times", 320, 200, "r", {3}},
    {"a blank picture is one long run", 720, 480, "z", {3}},
    {"still frames lengthen the delay of the first", 64, 48, "rsss", {13}},
    {"a changed corner is a frame of its own", 64, 48, "rcsc", {3, 7, 3}},
    {"one pixel", 1, 1, "zc", {3, 3}},
};

// The film's delays: frame k lasts floor((k+1)*100/30) - floor(k*100/30) cs.
int film_cs(int k) { return (k + 1) * 100 / 30 - k * 100 / 30; }

TEST(Gif, FramesReadBackAsWritten)
{
    std::string dir = test_files::scratch_dir();
    std::mt19937 rng(7);
    for (const GifCase &c : gif_cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/case.gif", err;
        GifWriter g;
        ASSERT_TRUE(gif_open(&g, path, c.w, c.h, &err)) << err;
        size_t n = size_t(c.w) * c.h;
        std::vector<uint8_t> cur(n, 0);
        std::vector<std::vector<uint8_t>> distinct;
        for (size_t k = 0; k < c.frames.size(); k++) {
            char r = c.frames[k];
            if (r == 'r')
                for (uint8_t &p : cur)
                    p = uint8_t(rng());
            else if (r == 'z')
                std::fill(cur.begin(), cur.end(), 0);
            else if (r == 'c')
                cur[n - 1] = uint8_t(cur[n - 1] + 1);
            if (r != 's')
                distinct.push_back(cur);
            gif_frame(&g, cur.data(), film_cs(int(k)));
        }
        ASSERT_TRUE(gif_close(&g, &err)) << err;
        Decoded d = gif_decode(test_files::read_bytes(path));
        EXPECT_EQ(d.w, c.w);
        EXPECT_EQ(d.h, c.h);
        EXPECT_TRUE(d.loops);
        ASSERT_EQ(d.frames.size(), distinct.size());
        for (size_t i = 0; i < distinct.size(); i++)
            EXPECT_TRUE(d.frames[i] == distinct[i]) << "frame " << i << " differs";
        EXPECT_EQ(d.delays, c.want_delays);
        for (int i = 0; i < 256; i++) {
            EXPECT_EQ(d.palette[size_t(i) * 3], kv_palette[i].r) << i;
            EXPECT_EQ(d.palette[size_t(i) * 3 + 1], kv_palette[i].g) << i;
            EXPECT_EQ(d.palette[size_t(i) * 3 + 2], kv_palette[i].b) << i;
        }
    }
}

// A frame's delay is 16 bits: a stillness of up to 65535 cs is one frame,
// one of more is held on in a second frame, never wrapped to a short one.
TEST(Gif, LongStillnessSplitsAtSixteenBitsOfDelay)
{
    const struct {
        int second;                // cs the same picture is held on for
        std::vector<int> delays;   // as written
    } cases[] = {{535, {65535, 3}}, {536, {65000, 536, 3}}};
    for (const auto &c : cases) {
        std::string path = test_files::scratch_dir() + "/still.gif", err;
        GifWriter g;
        ASSERT_TRUE(gif_open(&g, path, 4, 4, &err)) << err;
        std::vector<uint8_t> a(16, 1), b(16, 2);
        gif_frame(&g, a.data(), 65000);
        gif_frame(&g, a.data(), c.second);
        gif_frame(&g, b.data(), 3);
        ASSERT_TRUE(gif_close(&g, &err)) << err;
        EXPECT_EQ(gif_decode(test_files::read_bytes(path)).delays, c.delays) << "held on for " << c.second;
    }
}

// Lengths around the points where the code width grows and the table is
// cleared, where an encoder and a decoder most easily disagree by a code.
TEST(Gif, LzwRoundTripsAtEveryWidthChange)
{
    std::mt19937 rng(11);
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(255), size_t(256), size_t(257), size_t(510), size_t(1022),
                     size_t(3838), size_t(3839), size_t(3840), size_t(9000)}) {
        for (int alphabet : {2, 256}) {
            std::vector<uint8_t> in(n);
            for (uint8_t &p : in)
                p = uint8_t(rng() % unsigned(alphabet));
            EXPECT_EQ(lzw_decode(gif_lzw(in.data(), n), 8), in) << n << " indices of " << alphabet;
        }
    }
}

}   // namespace
