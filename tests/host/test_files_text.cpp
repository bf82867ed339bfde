// test_files_text.cpp - the host's one whole-file reader and its text
// helpers: what file_read_all takes and refuses, the bounds of parse_int,
// and format's sizing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/files.h"
#include "test_files.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;

// `ok` decides which checks run: the bytes are compared on success, `says` only on refusal. The
// strings are std::string because the paths, and the messages that quote them, contain the scratch
// folder known only at run time.
struct ReadCase {
    const char *what;
    std::string path;
    size_t max_bytes;
    bool ok;
    std::string says;   // the whole message when refused
};

TEST(FileReadAll, ReadsRegularFilesWithinTheLimitAndRefusesTheRest)
{
    std::string dir = test_files::scratch_dir();
    fs::create_directories(dir + "/folder");
    test_files::write_bytes(dir + "/seven", "picture", 7);
    test_files::write_bytes(dir + "/empty", "", 0);
    // The same seven-byte file is read with limits of 100, 7 and 6, which makes the limit
    // inclusive: 7 bytes fit into 7 and are refused for 6. The empty file fits even a limit of 0.
    const ReadCase cases[] = {
        {"a regular file", dir + "/seven", 100, true, ""},
        {"exactly at the limit", dir + "/seven", 7, true, ""},
        {"an empty file", dir + "/empty", 0, true, ""},
        {"one byte over the limit", dir + "/seven", 6, false, dir + "/seven: 7 bytes, more than the 6 it may hold"},
        {"a missing file", dir + "/none", 100, false, dir + "/none: cannot open: No such file or directory"},
        {"a folder", dir + "/folder", 100, false, dir + "/folder: not a regular file"},
        {"a device", "/dev/null", 100, false, "/dev/null: not a regular file"},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = {0xEE};   // kept on failure
        std::string err;
        EXPECT_EQ(file_read_all(c.path, c.max_bytes, &bytes, &err), c.ok) << err;
        if (c.ok) {
            // Success must replace what the vector held. For the empty file the result is an empty
            // vector, not the 0xEE put in before the call.
            EXPECT_EQ(bytes, test_files::read_bytes(c.path));
        } else {
            // The message is compared whole, so the path, both byte counts and the system's own
            // error text all count.
            EXPECT_EQ(err, c.says);
            EXPECT_EQ(bytes, std::vector<uint8_t>{0xEE});
        }
    }
}

// Both writers refuse a link at the path, whatever it points to, and leave
// its target as it was; a plain path is written.
TEST(FileWrite, WritesAPlainPathAndNeverThroughALink)
{
    std::string dir = test_files::scratch_dir();
    test_files::write_bytes(dir + "/theirs", "keep", 4);
    fs::create_symlink(dir + "/theirs", dir + "/link");
    // This link's target does not exist. An ordinary open for writing would follow the link and
    // create it, which the check for "nowhere" below would show.
    fs::create_symlink(dir + "/nowhere", dir + "/dangling");
    for (const char *name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        std::string path = dir + "/" + name, err;
        EXPECT_EQ(file_open_write(path), nullptr);
        EXPECT_FALSE(file_write_all(path, "new", 3, &err));
        EXPECT_NE(err.find(path + ": "), std::string::npos) << err;
    }
    // Opening a file for writing usually empties it before a byte is written, so the four old
    // bytes show that neither writer got as far as opening the target.
    EXPECT_EQ(test_files::read_bytes(dir + "/theirs"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::exists(dir + "/nowhere"));
    std::string err;
    ASSERT_TRUE(file_write_all(dir + "/plain", "new", 3, &err)) << err;
    EXPECT_EQ(test_files::read_bytes(dir + "/plain"), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

// `lo` and `hi` both belong to the range: 255 passes in 0 to 255 and 256 does not. `value` counts
// only when `ok` is true.
struct IntCase {
    const char *text;
    int64_t lo, hi;
    bool ok;
    int64_t value;
};

// Leading zeros do not mean octal. INT64_MIN has no positive counterpart in 64 bits, so reading
// the digits as a positive int64_t and negating afterwards would fail on it. 2^64 * 10 wraps to
// exactly 0 in 64 bits, a value inside the range, so overflow has to be caught before it happens.
const IntCase int_cases[] = {
    {"0", 0, 255, true, 0},
    {"255", 0, 255, true, 255},
    {"007", 0, 255, true, 7},
    {"256", 0, 255, false, 0},
    {"5", 6, 10, false, 0},   // below lo
    {"-7", -10, -5, true, -7},
    {"-3", -10, -5, false, 0},   // above hi
    {"3", -10, -5, false, 0},
    {"-11", -10, 10, false, 0},
    {"-2147483648", INT_MIN, INT_MAX, true, INT_MIN},
    {"2147483647", INT_MIN, INT_MAX, true, INT_MAX},
    {"2147483648", INT_MIN, INT_MAX, false, 0},
    {"-2147483649", INT_MIN, INT_MAX, false, 0},
    {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
    {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
    {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
    {"184467440737095516160", INT64_MIN, INT64_MAX, false, 0},   // 2^64 * 10
    {"99999999999999999999999999", 0, 255, false, 0},
    {"", 0, 255, false, 0},
    {"-", -5, 5, false, 0},
    {"+5", 0, 255, false, 0},
    {" 5", 0, 255, false, 0},
    {"5 ", 0, 255, false, 0},
    {"5x", 0, 255, false, 0},
    {"0x10", 0, 255, false, 0},
    {"--5", -10, 10, false, 0},
};

TEST(ParseInt, TakesWholeDecimalsInTheirRangeAndNothingElse)
{
    for (const IntCase &c : int_cases) {
        // The quotes make a leading or trailing blank, or an empty text, visible in a failure.
        SCOPED_TRACE(std::string("'") + c.text + "' in [" + std::to_string(c.lo) + ", " + std::to_string(c.hi) + "]");
        int64_t v = 12345;   // untouched on failure
        EXPECT_EQ(parse_int(c.text, c.lo, c.hi, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 12345);
    }
}

struct TimeCase {
    const char *text;
    bool ok;
    int64_t value;
};
// Without a colon the text is plain milliseconds; with one it is minutes and seconds. Digits after
// the dot are a decimal fraction, so ".5" is 500 ms and ".025" is 25 ms. Minutes may pass 59:
// 110:00 is 110 * 60000 = 6600000. The last case is 35791 * 60000 + 23647 = 2147483647, the limit
// itself, and one millisecond more is refused.
const TimeCase time_cases[] = {
    {"41500", true, 41500},
    {"0", true, 0},
    {"00:41", true, 41000},
    {"0:41.5", true, 41500},
    {"1:05.250", true, 65250},
    {"01:05.025", true, 65025},
    {"110:00", true, 6600000},
    {"00:60", false, 0},        // seconds below 60
    {"00:5", false, 0},         // seconds in two digits
    {"00:05.", false, 0},       // a dot needs digits
    {"00:05.1234", false, 0},   // at most ms
    {":05", false, 0},
    {"-1:05", false, 0},
    {"1:05:00", false, 0},
    {"1:05.2x", false, 0},
    {"-5", false, 0},
    {"", false, 0},
    {"35791:23.648", false, 0},   // past the range (INT_MAX ms is 35791:23.647)
    {"35791:23.647", true, 2147483647},
};

TEST(ParseTime, TakesMillisecondsOrMinutesAndSeconds)
{
    for (const TimeCase &c : time_cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        int64_t v = 12345;
        EXPECT_EQ(parse_time_ms(c.text, 2147483647, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 12345);
    }
    // What the window shows reads back as the same time.
    for (int64_t ms : {0, 999, 41500, 65025, 6600000}) {
        // No time in the list is -1, so a call that succeeds without storing its result is caught
        // too.
        int64_t back = -1;
        EXPECT_TRUE(parse_time_ms(format_time_ms(ms).c_str(), 2147483647, &back)) << format_time_ms(ms);
        EXPECT_EQ(back, ms);
    }
    // Minutes are padded to two digits but not cut to them, and they do not roll over into hours.
    EXPECT_EQ(format_time_ms(41500), "00:41.500");
    EXPECT_EQ(format_time_ms(6600000), "110:00.000");
}

// Names in messages are quoted so that what is not printable ASCII shows
// as a hex escape: the ends of the printable range, quotes and backslashes.
TEST(TextQuoted, EscapesAllButPrintableAscii)
{
    // The inputs with bytes outside ASCII carry an explicit length. For the NUL case it is
    // essential: built from the bare literal, the string would end at the NUL and be empty.
    const struct {
        std::string in, out;
    } cases[] = {
        {" ~", "\" ~\""},
        {std::string("\x1f\x7f\x80\xff", 4), "\"\\x1f\\x7f\\x80\\xff\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\0", 1), "\"\\x00\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text_quoted(c.in), c.out) << c.out;
}

TEST(Format, SizesItsOutputToWhatPrintfWrites)
{
    EXPECT_EQ(format("%s: %u sections, 0x%x", "a.mo", 19u, 0x68b0u), "a.mo: 19 sections, 0x68b0");
    EXPECT_EQ(format("%s", ""), "");
    // With the brackets the result is 5002 characters, so output cut to a fixed buffer of, say,
    // 4096 bytes would differ.
    std::string big(5000, 'q');
    EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
}

}   // namespace
