// test_cli.cpp - the command-line layer every subcommand shares
// (frontends/cli.h): whole decimal numbers in their range and nothing else,
// the message form and exit codes of each kind of usage error, --help, and
// the last of a repeated option.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "frontends/cli.h"
#include "test_files.h"

namespace {

// What one cli_parse run left behind. The level starts at -1, outside its range of 0 to 255, so an
// accepted value cannot be confused with one never stored; the seed's 0 is itself a valid value.
struct Parsed {
    int rc = -99;
    std::string err, out;   // what cli_parse wrote to stderr and stdout
    int level = -1;
    uint32_t seed = 0;
};

// Runs cli_parse on `args` for a small app "kvhost t" with a required FILE,
// --level 0..255 and --seed 0..2^32-1, catching what it prints.
Parsed parse(std::vector<std::string> args)
{
    Parsed p;
    CLI::App app{"A test command.", "kvhost t"};
    cli_setup(app);
    std::string file;
    app.add_option("FILE", file, "a file")->required();
    cli_int(app, "--level", &p.level, 0, 255, "how much");
    cli_int(app, "--seed", &p.seed, 0, 4294967295LL, "the seed");
    // The pointers reach into the strings of `args`, which is taken by value so they stay writable
    // and alive until the return. No program name goes in front: an empty `args` means argc 0.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    std::string dir = test_files::scratch_dir();
    // Text already buffered belongs to the real streams, so it is written out before they are
    // redirected.
    std::fflush(stdout);
    std::fflush(stderr);
    // freopen closes the descriptors behind both streams; these copies keep the original
    // destinations open for the way back.
    int saved_out = dup(1), saved_err = dup(2);
    FILE *out = std::freopen((dir + "/out").c_str(), "w", stdout);
    FILE *err = std::freopen((dir + "/err").c_str(), "w", stderr);
    p.rc = cli_parse(app, (int)argv.size(), argv.data());
    // This must come before dup2, or text still buffered would go to the restored streams and be
    // absent from the files read below.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    (void)out;
    (void)err;
    p.out = test_files::read_text(dir + "/out");
    p.err = test_files::read_text(dir + "/err");
    return p;
}

TEST(Cli, WholeNumbersInTheirRangeAndNothingElse)
{
    // A refused row's level is not compared. "010" must give 10, where an octal reading would give
    // 8.
    const struct {
        const char *text;
        int rc, level;
    } cases[] = {
        {"0", CLI_GO_ON, 0},
        {"255", CLI_GO_ON, 255},
        {"010", CLI_GO_ON, 10},
        {"-0", CLI_GO_ON, 0},
        {"256", CLI_USAGE, -1},
        {"-1", CLI_USAGE, -1},
        {"0x10", CLI_USAGE, -1},
        {"+5", CLI_USAGE, -1},
        {" 5", CLI_USAGE, -1},
        {"5 ", CLI_USAGE, -1},
        {"1e2", CLI_USAGE, -1},
        {"", CLI_USAGE, -1},
        {"99999999999999999999999", CLI_USAGE, -1},
    };
    for (const auto &c : cases) {
        Parsed p = parse({"f", "--level", c.text});
        EXPECT_EQ(p.rc, c.rc) << "'" << c.text << "': " << p.err;
        if (c.rc == CLI_GO_ON)
            EXPECT_EQ(p.level, c.level) << c.text;
        else
            EXPECT_NE(p.err.find("kvhost t: --level: not a whole number from 0 to 255\n"), std::string::npos)
                << "'" << c.text << "': " << p.err;
    }
    // The whole unsigned 32-bit range fits its type.
    EXPECT_EQ(parse({"f", "--seed", "4294967295"}).seed, 4294967295u);
    // One past the top would wrap to 0 in 32 bits, the same as the untouched seed, so the return
    // code is checked instead.
    EXPECT_EQ(parse({"f", "--seed", "4294967296"}).rc, CLI_USAGE);
}

TEST(Cli, EachUsageErrorNamesWhatIsWrongThenTheUsageAndTheHelp)
{
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{}, "kvhost t: FILE is required"},
        {{"f", "g"}, "kvhost t: unexpected argument 'g'"},
        {{"f", "--frob"}, "kvhost t: unknown option '--frob'"},
        {{"f", "--frob=3"}, "kvhost t: unknown option '--frob=3'"},
        {{"f", "--level"}, "kvhost t: --level: needs a value (N)"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.rc, CLI_USAGE) << p.err;
        // Comparing one character more than the message, the newline, pins it to the start of
        // stderr and proves nothing follows it on that line.
        EXPECT_EQ(p.err.compare(0, c.says.size() + 1, c.says + "\n"), 0) << p.err;
        // The leading newline requires the usage to begin a line of its own.
        EXPECT_NE(p.err.find("\nusage: kvhost t [options] FILE"), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("'kvhost t --help' lists the options."), std::string::npos) << p.err;
        EXPECT_EQ(p.out, "");
    }
}

TEST(Cli, HelpGoesToStdoutWithTheRangesAndExitsZero)
{
    Parsed p = parse({"f", "--help"});
    EXPECT_EQ(p.rc, CLI_OK);
    EXPECT_EQ(p.err, "");
    EXPECT_NE(p.out.find("usage: kvhost t"), std::string::npos) << p.out;
    // parse() passes only "how much"; the range in brackets comes from the limits given to
    // cli_int.
    EXPECT_NE(p.out.find("how much (0 to 255)"), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("the seed (0 to 4294967295)"), std::string::npos) << p.out;
}

TEST(Cli, ARepeatedOptionKeepsItsLastValue)
{
    // Two different values, so keeping the first would show as 3.
    Parsed p = parse({"f", "--level", "3", "--level", "4"});
    EXPECT_EQ(p.rc, CLI_GO_ON) << p.err;
    EXPECT_EQ(p.level, 4);
}

}   // namespace
