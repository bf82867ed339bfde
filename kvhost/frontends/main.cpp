// main.cpp - kvhost, the desktop host for camera modules: subcommand dispatch.
#include <cstdio>
#include <cstring>

#include "frontends/commands.h"

struct Command {
    const char *name;
    int (*main)(int argc, char **argv);
    const char *summary;
};

static const Command commands[] = {
    {"run", run_main, "load a module and run its menu entry (headless: virtual clock)"},
    {"picture", picture_main, "convert a PNG to a raw picture, or a raw picture to PNG"},
    {"inspect", inspect_main, "show the records, sections and symbols of a module file"},
    {nullptr, nullptr, nullptr},
};

static void usage(FILE *out)
{
    std::fprintf(out, "usage: kvhost COMMAND [options]\n\ncommands:\n");
    for (const Command *c = commands; c->name; c++)
        std::fprintf(out, "  %-8s %s\n", c->name, c->summary);
    std::fprintf(out, "\n'kvhost COMMAND --help' describes a command's options.\n");
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        usage(stdout);
        return 0;
    }
    for (const Command *c = commands; c->name; c++)
        if (!std::strcmp(argv[1], c->name))
            return c->main(argc - 2, argv + 2);
    std::fprintf(stderr, "kvhost: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
