// picture.cpp - kvhost picture: the command-line face of rawpic, PNG to raw
// card picture and raw picture back to a PNG preview.
#include <cstdio>
#include <cstring>
#include <string>

#include "frontends/commands.h"
#include "media/rawpic.h"
#include "util/text.h"

static const char usage_text[] =
    "usage: kvhost picture to-raw IN.png OUT.raw --size WxH [--threshold N] [--dither]\n"
    "       kvhost picture to-png IN.raw OUT.png --size WxH [--inverse]\n"
    "\n"
    "A raw picture is W*H bytes, one per pixel, row after row, no header.\n"
    "The demo draws byte 0 white and any other byte black, so the PNG shows\n"
    "what the screen shows.\n"
    "\n"
    "to-raw   gray at or above the threshold becomes 0 (white), darker becomes 1.\n"
    "         The PNG must be exactly WxH.\n"
    "  --size WxH       size of the picture, e.g. 347x285\n"
    "  --threshold N    0 to 255, default 128\n"
    "  --dither         Floyd-Steinberg error diffusion instead of a plain threshold\n"
    "to-png   writes a black and white preview; the raw file must be exactly W*H bytes.\n"
    "  --size WxH       size of the picture\n"
    "  --inverse        draw as the demo's inverse: non-zero white, zero black\n";

static int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "kvhost picture: %s\n'kvhost picture --help' lists the options.\n",
                 msg.c_str());
    return 2;
}

int picture_main(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(usage_text, stdout);
            return 0;
        }
    }
    if (argc < 1)
        return usage_error("expected to-raw or to-png");
    const char *verb = argv[0];
    bool to_raw = !std::strcmp(verb, "to-raw");
    if (!to_raw && std::strcmp(verb, "to-png"))
        return usage_error("unknown action '" + std::string(verb) +
                           "' (expected to-raw or to-png)");

    const char *files[2] = {nullptr, nullptr};
    int nfiles = 0;
    const char *size_arg = nullptr;
    int64_t threshold = 128;
    bool dither = false, inverse = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool is_size = !std::strcmp(a, "--size");
        bool is_threshold = to_raw && !std::strcmp(a, "--threshold");
        if (is_size || is_threshold) {
            if (i + 1 >= argc)
                return usage_error(std::string(a) + " needs a value");
            const char *v = argv[++i];
            if (is_size)
                size_arg = v;
            else if (!parse_int(v, 0, 255, &threshold))
                return usage_error("bad --threshold '" + std::string(v) + "': expected 0 to 255");
        } else if (to_raw && !std::strcmp(a, "--dither")) {
            dither = true;
        } else if (!to_raw && !std::strcmp(a, "--inverse")) {
            inverse = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage_error("unknown option '" + std::string(a) + "' for " + verb);
        } else if (nfiles < 2) {
            files[nfiles++] = a;
        } else {
            return usage_error("unexpected argument '" + std::string(a) + "'");
        }
    }
    if (nfiles < 2)
        return usage_error(std::string(verb) + " needs an input and an output file");
    if (!size_arg)
        return usage_error(std::string(verb) + " needs --size WxH");
    int w = 0, h = 0;
    std::string err;
    if (!rawpic_parse_size(size_arg, &w, &h, &err))
        return usage_error(err);

    bool ok = to_raw ? rawpic_png_to_raw(files[0], files[1], w, h, (int)threshold, dither, &err)
                     : rawpic_raw_to_png(files[0], files[1], w, h, inverse, &err);
    if (!ok) {
        std::fprintf(stderr, "kvhost picture: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
