// main.cpp - kvhost, the desktop host for camera modules: subcommand dispatch.
//
// One table names the subcommands; CLI11 picks one from it and makes the
// top-level --help. Each subcommand parses the arguments after its name
// itself, so its options, help and messages stay with it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "frontends/cli.h"
#include "frontends/commands.h"

namespace {

struct Command {
    const char *name;
    int (*main)(int argc, char **argv);
    const char *summary;
};

const Command commands[] = {
    {"run", run_main, "load a module and run its menu entry (headless: virtual clock)"},
    {"picture", picture_main, "convert a PNG to a raw picture, or a raw picture to PNG"},
    {"inspect", inspect_main, "show the records, sections and symbols of a module file"},
    {"profile", profile_main, "run a camera module in the emulator and count each frame's instructions"},
    {nullptr, nullptr, nullptr},
};

// A report that did not reach its file (`kvhost inspect > x` on a full
// disk) is a failure, not a success. A reader that stopped reading (a
// pipe into head) wanted no more, so that one is no fault.
int stdout_closed(const char *command, int rc)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return rc;
    int e = errno;
    if (e == EPIPE)
        return rc;
    std::fprintf(stderr, "kvhost %s: the standard output could not be written: %s\n", command,
                 e ? std::strerror(e) : "a write failed");
    return rc ? rc : 1;
}

}   // namespace

int main(int argc, char **argv)
{
    CLI::App app{"The desktop host for camera modules.", "kvhost"};
    cli_setup(app);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.footer("'kvhost COMMAND --help' describes a command's options.");
    for (const Command *c = commands; c->name; c++) {
        CLI::App *sub = app.add_subcommand(c->name, c->summary);
        sub->group("Commands");
        // Everything after the name is the subcommand's, --help included.
        sub->prefix_command();
        sub->set_help_flag();
    }
    int rc = cli_parse(app, argc - 1, argv + 1);
    if (rc != CLI_GO_ON)
        return rc;
    const CLI::App *chosen = app.get_subcommands().front();
    for (const Command *c = commands; c->name; c++) {
        if (chosen->get_name() != c->name)
            continue;
        std::vector<std::string> rest = chosen->remaining();
        std::vector<char *> args;
        for (std::string &a : rest)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        // A subcommand reports its own faults; this is the last guard
        // against one that throws (a full disk in a library, say).
        int rc;
        try {
            rc = c->main((int)rest.size(), args.data());
        } catch (const std::exception &e) {
            return cli_fail(app, std::string(c->name) + ": " + e.what());
        }
        return stdout_closed(c->name, rc);
    }
    return cli_fail(app, "no command chosen");
}
