// test_arm_edges.cpp - the ARM loader on what the demo's object never asks
// of it (tests/fixtures/arm_edges.cpp): relocation types and addends, weak
// symbols, the host variables, section alignment, and the lowest byte of
// the guard page below the stack.
#include <gtest/gtest.h>

#include <string>

#include "test_files.h"

namespace {

test_files::KvhostRun run_entry(const std::string &entry, const std::string &trace)
{
    return test_files::kvhost({"run", "--headless", "--card", CARD_DIR, "--trace", trace, "--select", "Edges/" + entry,
                               std::string(FIXTURE_DIR) + "/arm_edges.mo"});
}

// The module checks each value the loader gave it and prints 1 for each
// that is right, in the order the fixture's banner lists them.
TEST(ArmEdges, RelocationsTheDemoDoesNotUseAreApplied)
{
    std::string trace = test_files::scratch_dir() + "/relocations.jsonl";
    test_files::KvhostRun r = run_entry("Relocations", trace);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string t = test_files::read_text(trace);
    EXPECT_NE(t.find(R"("text":"relocations 1 1 1 1 1 1")"), std::string::npos)
        << "PREL31 -8, PREL31 under its top bit, ABS32 +12, weak, host variables, alignment:\n"
        << t;
}

// A store to the byte just below the stack is an overflow, one byte past
// the stack's depth.
TEST(ArmEdges, TheByteJustBelowTheStackIsAnOverflow)
{
    test_files::KvhostRun r = run_entry("GuardPage", test_files::scratch_dir() + "/guard.jsonl");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("the stack overflowed: a write to 0x00ffdfff, 8193 bytes deep in a stack of 8192 bytes"),
              std::string::npos)
        << r.output;
}

}   // namespace
