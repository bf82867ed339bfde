// commands.h - kvhost's subcommands. Each takes the arguments after its
// name and returns the process exit status: 0 on success, 1 on a failure
// it has reported on stderr, 2 on a usage error.
#pragma once

int run_main(int argc, char **argv);       // kvhost run [options] [MODULE]
int picture_main(int argc, char **argv);   // kvhost picture ...
int inspect_main(int argc, char **argv);   // kvhost inspect FILE.mo
