// test_trace.cpp - the trace's line formats, escaping and buffered file output.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include "test_files.h"
#include "core/trace.h"

namespace {

// Pairs one writer call with the exact JSON text it must yield. `want` leaves out the line end,
// which the test adds before comparing, so a writer that drops the newline or writes two of them
// fails.
struct LineCase {
    std::function<void(Trace *)> write;
    const char *want;
};

// The rows with extreme values pin the number formats: the checksum is padded to eight lowercase
// hex digits (0xf gives "0000000f"), times are signed down to INT_MIN, and a call's result is
// unsigned, so 4294967295 must not come out as -1. A read carries "refused" only when the flag is
// true, and a null path becomes a bare null, not a quoted text.
const LineCase line_cases[] = {
    {[](Trace *t) { trace_present(t, 1000, 1, 0x0cca0dc8u); }, R"({"ev":"present","t":1000,"n":1,"crc32":"0cca0dc8"})"},
    {[](Trace *t) { trace_present(t, 0, 3300, 0xfu); }, R"({"ev":"present","t":0,"n":3300,"crc32":"0000000f"})"},
    {[](Trace *t) { trace_present(t, INT_MIN, 2, 0xffffffffu); },
     R"({"ev":"present","t":-2147483648,"n":2,"crc32":"ffffffff"})"},
    {[](Trace *t) { trace_beep(t, 1033, 120, 55); }, R"({"ev":"beep","t":1033,"ms":120,"hz":55})"},
    {[](Trace *t) { trace_sleep(t, INT_MAX, 33); }, R"({"ev":"sleep","t":2147483647,"ms":33})"},
    {[](Trace *t) { trace_read(t, 1000, "KV/kov.raw", 98895, false); },
     R"({"ev":"read","t":1000,"path":"KV/kov.raw","size":98895})"},
    {[](Trace *t) { trace_read(t, 1000, "KV/kov.raw", -1, false); },
     R"({"ev":"read","t":1000,"path":"KV/kov.raw","size":-1})"},
    {[](Trace *t) { trace_read(t, 5, "../x", -1, true); },
     R"({"ev":"read","t":5,"path":"../x","size":-1,"refused":true})"},
    {[](Trace *t) { trace_free(t, 81000, "KV/silo.raw"); }, R"({"ev":"free","t":81000,"path":"KV/silo.raw"})"},
    {[](Trace *t) { trace_free(t, 7, nullptr); }, R"({"ev":"free","t":7,"path":null})"},
    {[](Trace *t) { trace_clear(t, 1, true); }, R"({"ev":"clear","t":1,"buf":"idle"})"},
    {[](Trace *t) { trace_clear(t, 1, false); }, R"({"ev":"clear","t":1,"buf":"displayed"})"},
    {[](Trace *t) { trace_copy(t, 2); }, R"({"ev":"copy","t":2})"},
    {[](Trace *t) { trace_route(t, 3, 1); }, R"({"ev":"route","t":3,"on":1})"},
    {[](Trace *t) { trace_text(t, 4, 210, -75, "Old Oak"); },
     R"({"ev":"text","t":4,"x":210,"y":-75,"text":"Old Oak"})"},
    {[](Trace *t) { trace_fill(t, 5, 255, -1, 2, 3, 4); }, R"({"ev":"fill","t":5,"c":255,"x":-1,"y":2,"w":3,"h":4})"},
    {[](Trace *t) { trace_menu_add(t, 0, "Debug", 1); }, R"({"ev":"menu_add","t":0,"menu":"Debug","count":1})"},
    {[](Trace *t) { trace_call(t, 0, "init", 0); }, R"({"ev":"init","t":0,"result":0})"},
    {[](Trace *t) { trace_call(t, 9, "deinit", 4294967295u); }, R"({"ev":"deinit","t":9,"result":4294967295})"},
    {[](Trace *t) { trace_select(t, 0, "Debug", "Kovrak VLM18 demo"); },
     R"({"ev":"select","t":0,"menu":"Debug","entry":"Kovrak VLM18 demo"})"},
    {[](Trace *t) { trace_return(t, 111055); }, R"({"ev":"return","t":111055})"},
    {[](Trace *t) { trace_shutdown(t, 40); }, R"({"ev":"shutdown","t":40})"},
};

TEST(Trace, EachKindIsOneLineInItsFormat)
{
    // A fresh Trace for each row keeps `buf` down to that row's line and lets `events` be exactly
    // 1. With no file opened, the line stays in `buf`, where it can be compared.
    for (const LineCase &c : line_cases) {
        Trace t;
        c.write(&t);
        EXPECT_EQ(t.buf, std::string(c.want) + "\n");
        EXPECT_EQ(t.events, 1);
    }
}

TEST(Trace, TextsAreEscapedToValidJson)
{
    const struct {
        const char *in, *want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s", R"("q\"b\\s")"},
        {"line\nnext\ttab\x01", R"("line\nnext\u0009tab\u0001")"},
        {"\xc3\xa9\x7f", R"("\u00c3\u00a9\u007f")"},
        {"", R"("")"},
        {nullptr, "null"},
    };
    for (auto &c : cases) {
        std::string out;
        trace_json_string(&out, c.in);
        EXPECT_EQ(out, c.want);
    }
}

TEST(Trace, FileGetsEveryLineInOrderAcrossFlushes)
{
    std::string path = test_files::scratch_dir() + "/trace_lines.jsonl";
    Trace t;
    std::string err;
    ASSERT_TRUE(trace_open(&t, path, &err)) << err;
    // It is never opened, so nothing is flushed out of it and `buf` holds the whole expected file.
    Trace mirror;                       // the same lines in memory
    for (int i = 0; i < 60000; i++) {   // several megabytes: more than one flush
        trace_sleep(&t, i, 33);
        trace_sleep(&mirror, i, 33);
    }
    // The close has to come before the file is read back, since the last lines may still be
    // waiting in the buffer.
    ASSERT_TRUE(trace_close(&t, &err)) << err;
    std::string got = test_files::read_text(path);
    EXPECT_EQ(got.size(), mirror.buf.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both huge texts; the size
    // check above gives the readable hint.
    EXPECT_TRUE(got == mirror.buf);
    EXPECT_EQ(t.events, 60000);
}

// A disk that fills up while the run goes: the lines that could not be
// written make the close fail, naming the file, however they were flushed.
TEST(Trace, WriteFailureIsReportedAtTheClose)
{
    for (int lines : {1, 60000}) {   // one flush at the close; several on the way
        Trace t;
        std::string err;
        // Opening /dev/full succeeds and only writes to it fail, with "no space left", so the
        // error cannot show up here.
        ASSERT_TRUE(trace_open(&t, "/dev/full", &err)) << err;
        for (int i = 0; i < lines; i++)
            trace_sleep(&t, i, 33);
        // In the long run a flush fails well before the end, so that failure must be remembered
        // until the close returns it.
        EXPECT_FALSE(trace_close(&t, &err)) << lines << " lines";
        EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
    }
}

TEST(Trace, OpenFailureNamesTheFile)
{
    Trace t;
    std::string err;
    // The parent folders do not exist, and opening a trace is expected to fail rather than create
    // them.
    std::string path = test_files::scratch_dir() + "/no/such/folder/t.jsonl";
    EXPECT_FALSE(trace_open(&t, path, &err));
    EXPECT_NE(err.find(path), std::string::npos) << err;
}

TEST(Trace, WriteFailureIsReportedAtClose)
{
    // The device is particular to some systems, so its absence skips the test instead of failing
    // it.
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    Trace t;
    std::string err;
    ASSERT_TRUE(trace_open(&t, "/dev/full", &err)) << err;
    // These lines come to 3490 bytes in all, a small amount that may reach the device only at the
    // close.
    for (int i = 0; i < 100; i++)
        trace_beep(&t, i, 1, 1);
    EXPECT_FALSE(trace_close(&t, &err));
    EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
}

}   // namespace
