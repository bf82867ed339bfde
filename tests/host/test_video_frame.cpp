// test_video_frame.cpp - the pictures the video pipe hands the encoder:
// raw yuv420p, BT.709 limited range, read back through a stand-in for
// ffmpeg that keeps what arrives on its picture pipe. Black is Y 16 and
// white Y 235 with neutral chroma; at scale 1 a 2 x 2 chroma sample is the
// mean of the four pixels it covers, at scale 2 the one pixel's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane.h"
#include "media/video.h"
#include "test_files.h"

namespace {

// A fire red of the palette, (232, 52, 0): in BT.709 limited range
// Y 90, U 87, V 209.
constexpr uint8_t RED = 124;
constexpr uint8_t W = COLOR_WHITE, K = COLOR_BLACK;

// Runs one frame of `pixels` (w x h) through the pipe at `scale` and
// returns the bytes the encoder was given.
std::vector<uint8_t> encode(const std::vector<uint8_t> &pixels, int w, int h, int scale)
{
    std::string dir = test_files::scratch_dir();
    std::filesystem::create_directories(dir + "/bin");
    {
        // The file to write is ffmpeg's last argument, maybe as a file: URL.
        std::ofstream s(dir + "/bin/ffmpeg");
        s << "#!/bin/sh\nfor out; do :; done\nout=${out#file:}\ncat <&3 > \"$out\"\ncat <&4 > /dev/null\n";
    }
    std::filesystem::permissions(dir + "/bin/ffmpeg", std::filesystem::perms::owner_all);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir + "/bin:" + path).c_str(), 1);
    FilmParams p;
    p.path = dir + "/frame.yuv";
    p.log = dir + "/ffmpeg.log";   // an existing file for its messages
    std::ofstream(p.log).flush();
    p.w = w;
    p.h = h;
    p.scale = scale;
    VideoPipe v;
    std::string err;
    bool ok = video_open(&v, p, &err);
    if (ok) {
        video_frame(&v, pixels.data(), w);
        ok = video_close(&v, &err);
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(ok) << err;
    return test_files::read_bytes(p.path);
}

TEST(VideoFrame, YuvOfKnownPixels)
{
    const std::vector<uint8_t> pixels = {
        RED, K, W, K,   //
        K,   K, W, W,   //
    };
    // Scale 1: Y per pixel; chroma per 2 x 2 block, the mean of four: the
    // red and three blacks give U (87 + 3 * 128) / 4 = 118, V (209 + 3 * 128) / 4 = 148;
    // white and black are neutral.
    std::vector<uint8_t> want = {90, 16, 235, 16, 16, 16, 235, 235, 118, 128, 148, 128};
    EXPECT_EQ(encode(pixels, 4, 2, 1), want);

    // Scale 2: every pixel 2 x 2, so every chroma sample is one pixel's.
    std::vector<uint8_t> y = {
        90, 90, 16, 16, 235, 235, 16,  16,    //
        90, 90, 16, 16, 235, 235, 16,  16,    //
        16, 16, 16, 16, 235, 235, 235, 235,   //
        16, 16, 16, 16, 235, 235, 235, 235,   //
    };
    std::vector<uint8_t> u = {87, 128, 128, 128, 128, 128, 128, 128};
    std::vector<uint8_t> v = {209, 128, 128, 128, 128, 128, 128, 128};
    want = y;
    want.insert(want.end(), u.begin(), u.end());
    want.insert(want.end(), v.begin(), v.end());
    EXPECT_EQ(encode(pixels, 4, 2, 2), want);
}

}   // namespace
