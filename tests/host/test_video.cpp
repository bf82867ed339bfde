// test_video.cpp - the video pipe against ffmpeg's own decoder: an exact
// film shows every one of the 256 palette colours as it is, at scale 1 and
// enlarged; the encoder settings a benchmark may pass are checked before
// ffmpeg is started.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/palette.h"
#include "media/video.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// A film of `frames` pictures of w x h indices through the video pipe,
// decoded back by ffmpeg to RGB, as ffmpeg shows it.
std::vector<uint8_t> film_decoded(const FilmParams &base, const std::vector<uint8_t> &picture, int frames)
{
    const std::string tmp = test_files::scratch_dir();
    FilmParams p = base;
    p.path = tmp + "/film.mp4";
    p.log = tmp + "/ffmpeg.log";
    test_files::write_bytes(p.log, "", 0);
    VideoPipe v;
    std::string err;
    if (!video_open(&v, p, &err)) {
        ADD_FAILURE() << err;
        return {};
    }
    std::vector<int16_t> hush(size_t(p.rate / p.fps));
    for (int k = 0; k < frames; k++) {
        video_sound(&v, hush.data(), hush.size());
        video_frame(&v, picture.data(), p.w);
    }
    if (!video_close(&v, &err)) {
        ADD_FAILURE() << err;
        return {};
    }
    std::string rgb = tmp + "/film.rgb";
    test_files::Command c = test_files::run("ffmpeg -v error -y -i " + test_files::shell_quote(p.path) +
                                            " -f rawvideo -pix_fmt rgb24 " + test_files::shell_quote(rgb));
    EXPECT_EQ(c.status, 0) << c.output;
    return test_files::read_bytes(rgb);
}

TEST(VideoExact, EveryPaletteColourDecodesAsItIs)
{
    if (!test_files::have_tool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    // 16 x 16 indices, each once: 0 at the top left, 255 at the bottom right.
    std::vector<uint8_t> picture(256);
    for (int i = 0; i < 256; i++)
        picture[size_t(i)] = uint8_t(i);
    for (int scale : {1, 3}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        FilmParams p;
        p.w = p.h = 16;
        p.scale = scale;
        p.exact = true;
        const int frames = 3, side = 16 * scale;
        std::vector<uint8_t> got = film_decoded(p, picture, frames);
        ASSERT_EQ(got.size(), size_t(side) * side * 3 * frames);
        int wrong = 0;
        for (int k = 0; k < frames; k++)
            for (int y = 0; y < side; y++)
                for (int x = 0; x < side; x++) {
                    const uint8_t *px = &got[((size_t(k) * side + y) * side + x) * 3];
                    const Rgb want = kv_palette[(y / scale) * 16 + x / scale];
                    if ((px[0] != want.r || px[1] != want.g || px[2] != want.b) && wrong++ < 5)
                        ADD_FAILURE() << "frame " << k << " index " << (y / scale) * 16 + x / scale << " shows "
                                      << int(px[0]) << "," << int(px[1]) << "," << int(px[2]) << " for " << int(want.r)
                                      << "," << int(want.g) << "," << int(want.b);
                }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(VideoEncoderSettings, OnlyKnownPresetsQualitiesAndPlainOptions)
{
    struct Case {
        const char *text;
        bool ok;
        const char *preset;
        int crf;
        const char *x264;
    };
    const Case cases[] = {
        {"ultrafast,23", true, "ultrafast", 23, ""},
        {"superfast,18,ref=4:scenecut=0", true, "superfast", 18, "ref=4:scenecut=0"},
        {"veryslow,0", true, "veryslow", 0, ""},
        {"ultrafast", false, "", 0, ""},      // no quality
        {"ultrafast,52", false, "", 0, ""},   // out of x264's range
        {"ultrafast,-1", false, "", 0, ""},
        {"ultrafast,2x", false, "", 0, ""},
        {"quick,20", false, "", 0, ""},   // no such preset
        {",20", false, "", 0, ""},
        // Options reach ffmpeg as one argument; still, nothing but names,
        // numbers and their separators.
        {"ultrafast,20,ref=4;rm", false, "", 0, ""},
        {"ultrafast,20,ref=4 -y", false, "", 0, ""},
        {"ultrafast,20,a,b", false, "", 0, ""},
    };
    for (const Case &c : cases) {
        VideoEncoder e;
        std::string err;
        EXPECT_EQ(video_parse_encoder(c.text, &e, &err), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(e.preset, c.preset) << c.text;
            EXPECT_EQ(e.crf, c.crf) << c.text;
            EXPECT_EQ(e.x264, c.x264) << c.text;
        } else {
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
    }
}

}   // namespace
