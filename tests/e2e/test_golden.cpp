// test_golden.cpp - the demo against its reference trace: every present's
// frame CRC and every note of a default headless run, in order. A change
// meant to alter what the demo draws or plays records a new reference with
// scripts/update-golden.sh; anything else that moves a pixel or a note
// fails here, at the first event that differs.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

std::vector<std::string> presents_and_notes(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"ev\":\"present\"") != std::string::npos ||
            line.find("\"ev\":\"beep\"") != std::string::npos)
            out.push_back(line);
    return out;
}

TEST(Golden, DemoDrawsAndPlaysItsReference)
{
    using test_files::shell_quote;
    std::filesystem::create_directories(TEST_TMP_DIR);
    std::string trace = std::string(TEST_TMP_DIR) + "/golden.jsonl";
    test_files::Command r = test_files::run(
        shell_quote(KVHOST_PATH) + " run --headless --trace " + shell_quote(trace) +
        " --card " + shell_quote(CARD_DIR) + " " + shell_quote(DEMO_SO_PATH));
    ASSERT_EQ(r.status, 0) << r.output;

    std::vector<std::string> want =
        presents_and_notes(test_files::read_text(std::string(SOURCE_DIR) + "/tests/golden/demo.jsonl"));
    std::vector<std::string> got = presents_and_notes(test_files::read_text(trace));
    ASSERT_FALSE(want.empty()) << "no reference trace in tests/golden/demo.jsonl";
    for (size_t i = 0; i < want.size() && i < got.size(); i++)
        ASSERT_EQ(got[i], want[i]) << "first difference at event " << i + 1
                                   << " of the reference (presents and notes)";
    EXPECT_EQ(got.size(), want.size()) << "the run made a different number of presents and notes";
}

}  // namespace
