// options_cli.h - the option table (options.h) on a CLI11 command line.
#pragma once
#include "frontends/cli.h"
#include "frontends/options.h"

// Adds every row of the option table that front end `front` takes to
// `app`, each storing into *a through option_set, so a value is refused
// with the table's message. Call after cli_setup.
void options_add(CLI::App &app, unsigned front, RunArgs *a);
