// test_web.cpp - the web build (make web) against the desktop host. Under
// node, on the virtual clock, it writes kvhost's trace byte for byte; in
// headless Chromium the page paused at a time shows the headless frame of
// that time pixel for pixel, and Escape ends the run exactly as
// --shutdown-at does; scripts/serve-web.py sends each file gzipped to a
// browser that takes gzip, and the file itself to one that does not. Skipped, saying why, where emscripten or Chromium is
// not installed; where they are, ctest builds the web folder first.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontends/run.h"
#include "kelvane.h"
#include "loaders/native.h"
#include "media/image.h"
#include "test_files.h"

// The module, linked into this test as the web build links it.
extern "C" struct module_info __module_info_demo;

namespace {

namespace fs = std::filesystem;
using test_files::read_text;
using test_files::shell_quote;

const std::string web_dir = WEB_DIR;
using test_files::scratch_dir;

// Why the web build cannot be tested here, or "" when it can.
std::string web_missing()
{
    if (!test_files::have_tool("emcc"))
        return "emscripten is not installed (scripts/deps.sh web installs it); the web build is not tested";
    if (!test_files::have_tool("node"))
        return "node is not installed; the web build is not tested";
    return "";
}

std::string chromium()
{
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(p))
            return p;
    return "";
}

#define REQUIRE_WEB_BUILD()                                                           \
    do {                                                                              \
        std::string why = web_missing();                                              \
        if (!why.empty())                                                             \
            GTEST_SKIP() << why;                                                      \
        ASSERT_TRUE(fs::exists(web_dir + "/kvweb.wasm"))                              \
            << web_dir << " has no kvweb.wasm: run make web (ctest builds it first)"; \
    } while (0)

std::string args_text(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += " " + shell_quote(a);
    return s;
}

// kvhost's own headless trace of the demo with `args`.
void native_trace(const std::vector<std::string> &args, const std::string &trace)
{
    test_files::KvhostRun r = test_files::kvhost(
        test_files::concat({{"run", "--headless", "--trace", trace, "--card", CARD_DIR}, args, {DEMO_SO_PATH}}));
    ASSERT_EQ(r.status, 0) << r.output;
}

// Byte for byte; otherwise the first line that differs.
void expect_same_trace(const std::string &web_path, const std::string &native_path)
{
    std::string web = read_text(web_path), native = read_text(native_path);
    ASSERT_NE(native.find("\"ev\":\"present\""), std::string::npos) << native_path << " has no frames";
    if (web == native)
        return;
    std::istringstream a(web), b(native);
    std::string la, lb;
    for (int line = 1;; line++) {
        bool more_a = (bool)std::getline(a, la), more_b = (bool)std::getline(b, lb);
        if (!more_a && !more_b) {
            ADD_FAILURE() << web_path << " and " << native_path << " differ only in their line ends";
            return;
        }
        if (!more_a || !more_b || la != lb) {
            ADD_FAILURE() << "the web trace differs from the native one first at line " << line
                          << "\n  web:    " << (more_a ? la : "(ended)") << "\n  native: " << (more_b ? lb : "(ended)");
            return;
        }
    }
}

// ---- under node, on the virtual clock -------------------------------------

struct NodeCase {
    const char *name;
    std::vector<std::string> args;
};

// Cases print as their names in test listings.
void PrintTo(const NodeCase &c, std::ostream *os) { *os << c.name; }

class WebNode : public testing::TestWithParam<NodeCase> {};

TEST_P(WebNode, TraceIsTheNativeOneByteForByte)
{
    REQUIRE_WEB_BUILD();
    const NodeCase &c = GetParam();
    std::string web = scratch_dir() + "/node.jsonl", native = scratch_dir() + "/native.jsonl";
    fs::remove(web);
    test_files::Command r =
        test_files::run("node " + shell_quote(NODE_RUNNER) + " --web " + shell_quote(web_dir) + " --card " +
                        shell_quote(CARD_DIR) + " --trace " + shell_quote(web) + args_text(c.args));
    ASSERT_EQ(r.status, 0) << r.output;
    native_trace(c.args, native);
    expect_same_trace(web, native);
}

INSTANTIATE_TEST_SUITE_P(Runs, WebNode,
                         testing::Values(NodeCase{"Default", {}},
                                         NodeCase{"HalfShutterAt20s", {"--halfshutter-at", "20000"}}),
                         [](const testing::TestParamInfo<NodeCase> &i) { return std::string(i.param.name); });

// The program's own parser is the option table's: what the page used to
// pass over or take as it stood is refused, with the command line's words,
// before the module starts; --from past the run's end is the same failure
// as on the command line.
TEST(WebNodeOptions, RefusesWhatTheCommandLineRefuses)
{
    REQUIRE_WEB_BUILD();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {{"--bogus", "1"}, 2, "kvhost web: unknown option '--bogus'"},
        {{"--from", "-1"},
         2,
         "kvhost web: --from: not a time: ms (41500) or MM:SS(.mmm) (00:41.5), up to 35791:23.647"},
        {{"--scale", "1000"}, 2, "kvhost web: --scale: not a whole number from 1 to 16"},
        {{"--frames", "dir"}, 2, "kvhost web: unknown option '--frames'"},
        {{"--clock-start", "1073741824"}, 2, "is 2^30 ms or more from 0"},
        {{"--from", "200000"}, 1, "kvhost web: --from 200000 is past the run's end"},
    };
    for (const Case &c : cases) {
        test_files::Command r = test_files::run("node " + shell_quote(NODE_RUNNER) + " --web " + shell_quote(web_dir) +
                                                " --card " + shell_quote(CARD_DIR) + args_text(c.args));
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[0] << ": " << r.output;
    }
}

// ---- the folder ------------------------------------------------------------

// The bytes a gzip stream holds.
std::string gunzip(const std::string &gz)
{
    z_stream z;
    std::memset(&z, 0, sizeof z);
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = (Bytef *)gz.data();
    z.avail_in = (uInt)gz.size();
    std::string out;
    unsigned char buf[1 << 16];
    int rc;
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append((const char *)buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip stream";
    inflateEnd(&z);
    return out;
}

// Everything the page loads is in the folder, the pictures are the card's
// own, each file has its gzipped copy beside it (what a server sends to a
// browser that takes gzip), and the whole page goes over the wire in 150 KB.
TEST(WebFolder, HoldsWhatThePageLoadsWithinItsSize)
{
    REQUIRE_WEB_BUILD();
    std::string html = read_text(web_dir + "/index.html");
    for (const char *script : {"kvweb.js", "page.js"}) {
        EXPECT_NE(html.find(std::string("<script src=\"") + script + "\">"), std::string::npos) << script;
        EXPECT_TRUE(fs::exists(web_dir + "/" + script)) << script;
    }
    std::istringstream list(read_text(web_dir + "/card.txt"));
    int pictures = 0;
    for (std::string name; std::getline(list, name); pictures++)
        EXPECT_EQ(read_text(web_dir + "/" + name), read_text(std::string(CARD_DIR) + "/" + name)) << name;
    EXPECT_EQ(pictures, 5) << "card.txt should list the five pictures";

    size_t gz = 0, files = 0;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(web_dir)) {
        std::string path = e.path().string();
        if (!e.is_regular_file() || e.path().extension() == ".gz")
            continue;
        files++;
        ASSERT_TRUE(fs::exists(path + ".gz")) << path << " has no gzipped copy";
        std::string packed = read_text(path + ".gz");
        EXPECT_EQ(gunzip(packed), read_text(path)) << path << ".gz is not the file";
        gz += packed.size();
    }
    EXPECT_GE(files, 10u) << "the page, its scripts, the list and five pictures";
    EXPECT_LE(gz, 150u * 1024) << "the page with its pictures is " << gz << " bytes gzipped";
}

// ---- served compressed -------------------------------------------------------

struct Reply {
    std::string head, body;   // the status line and headers; what follows
};

// One HTTP/1.0 request to 127.0.0.1:port; the server closes at the end.
Reply http_get(int port, const std::string &path, const std::string &headers)
{
    Reply r;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
        if (fd >= 0)
            close(fd);
        return r;
    }
    std::string req = "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n";
    EXPECT_EQ(write(fd, req.data(), req.size()), ssize_t(req.size()));
    std::string all;
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, size_t(n));
    close(fd);
    size_t end = all.find("\r\n\r\n");
    r.head = all.substr(0, end);
    r.body = end == std::string::npos ? "" : all.substr(end + 4);
    return r;
}

bool has_header(const Reply &r, const std::string &line)
{
    return r.head.find("\r\n" + line + "\r\n") != std::string::npos ||
           (r.head.size() >= line.size() + 2 && r.head.compare(r.head.size() - line.size(), line.size(), line) == 0);
}

TEST(WebServer, SendsTheGzippedCopyOnlyToWhoTakesGzip)
{
    REQUIRE_WEB_BUILD();
    if (!test_files::have_tool("python3"))
        GTEST_SKIP() << "python3 is not installed; scripts/serve-web.py is not tested";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execlp("python3", "python3", SERVE_WEB, "--port", "0", "--directory", web_dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    size_t colon = line.rfind(':');
    int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    ASSERT_GT(port, 0) << "the server said: " << line;

    const std::string wasm = read_text(web_dir + "/kvweb.wasm");
    Reply packed = http_get(port, "/kvweb.wasm", "Accept-Encoding: gzip, deflate, br\r\n");
    EXPECT_EQ(packed.head.substr(0, 12), "HTTP/1.0 200") << packed.head;
    EXPECT_TRUE(has_header(packed, "Content-Encoding: gzip")) << packed.head;
    EXPECT_TRUE(has_header(packed, "Content-Type: application/wasm")) << packed.head;
    EXPECT_LT(packed.body.size(), wasm.size() / 2);
    EXPECT_EQ(gunzip(packed.body), wasm);

    Reply plain = http_get(port, "/kvweb.wasm", "");
    EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos) << plain.head;
    EXPECT_EQ(plain.body, wasm);

    // The folder's own page for "/", gzipped too.
    Reply page = http_get(port, "/", "Accept-Encoding: gzip\r\n");
    EXPECT_TRUE(has_header(page, "Content-Encoding: gzip")) << page.head;
    EXPECT_EQ(gunzip(page.body), read_text(web_dir + "/index.html"));

    // Nothing outside the folder, by .. or through a .gz of its own name.
    for (const char *outside : {"/../demo.so", "/../../README.md", "/%2e%2e/demo.so"}) {
        Reply r = http_get(port, outside, "Accept-Encoding: gzip\r\n");
        EXPECT_EQ(r.head.substr(0, 12), "HTTP/1.0 404") << outside << ": " << r.head;
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
}

// ---- in headless Chromium ---------------------------------------------------

// The frame on screen at clock `at` in a headless run, or `steps` presents
// later: the host core and the module as kvhost runs them, the module
// linked in as the web build links it, the frame taken as the headless
// contact sheet takes it.
struct Capture {
    int64_t at;
    int steps;
    RgbImage frame;
    int presents = -1;   // the present on screen, once taken
    int want = -1;       // the present to take, once `at` is reached
};

void capture_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Capture *c = (Capture *)user;
    if (c->want < 0 && c->at >= (int64_t)from && c->at < (int64_t)to) {
        c->want = h->presents + c->steps;
        if (c->steps == 0) {
            c->frame = image_from_window(h->displayed);
            c->presents = h->presents;
        }
    }
}

void capture_present(void *user, Host *h, int n)
{
    Capture *c = (Capture *)user;
    if (c->presents < 0 && n == c->want) {
        c->frame = image_from_window(h->displayed);
        c->presents = n;
    }
}

unsigned demo_init(void *) { return __module_info_demo.init(); }
unsigned demo_deinit(void *) { return __module_info_demo.deinit(); }

void headless_frame(Capture *c)
{
    HostModule m = native_process_module();
    m.path = "demo (linked into the test)";
    m.init = demo_init;
    m.deinit = demo_deinit;
    RunOptions o;
    o.card = CARD_DIR;
    o.shutdown_at = c->at + 1000;
    o.linked = &m;
    RunEdge edge;
    edge.user = c;
    edge.advance = capture_advance;
    edge.present = capture_present;
    ASSERT_EQ(run_session(o, &edge), 0);
    ASSERT_GE(c->presents, 0) << "the run ended before " << c->at << " ms and " << c->steps << " frames";
}

bool read_png_rgb(const std::string &path, RgbImage *img)
{
    png_image p;
    std::memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str()))
        return false;
    p.format = PNG_FORMAT_RGB;
    img->w = (int)p.width;
    img->h = (int)p.height;
    img->rgb.resize(PNG_IMAGE_SIZE(p));
    return png_image_finish_read(&p, nullptr, img->rgb.data(), 0, nullptr) != 0;
}

long long num_field(const std::string &line, const std::string &key)
{
    size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size() + 3);
}

// How the run ends: Escape asks for the shutdown; the half-shutter, held
// and then resumed with P, ends the demo as --halfshutter-at does.
enum EndKey { END_ESCAPE, END_HALF };

struct ShotCase {
    const char *name;
    int64_t at;   // clock ms the page pauses at
    int steps;    // frames stepped with '.' before the screenshot
    EndKey end;
};

void PrintTo(const ShotCase &c, std::ostream *os) { *os << c.name << " at " << c.at << " ms"; }

class WebBrowser : public testing::TestWithParam<ShotCase> {};

TEST_P(WebBrowser, PausedPageShowsTheHeadlessFrameAndAKeyEndsTheRun)
{
    REQUIRE_WEB_BUILD();
    std::string browser = chromium();
    if (browser.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh web installs it); the page is not tested";
    const ShotCase &c = GetParam();
    const int scale = 2;
    std::string out = scratch_dir() + "/browser-" + c.name;
    fs::remove_all(out);
    test_files::Command r = test_files::run(
        "node " + shell_quote(BROWSER_JS) + " --chromium " + shell_quote(browser) + " --web " + shell_quote(web_dir) +
        " --out " + shell_quote(out) + " --at " + std::to_string(c.at) + " --steps " + std::to_string(c.steps) +
        " --end " + (c.end == END_HALF ? "half" : "escape") + " --scale " + std::to_string(scale));
    ASSERT_EQ(r.status, 0) << r.output;

    // The screenshot: each frame pixel a scale x scale block of its colour.
    Capture want;
    want.at = c.at;
    want.steps = c.steps;
    headless_frame(&want);
    RgbImage shot;
    ASSERT_TRUE(read_png_rgb(out + "/screenshot.png", &shot)) << out << "/screenshot.png";
    ASSERT_EQ(shot.w, BMP_VISIBLE_WIDTH * scale);
    ASSERT_EQ(shot.h, BMP_VISIBLE_HEIGHT * scale);
    long wrong = 0;
    std::string first;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) {
            const uint8_t *s = &shot.rgb[((size_t)y * shot.w + x) * 3];
            const uint8_t *f = &want.frame.rgb[((size_t)(y / scale) * want.frame.w + x / scale) * 3];
            if (std::memcmp(s, f, 3) == 0)
                continue;
            if (!wrong++)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(s[0]) + "," +
                        std::to_string(s[1]) + "," + std::to_string(s[2]) + ", the frame's " + std::to_string(f[0]) +
                        "," + std::to_string(f[1]) + "," + std::to_string(f[2]);
        }
    EXPECT_EQ(wrong, 0) << "screenshot pixels unlike the headless frame " << c.steps << " frames after " << c.at
                        << " ms; first " << first;
    std::string run = read_text(out + "/run.json");
    EXPECT_EQ(num_field(run, "presents"), want.presents) << run;
    EXPECT_EQ(num_field(run, "rc"), 0) << run;

    // The key acts at the end of the frame's sleep it was pressed in, as the
    // command line's button time there would: the trace is the native one
    // with that option, exit sequence and all.
    std::vector<std::string> lines;
    std::istringstream in(read_text(out + "/trace.jsonl"));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_GE(lines.size(), 3u) << out << "/trace.jsonl";
    const std::string &ret = lines[lines.size() - 2];
    ASSERT_NE(ret.find("\"ev\":\"return\""), std::string::npos) << ret;
    long long end = num_field(ret, "t");
    EXPECT_GT(end, c.at);
    EXPECT_LE(end, c.at + 33 * (c.steps + 2)) << "the run ended more than two frames after the key";
    std::vector<std::string> option;
    if (c.end == END_ESCAPE) {
        size_t shut = 0;
        while (shut < lines.size() && lines[shut].find("\"ev\":\"shutdown\"") == std::string::npos)
            shut++;
        ASSERT_LT(shut, lines.size()) << "no shutdown in the page's trace";
        option = {"--shutdown-at", std::to_string(num_field(lines[shut], "t"))};
    } else {
        // The demo looks at the button once a pass and leaves at once.
        option = {"--halfshutter-at", std::to_string(end)};
    }
    std::string native = out + "/native.jsonl";
    native_trace(option, native);
    expect_same_trace(out + "/trace.jsonl", native);
}

INSTANTIATE_TEST_SUITE_P(Times, WebBrowser,
                         testing::Values(ShotCase{"TitleText", 5000, 0, END_ESCAPE},
                                         ShotCase{"SiloPictureStepped", 30000, 3, END_ESCAPE},
                                         ShotCase{"FlamesHalfShutter", 91000, 0, END_HALF}),
                         [](const testing::TestParamInfo<ShotCase> &i) { return std::string(i.param.name); });

}   // namespace
