// test_picture.cpp - the card pictures the build made, and the
// `kvhost picture` command as a user runs it: exit codes and messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/image.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using test_files::read_bytes;

std::string tmp_dir() { return test_files::scratch_dir(); }

// A 3 x 2 all-white PNG: a picture every conversion accepts.
void write_white_png(const std::string &path)
{
    RgbImage img;
    img.w = 3;
    img.h = 2;
    img.rgb.assign(3 * 2 * 3, 255);
    std::string err;
    ASSERT_TRUE(image_write_png(path, img, &err)) << err;
}

// Runs `kvhost picture ARGS`, the words of ARGS as its arguments.
test_files::Command kvhost_picture(const std::string &args)
{
    // The cases' paths hold no spaces: their words are the arguments.
    return test_files::kvhost(test_files::concat({{"picture"}, test_files::words(args)}));
}

}   // namespace

TEST(CardPictures, EachHasItsSizeAndBothValues)
{
    struct Pic {
        const char *name;
        int w, h;
    } pics[] = {
        {"kov", 347, 285}, {"kovrak", 231, 199}, {"silo", 720, 480}, {"TheEnd", 390, 285}, {"brindle2", 720, 480},
    };
    for (const Pic &p : pics) {
        std::string path = std::string(CARD_DIR) + "/KV/" + p.name + ".raw";
        std::vector<uint8_t> raw = read_bytes(path);
        ASSERT_EQ(raw.size(), (size_t)p.w * p.h) << path;
        // A picture all ink or all background is a broken conversion.
        size_t ink = 0;
        for (uint8_t b : raw)
            ink += b == 0;
        EXPECT_GT(ink, 0u) << path;
        EXPECT_LT(ink, raw.size()) << path;
    }
}

TEST(PictureCommand, ExitCodesAndMessages)
{
    std::string dir = tmp_dir();
    std::string png = dir + "/in.png", raw = dir + "/in.raw", shortraw = dir + "/short.raw";
    ASSERT_NO_FATAL_FAILURE(write_white_png(png));
    ASSERT_NO_FATAL_FAILURE(test_files::write_bytes(shortraw, "12345", 5));

    struct Case {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--help", 0, "kvhost picture to-raw IN.png OUT.raw --size WxH"},
        {"to-raw --help", 0, "--threshold N"},
        {"", 2, "expected to-raw or to-png"},
        {"shrink a b", 2, "unknown action 'shrink'"},
        {"to-raw " + png, 2, "kvhost picture: OUT.raw is required"},
        {"to-raw " + png + " " + raw, 2, "kvhost picture: --size is required"},
        {"to-raw " + png + " " + raw + " --size 3by2", 2, "bad size '3by2'"},
        {"to-raw " + png + " " + raw + " --size 3x2 --threshold 300", 2,
         "kvhost picture: --threshold: not a whole number from 0 to 255"},
        {"to-raw " + png + " " + raw + " --size 3x2 --threshold 010", 0, ""},
        {"to-raw " + png + " " + raw + " --size 3x2 --threshold 0x10", 2,
         "--threshold: not a whole number from 0 to 255"},
        {"to-raw " + png + " " + raw + " --size 3x2 --threshold", 2, "--threshold: needs a value (N)"},
        {"to-raw " + png + " " + raw + " --size 3x2 --inverse", 2, "unknown option '--inverse'"},
        {"to-raw " + png + " " + raw + " extra --size 3x2", 2, "unexpected argument 'extra'"},
        // One action only: the second's words are not read into the first's.
        {"to-raw " + png + " " + raw + " --size 3x2 to-png " + raw + " o.png", 2, "unexpected argument 'to-png'"},
        {"to-raw " + png + " " + raw + " --size 9x9 --size 3x2", 0, ""},   // the last one counts
        {"to-raw " + dir + "/none.png " + raw + " --size 3x2", 1, "none.png"},
        {"to-raw " + png + " " + raw + " --size 347x285", 1, png + " is 3x2, expected 347x285"},
        {"to-png " + shortraw + " " + dir + "/o.png --size 3x2", 1, shortraw + " holds 5 bytes, expected 6 for 3x2"},
        {"to-png " + dir + " " + dir + "/o.png --size 3x2", 1, dir + ": not a regular file"},
        {"to-raw " + png + " " + raw + " --size 3x2 --dither --threshold 0", 0, ""},
    };
    for (const Case &c : cases) {
        test_files::Command r = kvhost_picture(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    // The last case wrote a white picture: all zero bytes.
    EXPECT_EQ(read_bytes(raw), std::vector<uint8_t>(6, 0));
}

// Faults in the files rather than the command line: each is refused with
// exit 1 and a message naming the file, and whatever was at the output
// before is still there, with no temporary left beside it.
TEST(PictureCommand, RefusedConversionsKeepWhatWasThere)
{
    fs::path dir = test_files::scratch_dir();
    fs::create_directories(dir / "sub");
    std::string d = dir.string();
    std::string png = d + "/in.png", keep = d + "/keep.raw", text = d + "/notes.png";
    ASSERT_NO_FATAL_FAILURE(write_white_png(png));
    std::vector<uint8_t> png_bytes = read_bytes(png);
    ASSERT_NO_FATAL_FAILURE(test_files::write_bytes(keep, "earlier", 7));
    ASSERT_NO_FATAL_FAILURE(test_files::write_bytes(text, "just some words\n", 16));
    ASSERT_NO_FATAL_FAILURE(test_files::write_bytes(d + "/cut.png", png_bytes.data(), png_bytes.size() - 20));
    fs::create_hard_link(png, d + "/alias.png");

    struct Case {
        std::string args;
        std::string says;
    } cases[] = {
        // The output is the input: by the same name, another spelling, a link.
        {"to-raw " + png + " " + png + " --size 3x2", "OUT.raw '" + png + "' is the input '"},
        {"to-raw " + png + " " + d + "/sub/../in.png --size 3x2",
         "OUT.raw '" + d + "/sub/../in.png' is the input '" + png + "'"},
        {"to-raw " + png + " " + d + "/alias.png --size 3x2",
         "OUT.raw '" + d + "/alias.png' is the input '" + png + "'"},
        {"to-png " + keep + " " + keep + " --size 7x1", "OUT.png '" + keep + "' is the input '"},
        // Inputs that are no PNG, or a damaged one.
        {"to-raw " + text + " " + keep + " --size 3x2", text + ": not a PNG file"},
        {"to-raw " + d + "/cut.png " + keep + " --size 3x2", d + "/cut.png: damaged PNG data: "},
        {"to-raw " + png + " " + keep + " --size 4x2", png + " is 3x2, expected 4x2"},
        // An output folder that is not there, or is a file.
        {"to-raw " + png + " " + d + "/none/out.raw --size 3x2",
         "OUT.raw: '" + d + "/none/out.raw' cannot be written: there is no folder '" + d + "/none'"},
        {"to-raw " + png + " " + d + "/sub --size 3x2", "OUT.raw: '" + d + "/sub' is a folder, not a file"},
    };
    for (const Case &c : cases) {
        test_files::Command r = kvhost_picture(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find("kvhost picture: " + c.says), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_EQ(r.output.find("Read Error"), std::string::npos) << r.output;
    }
    EXPECT_EQ(read_bytes(png), png_bytes) << "the input was written over";
    EXPECT_EQ(test_files::read_text(keep), "earlier");

    // A conversion that succeeds replaces the earlier file whole.
    test_files::Command r = kvhost_picture("to-raw " + png + " " + keep + " --size 3x2");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_bytes(keep), std::vector<uint8_t>(6, 0));
    for (const auto &e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("tmp-"), std::string::npos) << "left behind: " << e.path();
}
