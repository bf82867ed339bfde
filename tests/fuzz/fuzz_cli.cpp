// fuzz_cli.cpp - libFuzzer target: the command lines of kvhost picture and
// kvhost inspect. The input is a list of arguments separated by NUL bytes,
// the first byte choosing the command; parsing stops where the command
// would touch a file. Every outcome must be one of the exit codes of cli.h.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frontends/cli.h"
#include "frontends/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::vector<std::string> args;
    std::string cur;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += (char)data[i];
        }
    }
    if (!cur.empty())
        args.push_back(cur);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = (int)args.size();
    int rc = (data[0] & 1) ? inspect_parse_only(argc, argv.data()) : picture_parse_only(argc, argv.data());
    if (rc != CLI_GO_ON && rc != CLI_OK && rc != CLI_USAGE && rc != CLI_FAILED)
        __builtin_trap();
    return 0;
}
