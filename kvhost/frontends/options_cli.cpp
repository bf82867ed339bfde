// options_cli.cpp - the option table's rows as CLI11 options (see
// options_cli.h). Each value goes through option_set, the same check the
// page's parser makes, so both refuse it in the same words.
#include "frontends/options_cli.h"

void options_add(CLI::App &app, unsigned front, RunArgs *a)
{
    for (const OptionDef *d = option_table; d->name; d++) {
        if (!(d->fronts & front))
            continue;
        std::string help = d->help;
        if (d->kind == OPT_INT)
            help += " (" + std::to_string(d->lo) + " to " + std::to_string(d->hi) + ")";
        CLI::Option *o;
        if (d->kind == OPT_FLAG) {
            o = app.add_flag_callback(
                d->name,
                [d, a] {
                    a->*d->flag = true;
                    a->given.insert(d->name);
                },
                help);
        } else {
            o = app.add_option_function<std::string>(
                d->name,
                [d, a](const std::string &v) {
                    std::string err;
                    // Checked already by the validator below (but --watch DIR, checked by the watch).
                    option_set(*d, v, a, &err);
                },
                help);
            o->type_name(d->type);
        }
        if (d->kind == OPT_FLAG_TEXT) {
            // "--watch" alone or "--watch DIR".
            o->expected(0, 1);
        } else if (d->kind != OPT_FLAG) {
            // The check runs as a validator so that CLI11 reports it as a
            // usage error naming the option.
            o->check(CLI::Validator(
                [d](std::string &v) {
                    RunArgs scratch;
                    std::string err;
                    if (option_set(*d, v, &scratch, &err))
                        return std::string();
                    std::string prefix = std::string(d->name) + ": ";
                    return err.compare(0, prefix.size(), prefix) == 0 ? err.substr(prefix.size()) : err;
                },
                "", "value"));
        }
        if (d->hidden)
            o->group("");
    }
}
