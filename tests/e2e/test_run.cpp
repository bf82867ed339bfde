// test_run.cpp - `kvhost run` as a user runs it: argument errors, loader
// faults shown by tiny fixture modules, the fixture module's whole trace,
// the outputs, and headless runs of the real demo checked by their traces.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "core/font.h"
#include "kelvane.h"
#include "edge_helpers.h"
#include "test_files.h"
#include "timeline.h"

namespace fs = std::filesystem;

namespace {

using test_files::scratch_dir;
const std::string fixtures = FIXTURE_DIR;

using test_files::read_text;

struct Result {
    int status = -1;   // exit status, or -1 if it did not exit normally
    std::string out, err;
};

// Runs build/kvhost with `args` after the program name, with no display.
Result kvhost(const std::vector<std::string> &args)
{
    edge_test::Outcome o = edge_test::kvhost(args, {"DISPLAY", "WAYLAND_DISPLAY"});
    Result r;
    r.status = o.status;
    r.out = o.out;
    r.err = o.err;
    return r;
}

// ---- reading traces -------------------------------------------------------

std::vector<std::string> trace_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The raw text of field `key` in one line: a number, a "string" or null.
std::string raw(const std::string &line, const std::string &key)
{
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos)
        return "";
    at += k.size();
    size_t end = at;
    if (line[at] == '"') {
        end = line.find('"', at + 1) + 1;
    } else {
        while (end < line.size() && line[end] != ',' && line[end] != '}')
            end++;
    }
    return line.substr(at, end - at);
}

long long num(const std::string &line, const std::string &key)
{
    std::string v = raw(line, key);
    EXPECT_FALSE(v.empty()) << "no " << key << " in " << line;
    return std::strtoll(v.c_str(), nullptr, 10);
}

std::string ev(const std::string &line)
{
    std::string v = raw(line, "ev");
    return v.size() >= 2 ? v.substr(1, v.size() - 2) : "";
}

std::vector<std::string> only(const std::vector<std::string> &lines, const std::string &kind)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (ev(l) == kind)
            out.push_back(l);
    return out;
}

// ---- arguments -------------------------------------------------------------

struct BadArgs {
    std::vector<std::string> args;
    const char *says;
};

TEST(RunArgs, BadArgumentsExitWithTwoAndSayWhy)
{
    const BadArgs cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--trace"}, "--trace: needs a value (FILE)"},
        {{"--trace", ""}, "--trace: needs a non-empty value"},
        {{"--seed", "abc"}, "--seed: not a whole number from 0 to 4294967295"},
        {{"--seed", ""}, "--seed: not a whole number from 0 to 4294967295"},
        {{"--seed", "-1"}, "--seed: not a whole number from 0 to 4294967295"},
        {{"--seed", "4294967296"}, "--seed: not a whole number from 0 to 4294967295"},
        {{"--seed", "0x10"}, "--seed: not a whole number from 0 to 4294967295"},
        {{"--clock-start", "2147483648"}, "--clock-start: not a whole number from -2147483648 to 2147483647"},
        {{"--clock-start", " 5"}, "--clock-start: not a whole number"},
        {{"--work-ms", "-5"}, "--work-ms: not a whole number from 0 to 2147483647"},
        {{"--halfshutter-at", "12x"}, "--halfshutter-at: not a whole number"},
        {{"--shutdown-at", "99999999999999999999"}, "--shutdown-at: not a whole number"},
        {{"--headless=maybe"}, "--headless"},
        {{"--sheet-at", "1,,2", "--contact-sheet", "x.png"}, "--sheet-at: '1,,2' is not a list"},
        {{"--sheet-at", "-4", "--contact-sheet", "x.png"}, "--sheet-at: '-4' is not a list"},
        {{"--contact-sheet", "x.png"}, "--contact-sheet needs --sheet-at"},
        {{"--sheet-at", "5"}, "--sheet-at needs --contact-sheet"},
        {{"one.so", "two.so"}, "more than one module given: 'one.so' and 'two.so'"},
        {{"--repeat", "2", "--wav", "x.wav"}, "--repeat writes one trace of all its runs"},
        {{"--headless", "--from", "10"}, "are for the window"},
        {{"--record", "x.mp4", "--frames", "f"}, "--record films the run itself"},
        {{"--from", "100", "--to", "50"}, "--to 50 must come after --from 100"},
        {{"--from", "1:30", "--to", "01:29.999"}, "--to 89999 must come after --from 90000"},
        {{"--from", "0:61"}, "--from: not a time: ms (41500) or MM:SS(.mmm)"},
        {{"--to", "1:05.1234"}, "--to: not a time"},
        {{"--headless", "--hud"}, "--watch and --hud are for the window"},
        {{"--record", "x.mp4", "--watch"}, "--watch and --hud are for the window"},
    };
    for (const BadArgs &c : cases) {
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = kvhost(args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "stderr: " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(RunArgs, HelpListsEveryOption)
{
    Result r = kvhost({"run", "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *o :
         {"--headless", "--trace", "--wav", "--frames", "--contact-sheet", "--sheet-at", "--clock-start", "--work-ms",
          "--seed", "--halfshutter-at", "--shutdown-at", "--card", "--select", "--watch", "--hud"})
        EXPECT_NE(r.out.find(o), std::string::npos) << o;
    // --clock-start's help, up to the next option, says when work time is needed.
    size_t at = r.out.find("  --clock-start"), next = r.out.find("  --work-ms");
    ASSERT_NE(at, std::string::npos);
    std::string help = r.out.substr(at, next - at);
    EXPECT_NE(help.find("2^30"), std::string::npos) << help;
    EXPECT_NE(help.find("--work-ms 1 or more"), std::string::npos) << help;
}

TEST(RunArgs, ListServicesNamesEveryServiceOfTheDefinitionList)
{
    Result r = kvhost({"run", "--list-services"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream def(std::string(SOURCE_DIR) + "/host/services.def");
    int n = 0;
    std::regex entry("^KV_(FUNC[0-9V]\\([A-Z0-9_]+, |VAR\\()([A-Za-z_0-9]+)");
    for (std::string l; std::getline(def, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, entry))
            continue;
        EXPECT_NE(r.out.find(m[2].str() + " "), std::string::npos) << m[2];
        n++;
    }
    EXPECT_GT(n, 10);
}

// kvhost exports the services for the module alone: a library it loads
// that calls rand() gets the C library's (a host rand there would draw from
// the demo's generator, or crash with no host attached), while the
// module's first rand is still the host's.
TEST(RunArgs, LibrariesKeepTheCLibrarysRand)
{
    std::string lib = fixtures + "/libc_rand.so";
    // This test program links the host's services too, so the C library's
    // rand is the next one after its own.
    auto libc_rand = (int (*)(void))dlsym(RTLD_NEXT, "rand");
    ASSERT_NE(libc_rand, nullptr);
    int libc_first = libc_rand();   // unseeded: as the library's first call
    std::string card = scratch_dir() + "/rand_card";
    fs::create_directories(card + "/KV");
    std::ofstream(card + "/KV/tiny.raw", std::ios::binary) << "abc";
    std::string trace = scratch_dir() + "/libc_rand.jsonl";
    // Under the sanitizers' build kvhost wants their runtime first; the
    // library's place in front of it is what this test is about.
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string asan_before = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asan_before + (asan_before.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", lib.c_str(), 1);
    Result r = kvhost({"run", "--headless", "--card", card, "--trace", trace, fixtures + "/tiny.so"});
    unsetenv("LD_PRELOAD");
    if (asan)
        setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("libc_rand: rand() = " + std::to_string(libc_first)), std::string::npos) << r.err;
    std::vector<std::string> text = only(trace_lines(trace), "text");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0].find("\"16838\""), std::string::npos) << text[0];
}

// ---- loader faults ------------------------------------------------------------

struct LoadFault {
    std::string module;
    const char *says;
};

TEST(RunLoad, FaultyModulesAreReportedByName)
{
    std::string not_elf = scratch_dir() + "/not_elf.so";
    std::ofstream(not_elf) << "this is not a shared object\n";
    // Copies of the demo cut short: dlopen would map past their end.
    std::vector<uint8_t> so = test_files::read_bytes(DEMO_SO_PATH);
    std::vector<std::string> cut;
    for (size_t n : {(size_t)100, (size_t)1000, (size_t)20000, so.size() / 2, so.size() - 1}) {
        cut.push_back(scratch_dir() + "/cut" + std::to_string(n) + ".so");
        std::ofstream(cut.back(), std::ios::binary).write((const char *)so.data(), (std::streamsize)n);
    }
    std::string renamed = scratch_dir() + "/mydemo.so";
    std::ofstream(renamed, std::ios::binary).write((const char *)so.data(), (std::streamsize)so.size());
    const LoadFault cases[] = {
        {cut[0], "cannot be loaded"},
        {cut[1], "truncated"},
        {cut[2], "truncated"},
        {cut[3], "truncated"},
        {cut[4], "truncated"},
        {renamed, "has no record __module_info_mydemo: a module's record is named after its file, and this file "
                  "holds __module_info_demo, so it must be named demo.so"},
        {scratch_dir() + "/nothere.so", "No such file"},
        {scratch_dir(), "not a regular file"},
        {not_elf, "not a module file"},
        {fixtures + "/no_records.so", "has no record __module_info_no_records"},
        {fixtures + "/bad_magic.so", "has magic 0x65B, not 0x65A"},
        {fixtures + "/null_init.so", "__module_info_null_init has no init routine"},
        {fixtures + "/no_entry.so", "registered no menu entry"},
    };
    for (const LoadFault &c : cases) {
        std::string trace = scratch_dir() + "/fault.jsonl";
        Result r = kvhost({"run", "--headless", "--trace", trace, c.module});
        EXPECT_EQ(r.status, 1) << c.module;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "stderr: " << r.err;
        EXPECT_NE(r.err.find(c.module), std::string::npos) << "stderr: " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// ---- the fixture module -------------------------------------------------------

class Tiny : public ::testing::Test {
protected:
    std::string module = fixtures + "/tiny.so";
    std::string card, trace;   // one of each per test: ctest runs tests side by side

    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        card = scratch_dir() + "/tiny_card_" + name;
        trace = scratch_dir() + "/tiny_" + name + ".jsonl";
        fs::create_directories(card + "/KV");
        std::ofstream(card + "/KV/tiny.raw", std::ios::binary) << "abc";
    }

    // Runs tiny.so with its card and trace plus `extra`; the trace's lines.
    std::vector<std::string> run(const std::vector<std::string> &extra, Result *res = nullptr, int want_status = 0)
    {
        std::vector<std::string> args = {"run", "--headless", "--card", card, "--trace", trace};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(module);
        Result r = kvhost(args);
        EXPECT_EQ(r.status, want_status) << r.err;
        if (res)
            *res = r;
        return trace_lines(trace);
    }
};

// The idle buffer at tiny's first present, built the way the contract says.
std::string tiny_first_crc()
{
    std::vector<uint8_t> idle(BMP_PITCH * BMP_HEIGHT, 0);
    font_draw(idle.data(), BMP_VISIBLE_X, BMP_VISIBLE_Y, "16838", COLOR_WHITE, COLOR_BLACK);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            idle[(BMP_VISIBLE_Y + y) * BMP_PITCH + BMP_VISIBLE_X + x] = COLOR_WHITE;
    char s[9];
    std::snprintf(s, sizeof s, "%08lx", crc32(0, idle.data(), (uInt)idle.size()));
    return s;
}

TEST_F(Tiny, WholeTraceOfTheFirstEntry)
{
    Result r;
    std::vector<std::string> l = run({}, &r);
    std::vector<std::string> head = {
        R"({"ev":"menu_add","t":0,"menu":"Test","count":2})",
        R"({"ev":"init","t":0,"result":0})",
        R"({"ev":"select","t":0,"menu":"Test","entry":"First"})",
        R"({"ev":"sleep","t":0,"ms":10})",
        R"({"ev":"clear","t":10,"buf":"displayed"})",
        R"({"ev":"route","t":10,"on":1})",
        R"({"ev":"clear","t":10,"buf":"idle"})",
        // The module's rand is the host's: libc's first value would differ.
        R"({"ev":"text","t":10,"x":0,"y":0,"text":"16838"})",
        R"({"ev":"read","t":10,"path":"KV/tiny.raw","size":3})",
        R"({"ev":"free","t":10,"path":"KV/tiny.raw"})",
        R"({"ev":"beep","t":10,"ms":100,"hz":440})",
        R"({"ev":"fill","t":10,"c":1,"x":120,"y":30,"w":4,"h":4})",
        R"({"ev":"present","t":10,"n":1,"crc32":")" + tiny_first_crc() + "\"}",
        R"({"ev":"sleep","t":10,"ms":20})",
    };
    ASSERT_GE(l.size(), head.size());
    for (size_t i = 0; i < head.size(); i++)
        EXPECT_EQ(l[i], head[i]) << "line " << i + 1;

    std::vector<std::string> presents = only(l, "present");
    ASSERT_EQ(presents.size(), 50u);
    for (size_t i = 0; i < presents.size(); i++) {
        EXPECT_EQ(num(presents[i], "n"), (long long)i + 1);
        EXPECT_EQ(num(presents[i], "t"), 10 + 20 * (long long)i);
        EXPECT_EQ(raw(presents[i], "crc32"), raw(presents[0], "crc32"));
    }
    std::vector<std::string> tail(l.end() - 3, l.end());
    std::vector<std::string> want_tail = {
        R"({"ev":"clear","t":1010,"buf":"idle"})",
        R"({"ev":"return","t":1010})",
        R"({"ev":"deinit","t":1010,"result":7})",
    };
    EXPECT_EQ(tail, want_tail);
    EXPECT_NE(r.out.find("1010 ms"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("presents       50"), std::string::npos) << r.out;
}

TEST_F(Tiny, SelectChoosesTheEntry)
{
    std::vector<std::string> l = run({"--select", "Test/Second"});
    EXPECT_EQ(only(l, "select").at(0), R"({"ev":"select","t":0,"menu":"Test","entry":"Second"})");
    EXPECT_EQ(only(l, "text").at(0), R"({"ev":"text","t":0,"x":0,"y":0,"text":"second"})");
    EXPECT_EQ(only(l, "present").size(), 1u);

    Result r = kvhost({"run", "--headless", "--select", "Test/Third", module});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no menu entry 'Test/Third'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'Test/First' 'Test/Second'"), std::string::npos) << r.err;
}

struct TimingCase {
    std::vector<std::string> args;
    size_t presents;
    long long last_present_t, return_t;
    bool shutdown;
};

TEST_F(Tiny, ClockButtonsAndShutdownShapeTheRun)
{
    const TimingCase cases[] = {
        {{"--work-ms", "5"}, 50, 10 + 25 * 49, 10 + 25 * 50, false},
        {{"--shutdown-at", "500"}, 25, 490, 510, true},
        {{"--halfshutter-at", "500"}, 25, 490, 510, false},
        {{"--halfshutter-at", "0"}, 0, -1, 10, false},
        {{"--clock-start", "1000", "--shutdown-at", "1500"}, 25, 1490, 1510, true},
    };
    for (const TimingCase &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> l = run(c.args);
        std::vector<std::string> p = only(l, "present");
        EXPECT_EQ(p.size(), c.presents);
        if (!p.empty()) {
            EXPECT_EQ(num(p.back(), "t"), c.last_present_t);
        }
        ASSERT_EQ(only(l, "return").size(), 1u);
        EXPECT_EQ(num(only(l, "return")[0], "t"), c.return_t);
        EXPECT_EQ(only(l, "shutdown").size(), c.shutdown ? 1u : 0u);
    }
}

TEST_F(Tiny, TraceTimesWrapWithTheClock)
{
    // So far from 0 the host wants work time (see below): 1 ms a present.
    std::vector<std::string> l = run({"--clock-start", "2147483600", "--work-ms", "1"});
    std::vector<std::string> p = only(l, "present");
    ASSERT_EQ(p.size(), 50u);
    EXPECT_EQ(num(p[0], "t"), 2147483610LL);
    EXPECT_EQ(num(p[2], "t"), -2147483644LL);   // 2147483652 - 2^32
    // Successive presents stay 21 ms apart modulo 2^32 across the wrap.
    for (size_t i = 1; i < p.size(); i++)
        EXPECT_EQ((uint32_t)num(p[i], "t") - (uint32_t)num(p[i - 1], "t"), 21u);
    EXPECT_LT(num(p.back(), "t"), 0);
}

TEST_F(Tiny, WritesFramesWavAndContactSheet)
{
    std::string frames = scratch_dir() + "/tiny_frames", wav = scratch_dir() + "/tiny.wav",
                sheet = scratch_dir() + "/tiny_sheet.png";
    fs::remove_all(frames);
    fs::remove(wav);
    fs::remove(sheet);
    Result r;
    run({"--frames", frames, "--wav", wav, "--contact-sheet", sheet, "--sheet-at", "0,25,5000"}, &r);

    int pngs = 0;
    for (const auto &e : fs::directory_iterator(frames))
        pngs += e.path().extension() == ".png";
    EXPECT_EQ(pngs, 50);
    EXPECT_TRUE(fs::exists(frames + "/frame-00001.png"));
    EXPECT_TRUE(fs::exists(frames + "/frame-00050.png"));
    EXPECT_EQ(read_text(frames + "/frame-00001.png").substr(1, 3), "PNG");

    // 1010 ms of 16-bit mono at 48 kHz after a 44-byte header.
    std::string w = read_text(wav);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(w.size(), 44u + 2u * 48u * 1010u);

    EXPECT_EQ(read_text(sheet).substr(1, 3), "PNG");
    EXPECT_NE(r.err.find("--sheet-at 5000 is after the end of the run"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("50 PNG files"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 frames"), std::string::npos) << r.out;
}

TEST_F(Tiny, UnwritableOutputsFailTheRun)
{
    Result r = kvhost({"run", "--headless", "--trace", scratch_dir() + "/no/such/dir/t.jsonl", module});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/no/such/dir/t.jsonl"), std::string::npos) << r.err;

    r = kvhost({"run", "--headless", "--wav", scratch_dir() + "/no/such/dir/a.wav", module});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a.wav"), std::string::npos) << r.err;

    r = kvhost({"run", "--headless", "--card", scratch_dir() + "/no_card_here", module});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no_card_here"), std::string::npos) << r.err;

    r = kvhost({"run", "--headless", "--wav", "/proc/x", module});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--wav: '/proc/x' cannot be written"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "the run must not start: " << r.out;
}

// Outputs are checked before the run, written under temporary names and
// moved into place only when the run succeeds: a failed run leaves what a
// user had, and an output is never one of the inputs.
TEST_F(Tiny, FailedRunsLeaveEarlierOutputsAsTheyWere)
{
    std::string keep = scratch_dir() + "/tiny_keep.jsonl", wav = scratch_dir() + "/tiny_keep.wav",
                sheet = scratch_dir() + "/tiny_keep.png";
    const std::string before = "earlier run\n";
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--trace", keep, scratch_dir() + "/missing.so"}, "missing.so"},
        {{"--trace", keep, "--wav", wav, fixtures + "/no_entry.so"}, "registered no menu entry"},
        {{"--trace", keep, "--wav", "/proc/x", module}, "--wav: '/proc/x'"},
        {{"--trace", keep, "--contact-sheet", scratch_dir() + "/none/x.png", "--sheet-at", "1", module},
         "--contact-sheet"},
        {{"--trace", keep, "--wav", keep, module}, "given for two outputs"},
        // A clock that jumps by weeks fails the WAV at once instead of filling the disk.
        {{"--trace", keep, "--wav", wav, "--work-ms", "2000000000", "--max-virtual-ms", "2147483647", module},
         "are too many for a WAV file"},
        {{"--trace", module, module}, "is the module '" + module + "', which it would overwrite"},
        {{"--trace", keep, "--frames", wav, module}, "--frames: '" + wav + "' is a file, not a folder"},
    };
    std::string mod_before = read_text(module);
    for (const auto &c : cases) {
        std::ofstream(keep) << before;
        std::ofstream(wav) << before;
        std::vector<std::string> args = {"run", "--headless", "--card", card};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = kvhost(args);
        EXPECT_EQ(r.status, 1) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "stderr: " << r.err;
        EXPECT_EQ(read_text(keep), before) << c.says;
        EXPECT_EQ(read_text(wav), before) << c.says;
        EXPECT_EQ(read_text(module), mod_before) << c.says;
    }
    // Nothing of the failed runs is left beside the outputs.
    for (const auto &e : fs::directory_iterator(scratch_dir())) {
        std::string name = e.path().filename().string();
        if (name.rfind("tiny_keep", 0) == 0) {
            EXPECT_EQ(name.find("tmp-"), std::string::npos) << e.path();
        }
    }
}

// A frames folder is replaced as a whole: it never holds frames of two
// runs. The earlier run's folder, with more frames than this one, goes.
TEST_F(Tiny, FramesFolderHoldsOnlyTheLastRun)
{
    std::string frames = scratch_dir() + "/tiny_replaced_frames";
    fs::remove_all(frames);
    Result r;
    std::vector<std::string> earlier = run({"--frames", frames, "--shutdown-at", "200"}, &r);
    std::vector<std::string> l = run({"--frames", frames, "--shutdown-at", "45"}, &r);
    std::set<std::string> names, want = {".kvhost-output"};
    for (const auto &e : fs::directory_iterator(frames))
        names.insert(e.path().filename().string());
    for (size_t n = 1; n <= only(l, "present").size(); n++) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%05zu.png", n);
        want.insert(name);
    }
    EXPECT_GT(only(earlier, "present").size(), only(l, "present").size());
    EXPECT_GE(want.size(), 3u);
    EXPECT_EQ(names, want);
    EXPECT_TRUE(fs::is_regular_file(frames + "/frame-00002.png"));
}

struct ClockWarningCase {
    std::vector<std::string> args;
    bool warned;
};

// From 2^30 ms away from 0 a module's float pacing may never sleep, and with
// no work time such a run would never end: the host refuses it up front and
// names the fix. Each run that starts ends at once through --shutdown-at.
TEST_F(Tiny, FarClockStartWithoutWorkTimeIsRefused)
{
    const ClockWarningCase cases[] = {
        {{"--clock-start", "1073741824"}, true},
        {{"--clock-start", "-1073741824"}, true},
        {{"--clock-start", "2147483647"}, true},
        {{"--clock-start", "-2147483648"}, true},
        {{"--clock-start", "1073741823"}, false},
        {{"--clock-start", "-1073741823"}, false},
        {{"--clock-start", "1073741824", "--work-ms", "1"}, false},
        {{}, false},
    };
    for (const ClockWarningCase &c : cases) {
        std::string start = c.args.empty() ? "0" : c.args[1];
        SCOPED_TRACE("--clock-start " + start + (c.args.size() > 2 ? " --work-ms 1" : ""));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--shutdown-at", start});
        Result r;
        fs::remove(trace);
        std::vector<std::string> l = run(args, &r, c.warned ? 2 : 0);
        bool refused = r.err.find("--clock-start " + start) != std::string::npos &&
                       r.err.find("the run would never end; add --work-ms 1 or more") != std::string::npos;
        EXPECT_EQ(refused, c.warned) << "stderr: " << r.err;
        EXPECT_EQ(only(l, "shutdown").size(), c.warned ? 0u : 1u);
    }
}

// ---- the demo ------------------------------------------------------------------

// The bundled card when it is built; kvhost's own default otherwise.
std::vector<std::string> demo_args(const std::string &trace)
{
    std::vector<std::string> a = {"run", "--headless", "--trace", trace};
    if (fs::is_directory(CARD_DIR)) {
        a.push_back("--card");
        a.push_back(CARD_DIR);
    }
    a.push_back(DEMO_SO_PATH);
    return a;
}

TEST(RunDemo, HeadlessRunFollowsTheTimelineAndRepeatsBitForBit)
{
    std::string t1 = scratch_dir() + "/demo1.jsonl", t2 = scratch_dir() + "/demo2.jsonl";
    Result r = kvhost(demo_args(t1));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(kvhost(demo_args(t2)).status, 0);
    EXPECT_TRUE(read_text(t1) == read_text(t2)) << "two runs with the same options differ";

    std::vector<std::string> l = trace_lines(t1);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(only(l, "menu_add").at(0), R"({"ev":"menu_add","t":0,"menu":"Debug","count":1})");
    EXPECT_EQ(only(l, "select").at(0), R"({"ev":"select","t":0,"menu":"Debug","entry":"Kovrak VLM18 demo"})");
    // One second of settling before anything is drawn.
    EXPECT_EQ(only(l, "sleep").at(0), R"({"ev":"sleep","t":0,"ms":1000})");

    std::vector<std::string> p = only(l, "present");
    ASSERT_GT(p.size(), 100u);
    EXPECT_EQ(num(p.front(), "n"), 1);
    EXPECT_GE(num(p.front(), "t"), 1000);
    EXPECT_GE(p.size(), 3200u);
    EXPECT_LE(p.size(), 3400u);
    long long prev_t = 0;
    for (size_t i = 0; i < p.size(); i++) {
        ASSERT_EQ(num(p[i], "n"), (long long)i + 1);
        ASSERT_GE(num(p[i], "t"), prev_t);
        prev_t = num(p[i], "t");
    }
    // 1 s of settling and 110 s of timeline; the last pass ends within a frame.
    long long end = num(only(l, "return").at(0), "t");
    EXPECT_GE(end, 111000);
    EXPECT_LE(end, 111000 + 66);
    EXPECT_LE(num(l.back(), "t"), end);

    EXPECT_GT(only(l, "beep").size(), 32u);
    // Every picture read is freed once, by its path.
    std::vector<std::string> reads = only(l, "read"), frees = only(l, "free");
    for (const std::string &rd : reads) {
        if (num(rd, "size") < 0)
            continue;
        int n = 0;
        for (const std::string &f : frees)
            n += raw(f, "path") == raw(rd, "path");
        EXPECT_EQ(n, 1) << rd;
    }
    EXPECT_NE(r.out.find("virtual time   " + std::to_string(end) + " ms"), std::string::npos) << r.out;
}

// The host knows nothing of scenes, but each scene leaves its mark on the
// trace: the title text, the silo scene's frames without a clear, the three
// releases of the flame set-up pass, and the closing scenes' presents right
// after their sleep. With no work time every pass lasts 33 ms, so each mark
// falls one pass after the first multiple of 33 ms that meets its limit.
TEST(RunDemo, TraceShowsEverySceneChangeAtItsLimit)
{
    std::string t = scratch_dir() + "/demo_scenes.jsonl";
    ASSERT_EQ(kvhost(demo_args(t)).status, 0);
    std::vector<std::string> l = trace_lines(t);

    const long long start = TIMELINE_START_MS;
    // The first multiple of 33 ms whose elapsed meets the scene's limit.
    auto first_pass_meeting = [](int state) {
        const SceneLimit &l = timeline_scene(state);
        long long e = l.limit / 33 * 33;
        while (e < l.limit || (!l.at_equality && e == l.limit))
            e += 33;
        return e;
    };

    // Split the trace into passes at each present, noting how each was made.
    struct Shown {
        long long t;
        bool cleared;       // a clear since the previous present
        bool after_sleep;   // the present follows a sleep directly
    };
    std::vector<Shown> shown;
    bool cleared = false;
    std::string previous;
    for (const std::string &line : l) {
        std::string kind = ev(line);
        if (kind == "clear")
            cleared = true;
        if (kind == "present") {
            shown.push_back({num(line, "t"), cleared, ev(previous) == "sleep"});
            cleared = false;
        }
        previous = line;
    }
    ASSERT_FALSE(shown.empty());

    std::vector<std::string> text = only(l, "text");
    ASSERT_FALSE(text.empty());
    EXPECT_LT(num(text.back(), "t") - start, 15000);
    EXPECT_GE(num(text.back(), "t") - start, 15000 - 33);

    std::vector<long long> unclear, late;
    for (const Shown &s : shown) {
        if (!s.cleared)
            unclear.push_back(s.t - start);
        if (s.after_sleep)
            late.push_back(s.t - start);
    }
    ASSERT_FALSE(unclear.empty());
    EXPECT_EQ(unclear.front(), first_pass_meeting(DEMO_INTRO) + 33);
    EXPECT_EQ(unclear.back(), first_pass_meeting(DEMO_SILO));

    std::vector<std::string> frees = only(l, "free");
    ASSERT_EQ(frees.size(), 5u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(num(frees[i], "t") - start, first_pass_meeting(DEMO_STARFIELD) + 33) << frees[i];

    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late.front(), first_pass_meeting(DEMO_FLAMES) + 33 + 33);
    EXPECT_EQ(late.back(), first_pass_meeting(DEMO_END) + 33);
    long long end = num(only(l, "return").at(0), "t");
    EXPECT_EQ(end - start, first_pass_meeting(DEMO_END) + 33);

    // The first four scenes (to 65 s) hand each pass's 33 ms in twice, but
    // for the very first pass; after that one note per 250 ms of clock.
    long long doubled = first_pass_meeting(DEMO_LOGO) / 33 + 1;
    EXPECT_EQ((long long)only(l, "beep").size(), ((end - start) + 33 * (doubled - 1)) / 250);
}

TEST(RunDemo, HalfShutterEndsTheDemoWithinAFrame)
{
    std::string t = scratch_dir() + "/demo_half.jsonl";
    std::vector<std::string> a = demo_args(t);
    a.insert(a.begin() + 1, {"--halfshutter-at", "5000"});
    Result r = kvhost(a);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = trace_lines(t);
    long long end = num(only(l, "return").at(0), "t");
    EXPECT_GE(end, 5000);
    EXPECT_LE(end, 5000 + 66);
    EXPECT_LT(num(only(l, "present").back(), "t"), 5000 + 33);
}

// A card with a picture missing and one cut short: the demo still plays its
// 111 s, draws neither picture, and releases each buffer it was given once.
TEST(RunDemo, MissingAndShortPicturesAreSkipped)
{
    ASSERT_TRUE(fs::is_directory(CARD_DIR)) << "the bundled card is not built";
    std::string card = scratch_dir() + "/damaged_card";
    fs::remove_all(card);
    fs::create_directories(card);
    fs::copy(CARD_DIR, card, fs::copy_options::recursive);
    fs::remove(card + "/KV/silo.raw");
    fs::resize_file(card + "/KV/TheEnd.raw", 100);

    std::string t = scratch_dir() + "/demo_damaged.jsonl";
    std::vector<std::string> a = demo_args(t);
    a.insert(a.end() - 1, {"--card", card});
    Result r = kvhost(a);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = trace_lines(t);
    long long end = num(only(l, "return").at(0), "t");
    EXPECT_GE(end, 111000);
    EXPECT_LE(end, 111000 + 66);

    std::vector<std::string> reads = only(l, "read"), frees = only(l, "free");
    ASSERT_EQ(reads.size(), 5u);
    for (const std::string &rd : reads) {
        int n = 0;
        for (const std::string &f : frees)
            n += raw(f, "path") == raw(rd, "path");
        EXPECT_EQ(n, num(rd, "size") < 0 ? 0 : 1) << rd;
    }
    EXPECT_EQ(frees.size(), 4u);
    EXPECT_NE(r.out.find("0 left unfreed"), std::string::npos) << r.out;
    // The blank scenes are not the only hint.
    EXPECT_NE(r.err.find("has no KV/silo.raw"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("card file KV/TheEnd.raw is 100 bytes; the bundled card's is " +
                         std::to_string(fs::file_size(std::string(CARD_DIR) + "/KV/TheEnd.raw"))),
              std::string::npos)
        << r.err;

    // A card folder one level too deep holds none of them: say where to point.
    a = demo_args(t);
    a.insert(a.end() - 1, {"--card", card + "/KV", "--shutdown-at", "2000"});
    r = kvhost(a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("holds none of the files the module asked for"), std::string::npos) << r.err;
}

// A second selection in one load starts from the module's own start-up: the
// whole run repeats event for event. Only frames from the logo's smoke on
// may differ: the fire grid's last column is never cleared, so it carries
// the first run's last flames (by design, and visible at bitmap column 838).
TEST(RunDemo, RepeatedSelectionStartsAfresh)
{
    std::string t = scratch_dir() + "/demo_repeat.jsonl";
    std::vector<std::string> a = demo_args(t);
    a.insert(a.end() - 1, {"--repeat", "2", "--work-ms", "10"});
    Result r = kvhost(a);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = trace_lines(t);
    std::vector<size_t> selects;
    for (size_t i = 0; i < l.size(); i++)
        if (ev(l[i]) == "select")
            selects.push_back(i);
    ASSERT_EQ(selects.size(), 2u);
    std::vector<std::string> first(l.begin() + (long)selects[0], l.begin() + (long)selects[1]);
    std::vector<std::string> second;
    for (size_t i = selects[1]; i < l.size(); i++)
        if (ev(l[i]) != "deinit")
            second.push_back(l[i]);
    ASSERT_EQ(first.size(), second.size());
    const long long smoke_from = 1000 + 45000;
    int differ = 0;
    for (size_t i = 0; i < first.size(); i++) {
        if (first[i] == second[i])
            continue;
        differ++;
        EXPECT_EQ(ev(first[i]), "present") << "event " << i << ": " << first[i] << " / " << second[i];
        EXPECT_GE(num(first[i], "t"), smoke_from) << first[i] << " / " << second[i];
    }
    EXPECT_GT(differ, 0) << "the fire grid's last column should carry over";
}

// A module still running past --max-virtual-ms is asked to shut down there;
// the run then fails with a message and writes no output.
TEST(RunDemo, VirtualTimeGuardStopsALongRun)
{
    std::string t = scratch_dir() + "/demo_guard.jsonl";
    fs::remove(t);
    std::vector<std::string> a = demo_args(t);
    a.insert(a.end() - 1, {"--max-virtual-ms", "5000"});
    Result r = kvhost(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("still running 5000 ms after its selection (--max-virtual-ms)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stopped at --max-virtual-ms 5000"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(t));
}

TEST(RunDemo, DefaultModuleIsDemoNextToKvhost)
{
    Result r = kvhost({"run", "--headless", "--shutdown-at", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fs::path(KVHOST_PATH).parent_path().string() + "/demo.so"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("presents       0"), std::string::npos) << r.out;
}

}   // namespace
