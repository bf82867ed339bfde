// test_option_bounds.cpp - `kvhost run` at the bounds of its options that
// take a range or depend on each other: the last value in is accepted,
// the first one out is refused before the run, naming the option.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "test_files.h"

namespace {

// One command line and its outcome. The refusal text is matched as a substring of the output, so
// it need only hold the part that names the option and the limit.
struct Bound {
    const char *what;
    std::string args;
    const char *refusal;   // nullptr: the run goes and succeeds
};

// Rows sit in pairs around a limit: 1073741823 is 2^30 - 1 and goes, 1073741824 is refused. The
// same 2^30 start goes once --work-ms 1 is added, so that bound depends on both options.
const Bound bounds[] = {
    {"a thousand repeats", "--headless --repeat 1000 --shutdown-at 0", nullptr},
    {"a thousand and one", "--headless --repeat 1001 --shutdown-at 0", "--repeat: not a whole number from 1 to 1000"},
    {"a clock start just under 2^30", "--headless --clock-start 1073741823 --shutdown-at 1073741823", nullptr},
    {"a clock start of 2^30", "--headless --clock-start 1073741824", "--clock-start 1073741824 is 2^30 ms or more"},
    {"a clock start just over -2^30", "--headless --clock-start -1073741823 --shutdown-at -1073741823", nullptr},
    {"a clock start of -2^30", "--headless --clock-start -1073741824", "--clock-start -1073741824 is 2^30 ms or more"},
    {"a clock start of 2^30 with work time", "--headless --clock-start 1073741824 --work-ms 1 --shutdown-at 0",
     nullptr},
    {"--to a millisecond after --from", "--record FILM --from 100 --to 101", nullptr},
    {"--to at --from", "--record FILM --from 100 --to 100", "--to 100 must come after --from 100"},
};

// gtest prints a failing parameter through this; without it the struct would show as raw bytes.
std::ostream &operator<<(std::ostream &o, const Bound &b) { return o << b.what; }

class OptionBounds : public ::testing::TestWithParam<Bound> {};

TEST_P(OptionBounds, LastValueInIsTakenFirstOutIsRefused)
{
    const Bound &b = GetParam();
    std::vector<std::string> args = test_files::words(b.args);
    // FILM is swapped after the split, so the scratch path stays one argument whatever characters
    // it holds.
    for (std::string &a : args)
        if (a == "FILM")
            a = test_files::scratch_dir() + "/film.gif";
    test_files::KvhostRun r = test_files::kvhost(
        test_files::concat({{"run", "--card", CARD_DIR}, args, {std::string(FIXTURE_DIR) + "/tiny.so"}}));
    if (!b.refusal) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("'Test/First' of"), std::string::npos) << r.output;
    } else {
        // Status 2 is a refused command line, apart from the 1 of a run that starts and then
        // fails.
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(b.refusal), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("'Test/First' of"), std::string::npos) << "the run must not start: " << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, OptionBounds, ::testing::ValuesIn(bounds),
                         [](const ::testing::TestParamInfo<Bound> &info) {
                             // gtest takes only letters, digits and underscores in a name, and
                             // each must be unique: "--to at --from" becomes "__to_at___from". The
                             // cast keeps isalnum defined for negative chars.
                             std::string n;
                             for (const char *p = info.param.what; *p; p++)
                                 n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

}   // namespace
