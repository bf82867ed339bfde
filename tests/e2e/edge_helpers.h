// edge_helpers.h - what the window and recording tests share: kvhost run
// with its own environment, traces read back, the headless reference run
// (its frames and trace), the frame on screen at a time, and RGB pictures
// read and compared.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "test_files.h"

namespace edge_test {

struct Outcome {
    int status = -1;   // exit status, -1 when it did not exit
    std::string out, err;
};

// build/kvhost with `args`, the environment as it is but for `env`
// (NAME=VALUE sets, NAME alone unsets), from folder `cwd` when given: the
// one runner of test_files.h.
inline Outcome kvhost(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                      const std::string &cwd = "")
{
    test_files::KvhostRun r = test_files::kvhost(args, {env, cwd, 0});
    return {r.status, r.out, r.err};
}

inline std::vector<std::string> lines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The number after "KEY": in a trace line, or `none`.
inline int64_t field(const std::string &line, const std::string &key, int64_t none = -1)
{
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        return none;
    return std::strtoll(line.c_str() + at + key.size() + 3, nullptr, 10);
}

inline bool is(const std::string &line, const std::string &kind)
{
    return line.rfind("{\"ev\":\"" + kind + "\"", 0) == 0;
}

// The headless run of the demo with `extra` options: its trace and every
// frame, in `dir`.
struct Reference {
    std::string dir;
    std::vector<std::string> trace;
    std::vector<int64_t> present_t;   // present n (from 1) at present_t[n - 1]
};

inline Reference headless(const std::string &dir, const std::vector<std::string> &extra)
{
    Reference ref;
    ref.dir = dir;
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = {"run", "--headless", "--trace", dir + "/trace.jsonl", "--frames", dir + "/frames"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = kvhost(args);
    EXPECT_EQ(r.status, 0) << r.err;
    ref.trace = lines(dir + "/trace.jsonl");
    for (const std::string &l : ref.trace)
        if (is(l, "present"))
            ref.present_t.push_back(field(l, "t"));
    return ref;
}

// The present on screen at virtual time t (the last one made at or before
// t: every present at t comes before time leaves t); 0 before the first.
inline int present_at(const Reference &ref, int64_t t)
{
    int n = 0;
    for (size_t i = 0; i < ref.present_t.size(); i++)
        if (ref.present_t[i] <= t)
            n = int(i) + 1;
    return n;
}

inline std::string frame_png(const Reference &ref, int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "/frames/frame-%05d.png", n);
    return ref.dir + name;
}

struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px;   // w * h * 3
};

inline Rgb read_png(const std::string &path)
{
    Rgb img;
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        ADD_FAILURE() << path << ": " << png.message;
        return img;
    }
    png.format = PNG_FORMAT_RGB;
    img.w = int(png.width);
    img.h = int(png.height);
    img.px.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, img.px.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << png.message;
        img = Rgb();
    }
    return img;
}

// `img` enlarged s times with square pixels.
inline Rgb enlarge(const Rgb &img, int s)
{
    Rgb out;
    out.w = img.w * s;
    out.h = img.h * s;
    out.px.resize(size_t(out.w) * out.h * 3);
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++)
            std::memcpy(&out.px[(size_t(y) * out.w + x) * 3], &img.px[(size_t(y / s) * img.w + x / s) * 3], 3);
    return out;
}

// Mean absolute difference per channel, and the share of channel values
// more than `far` apart. Pictures of different sizes differ wholly.
inline std::pair<double, double> difference(const Rgb &a, const Rgb &b, int far)
{
    if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size() || a.px.empty())
        return {255.0, 1.0};
    double sum = 0;
    size_t n_far = 0;
    for (size_t i = 0; i < a.px.size(); i++) {
        int d = std::abs(int(a.px[i]) - int(b.px[i]));
        sum += d;
        n_far += d > far;
    }
    return {sum / double(a.px.size()), double(n_far) / double(a.px.size())};
}

// 16-bit samples of a WAV written by kvhost (44-byte header).
inline std::vector<int16_t> wav_samples(const std::string &path)
{
    std::vector<uint8_t> b = test_files::read_bytes(path);
    std::vector<int16_t> s(b.size() > 44 ? (b.size() - 44) / 2 : 0);
    if (!s.empty())
        std::memcpy(s.data(), b.data() + 44, s.size() * 2);
    return s;
}

}   // namespace edge_test
