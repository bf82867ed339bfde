// picture.cpp - kvhost picture: the command-line face of rawpic, PNG to raw
// card picture and raw picture back to a PNG preview.
#include <string>

#include "frontends/cli.h"
#include "frontends/commands.h"
#include "media/rawpic.h"
#include "util/outfile.h"

static const char about[] = "Converts the demo's card pictures.\n"
                            "\n"
                            "A raw picture is W*H bytes, one per pixel, row after row, no header.\n"
                            "The demo draws byte 0 white and any other byte black, so the PNG shows\n"
                            "what the screen shows. The output is written whole or not at all: an\n"
                            "earlier file stays as it was until the new one is complete, and the\n"
                            "output may not be the input file.\n"
                            "\n"
                            "  kvhost picture to-raw IN.png OUT.raw --size WxH [--threshold N] [--dither]\n"
                            "  kvhost picture to-png IN.raw OUT.png --size WxH [--inverse]\n";

namespace {

struct PictureArgs {
    std::string in, out, size;
    int threshold = 128;
    bool dither = false, inverse = false;
};

// --size WxH, checked as it is read so its message names the option.
CLI::Validator size_check()
{
    return CLI::Validator(
        [](std::string &text) {
            int w, h;
            std::string err;
            return rawpic_parse_size(text.c_str(), &w, &h, &err) ? std::string() : err;
        },
        "", "size");
}

void add_files_and_size(CLI::App *sub, PictureArgs *a, const char *in, const char *out)
{
    sub->add_option(in, a->in, "the picture to read")->required()->type_name("");
    sub->add_option(out, a->out, "the file to write (replaced only once complete)")->required()->type_name("");
    sub->add_option("--size", a->size, "size of the picture, e.g. 347x285")
        ->required()
        ->check(size_check())
        ->type_name("WxH");
}

}   // namespace

// With `work` false the command stops once its command line has checked
// out (see picture_parse_only).
static int picture(int argc, char **argv, bool work)
{
    CLI::App app{about, "kvhost picture"};
    cli_setup(app);
    PictureArgs a;
    CLI::App *to_raw =
        app.add_subcommand("to-raw", "PNG to raw: gray at or above the threshold becomes 0 (white), darker "
                                     "becomes 1. The PNG must be exactly WxH.");
    CLI::App *to_png =
        app.add_subcommand("to-png", "raw to a black and white PNG preview; the raw file must be exactly W*H bytes.");
    to_raw->group("Actions");
    to_png->group("Actions");
    // One action a command line: a second one's words are refused, never
    // read into the first's arguments.
    app.require_subcommand(0, 1);
    add_files_and_size(to_raw, &a, "IN.png", "OUT.raw");
    cli_int(*to_raw, "--threshold", &a.threshold, 0, 255, "gray level from which a pixel is white, default 128");
    to_raw->add_flag("--dither", a.dither, "Floyd-Steinberg error diffusion instead of a plain threshold");
    add_files_and_size(to_png, &a, "IN.raw", "OUT.png");
    to_png->add_flag("--inverse", a.inverse, "draw as the demo's inverse: non-zero white, zero black");

    int rc = cli_parse(app, argc, argv);
    if (rc != CLI_GO_ON || !work)
        return rc;
    int w = 0, h = 0;
    std::string err;
    rawpic_parse_size(a.size.c_str(), &w, &h, &err);
    // Before anything is read or written: the output must not be the input
    // under another name, and its folder must take a new file.
    std::string out_name = to_raw->parsed() ? "OUT.raw" : "OUT.png";
    if (!out_check_apart({{out_name, a.out}}, {{"the input", a.in}}, &err))
        return cli_fail(app, err);
    OutFile out;
    if (!out_begin(&out, out_name, a.out, false, &err))
        return cli_fail(app, err);
    bool ok = to_raw->parsed() ? rawpic_png_to_raw(a.in, out.temp, w, h, a.threshold, a.dither, &err)
                               : rawpic_raw_to_png(a.in, out.temp, w, h, a.inverse, &err);
    if (!ok) {
        out_abandon(&out);
        // The user knows the file by the name they gave.
        return cli_fail(app, out_user_text(out, err));
    }
    return out_commit(&out, &err) ? CLI_OK : cli_fail(app, err);
}

int picture_main(int argc, char **argv) { return picture(argc, argv, true); }

int picture_parse_only(int argc, char **argv) { return picture(argc, argv, false); }
