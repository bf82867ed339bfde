// commands.h - kvhost's subcommands. Each takes the arguments after its
// name and returns the process exit status: 0 on success, 1 on a failure
// it has reported on stderr, 2 on a usage error (the values of cli.h).
#pragma once

#include <string>

struct ElfFile;

int run_main(int argc, char **argv);       // kvhost run [options] [MODULE]
int picture_main(int argc, char **argv);   // kvhost picture ...
int inspect_main(int argc, char **argv);   // kvhost inspect FILE.mo
int profile_main(int argc, char **argv);   // kvhost profile [options] FILE.mo

// The command lines alone, for tests of the parsing: as the command, up to
// the point where it would read or write a file. They return what the
// command would (help, usage error), or CLI_GO_ON where it would go on.
int picture_parse_only(int argc, char **argv);
int inspect_parse_only(int argc, char **argv);

// What kvhost inspect prints for a module file already parsed, or false
// with *error when a record does not check out (for the fuzz tests).
bool inspect_report(const ElfFile &f, std::string *text, std::string *error);
