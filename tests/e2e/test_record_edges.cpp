// test_record_edges.cpp - a recording whose film frames land exactly on
// present times: frame k is what is on screen k/30 s after --from, so a
// frame at the very millisecond of a present shows that present, not the
// one before; at --record-scale 2, as a GIF, each pixel 2 x 2 exactly;
// and the GIF's delays keep the film's clock (30 frames, one second).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge_helpers.h"
#include "test_files.h"

using namespace edge_test;

namespace {

using test_files::shell_quote;

TEST(RecordEdges, FramesOnPresentTimesShowThatPresent)
{
    if (!test_files::have_tool("ffmpeg") || !test_files::have_tool("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed (Debian package ffmpeg); they read the GIF back";
    const std::string dir = test_files::scratch_dir();
    Reference ref = headless(dir + "/headless", {"--shutdown-at", "6000"});
    // A present at `from` and another 3.3 s later, where film frame 99 falls
    // (the demo presents every 33 ms: 100 presents are 99 film frames).
    int64_t from = -1;
    for (int64_t t : ref.present_t)
        if (t >= 1500 && present_at(ref, t + 3300) != present_at(ref, t + 3299)) {
            from = t;
            break;
        }
    ASSERT_GE(from, 0) << "no two presents 3.3 s apart";
    ASSERT_NE(present_at(ref, from), present_at(ref, from - 1));

    std::string gif = dir + "/edges.gif";
    Outcome r = kvhost({"run", "--record", gif, "--record-scale", "2", "--from", std::to_string(from), "--to",
                        std::to_string(from + 3400)});
    ASSERT_EQ(r.status, 0) << r.err;

    // Every film frame shows another present here, so none is merged into
    // the one before: stored frame k is film frame k.
    test_files::Command d = test_files::run("ffprobe -v error -select_streams v -show_entries packet=duration -of "
                                            "csv=p=0 " +
                                            shell_quote(gif));
    ASSERT_EQ(d.status, 0) << d.output;
    std::vector<int> cs;
    for (size_t at = 0; at < d.output.size();) {
        size_t nl = d.output.find('\n', at);
        cs.push_back(std::stoi(d.output.substr(at, nl - at)));
        at = nl == std::string::npos ? d.output.size() : nl + 1;
    }
    ASSERT_GE(cs.size(), 100u);
    for (size_t k = 0; k + 30 <= cs.size(); k += 30) {
        int second = 0;
        for (size_t i = k; i < k + 30; i++) {
            EXPECT_TRUE(cs[i] == 3 || cs[i] == 4) << "frame " << i << ": " << cs[i] << " cs";
            second += cs[i];
        }
        EXPECT_EQ(second, 100) << "film frames " << k << " to " << k + 29;
    }

    std::string raw = dir + "/edges.rgb";
    test_files::Command c = test_files::run("ffmpeg -v error -y -i " + shell_quote(gif) +
                                            " -vf \"select='eq(n\\,0)+eq(n\\,99)'\" -vsync passthrough -f rawvideo "
                                            "-pix_fmt rgb24 " +
                                            shell_quote(raw));
    ASSERT_EQ(c.status, 0) << c.output;
    std::vector<uint8_t> all = test_files::read_bytes(raw);
    const size_t frame = 1440 * 960 * 3;
    ASSERT_EQ(all.size(), 2 * frame);
    const struct {
        int film_frame;
        int64_t t;
    } edges[] = {{0, from}, {99, from + 3300}};
    for (int i = 0; i < 2; i++) {
        Rgb got;
        got.w = 1440;
        got.h = 960;
        got.px.assign(all.begin() + long(i * frame), all.begin() + long((i + 1) * frame));
        int n = present_at(ref, edges[i].t);
        EXPECT_EQ(difference(got, enlarge(read_png(frame_png(ref, n)), 2), 0).first, 0.0)
            << "film frame " << edges[i].film_frame << " at " << edges[i].t << " ms is not present " << n;
    }
}

}   // namespace

// --to counts from the selection, not from the host's start: a module
// whose init takes 500 ms is filmed for the 100 ms after its selection.
TEST(RecordEdges, ToCountsFromTheSelection)
{
    const std::string dir = test_files::scratch_dir();
    Outcome r = kvhost({"run", "--record", dir + "/slow.gif", "--to", "100", "--trace", dir + "/slow.jsonl",
                        std::string(FIXTURE_DIR) + "/slow_init.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {R"({"ev":"select","t":500,"menu":"Slow","entry":"Run"})",
                                     R"({"ev":"shutdown","t":600})", R"({"ev":"return","t":600})"};
    std::vector<std::string> got;
    for (const std::string &l : lines(dir + "/slow.jsonl"))
        if (is(l, "select") || is(l, "shutdown") || is(l, "return"))
            got.push_back(l);
    EXPECT_EQ(got, want);
    EXPECT_NE(r.out.find("(3 frames at 30 fps"), std::string::npos) << r.out;
}
