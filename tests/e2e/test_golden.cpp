// test_golden.cpp - the demo against its reference traces: every present's
// frame CRC and every note of a headless run with the bundled card, in
// order, once with no work time (passes of 33 ms that never meet a scene
// limit exactly) and once with 40 ms of work a frame (every frame overruns,
// passes start on multiples of 40 ms and meet the limits at equality). A
// change meant to alter what the demo draws or plays records new references
// with scripts/update-golden.sh; anything else that moves a pixel or a note
// fails here, at the first event that differs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> presents_and_notes(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"ev\":\"present\"") != std::string::npos || line.find("\"ev\":\"beep\"") != std::string::npos)
            out.push_back(line);
    return out;
}

// The bundled card's pictures that are not what the build made from
// assets/ (its staging copies), or "" when all five are.
std::string card_differences()
{
    std::string out;
    for (const auto &e : fs::directory_iterator(std::string(CARD_STAGING_DIR) + "/KV")) {
        std::string name = e.path().filename().string();
        std::string card = std::string(CARD_DIR) + "/KV/" + name;
        if (!fs::is_regular_file(card))
            out += "\n  " + card + " is missing";
        else if (test_files::read_bytes(card) != test_files::read_bytes(e.path().string()))
            out += "\n  " + card + " differs from " + e.path().string();
    }
    if (!out.empty())
        out = "\nthe bundled card is not what the build made from assets/ (make build restores it):" + out;
    return out;
}

struct Reference {
    const char *name;      // tests/golden/NAME.jsonl; scripts/update-golden.sh has the same table
    const char *options;   // run options beside the trace and the card
};

void PrintTo(const Reference &r, std::ostream *os) { *os << r.name; }

class Golden : public ::testing::TestWithParam<Reference> {};

TEST_P(Golden, DemoDrawsAndPlaysItsReference)
{
    const Reference &ref = GetParam();
    std::string trace = test_files::scratch_dir() + "/golden.jsonl";
    test_files::KvhostRun r = test_files::kvhost(test_files::concat(
        {{"run", "--headless"}, test_files::words(ref.options), {"--trace", trace, "--card", CARD_DIR, DEMO_SO_PATH}}));
    ASSERT_EQ(r.status, 0) << r.output;

    std::string golden = std::string(SOURCE_DIR) + "/tests/golden/" + ref.name + ".jsonl";
    std::vector<std::string> want = presents_and_notes(test_files::read_text(golden));
    std::vector<std::string> got = presents_and_notes(test_files::read_text(trace));
    ASSERT_FALSE(want.empty()) << "no reference trace in " << golden;
    for (size_t i = 0; i < want.size() && i < got.size(); i++)
        ASSERT_EQ(got[i], want[i]) << "first difference at event " << i + 1 << " of the reference (presents and notes)"
                                   << card_differences();
    EXPECT_EQ(got.size(), want.size()) << "the run made a different number of presents and notes" << card_differences();
}

const Reference references[] = {
    {"demo", ""},
    {"demo-work40", "--work-ms 40"},
};

INSTANTIATE_TEST_SUITE_P(References, Golden, ::testing::ValuesIn(references),
                         [](const ::testing::TestParamInfo<Reference> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// A card picture replaced by hand fails here by name, whatever the traces say.
TEST(GoldenCard, TheBundledCardIsWhatTheBuildMade)
{
    std::string differences = card_differences();
    EXPECT_TRUE(differences.empty()) << differences;
    int staged = 0;
    for (const auto &e : fs::directory_iterator(std::string(CARD_STAGING_DIR) + "/KV"))
        staged += e.path().extension() == ".raw";
    EXPECT_EQ(staged, 5) << "the build staged " << staged << " pictures in " << CARD_STAGING_DIR;
}

}   // namespace
