// cli.h - what every kvhost subcommand shares on its command line: one
// CLI11 set-up, one message form, range-checked whole numbers, and the
// exit-code rule. CLI11 reports by throwing; nothing thrown here leaves
// cli_parse, so no exception crosses out of a subcommand.
//
// A subcommand uses it like this (argv holds the arguments after its name):
//
//     int frob_main(int argc, char **argv)
//     {
//         CLI::App app{"Frobs a module file.", "kvhost frob"};
//         cli_setup(app);                       // before any option or subcommand
//         std::string file;
//         int64_t level = 3;
//         app.add_option("FILE", file, "the module file")->required();
//         cli_int(app, "--level", &level, 0, 9, "how hard, default 3");
//         if (int rc = cli_parse(app, argc, argv); rc != CLI_GO_ON)
//             return rc;                        // 0 after --help, 2 after a usage error
//         if (level == 0 && ...)                // checks the table cannot state
//             return cli_usage_error(app, "--level 0 needs ...");
//         ...
//         if (!frob(file, &err))
//             return cli_fail(app, err);        // prints "kvhost frob: ERR", returns 1
//         return CLI_OK;
//     }
//
// Messages read "kvhost frob: --level: not a whole number from 0 to 9",
// then a usage line and where the help is. Values are whole strings:
// cli_int takes only an optional '-' and decimal digits, never CLI11's
// own reading (which takes "010" as octal and "0x10" as hex).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

// The exit status of every subcommand (see frontends/commands.h).
enum : int {
    CLI_OK = 0,       // done
    CLI_FAILED = 1,   // a failure, already reported on stderr
    CLI_USAGE = 2,    // the command line was wrong, already reported on stderr
    CLI_GO_ON = -1,   // from cli_parse only: parsed, the subcommand goes on
};

// The house defaults on a subcommand's app: -h/--help, lower-case usage
// labels, the last value of an option given twice, unknown arguments kept
// for cli_parse to name. Call it before
// adding options or subcommands, which take their defaults from the app.
void cli_setup(CLI::App &app);

// A validator for a whole decimal number in [lo, hi]; on success it leaves
// the value in plain decimal, so CLI11 converts it to any integer type that
// holds the range. Its message is "not a whole number from LO to HI".
CLI::Validator cli_range(int64_t lo, int64_t hi);

// An option NAME (e.g. "--seed") taking one whole number in [lo, hi] into
// *value, of any integer type that holds the range. Its help ends with the
// range, "(0 to 255)", from the same numbers the check uses.
template <class Int>
CLI::Option *cli_int(CLI::App &app, const std::string &name, Int *value, int64_t lo, int64_t hi,
                     const std::string &help)
{
    std::string range = "(" + std::to_string(lo) + " to " + std::to_string(hi) + ")";
    // transform, not check: CLI11 drops what a check writes back, and
    // would then read the original text its own way ("010" as eight).
    return app.add_option(name, *value, help + " " + range)->transform(cli_range(lo, hi))->type_name("N");
}

// Parses argv[0..argc) (the arguments after the subcommand's name) for
// `app`. Returns CLI_GO_ON when the subcommand should go on; otherwise what
// it should return: CLI_OK after printing the help to stdout, CLI_USAGE
// after printing the message, a usage line and the help hint to stderr.
// Arguments no option or positional took are usage errors naming the first
// one; an app with subcommands of which none was given says which it expects.
int cli_parse(CLI::App &app, int argc, char **argv);

// A usage error in the house form; returns CLI_USAGE.
int cli_usage_error(const CLI::App &app, const std::string &message);

// "kvhost frob: MESSAGE" on stderr; returns CLI_FAILED.
int cli_fail(const CLI::App &app, const std::string &message);
