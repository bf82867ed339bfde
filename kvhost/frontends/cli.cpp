// cli.cpp - the shared command-line layer over CLI11: set-up, parsing with
// every CLI11 exception caught and turned into a message, the range
// validator, and the message form (see cli.h).
#include "frontends/cli.h"

#include <cstdio>
#include <memory>
#include <regex>

#include "util/text.h"

namespace {

const CLI::App *root_of(const CLI::App &app)
{
    const CLI::App *a = &app;
    while (a->get_parent())
        a = a->get_parent();
    return a;
}

// The subcommand the command line went deepest into ("to-raw" of
// "kvhost picture"), or the app itself.
const CLI::App *leaf_of(const CLI::App &app)
{
    const CLI::App *a = &app;
    while (!a->get_subcommands().empty())
        a = a->get_subcommands().front();
    return a;
}

// "kvhost picture to-raw": the names from the root down to `app`.
std::string full_name(const CLI::App &app)
{
    return app.get_parent() ? full_name(*app.get_parent()) + " " + app.get_name() : app.get_name();
}

// The subcommands an app offers, "to-raw or to-png", and what it calls
// them: its subcommands' help heading in the singular ("Actions" gives
// "action").
std::string offered(const CLI::App &app, std::string *noun)
{
    std::vector<const CLI::App *> subs = app.get_subcommands([](const CLI::App *) { return true; });
    std::string list;
    for (size_t i = 0; i < subs.size(); i++)
        list += (i == 0 ? "" : i + 1 == subs.size() ? " or " : ", ") + subs[i]->get_name();
    std::string group = subs.empty() ? "subcommands" : subs[0]->get_group();
    for (char &c : group)
        c = (char)std::tolower((unsigned char)c);
    if (group.size() > 1 && group.back() == 's')
        group.pop_back();
    *noun = group;
    return list;
}

bool has_subcommands(const CLI::App &app)
{
    return !app.get_subcommands([](const CLI::App *) { return true; }).empty();
}

// CLI11's own wording where ours is plainer.
std::string reworded(const CLI::ParseError &e)
{
    std::string what = e.what();
    std::smatch m;
    static const std::regex missing_value(R"(^(\S+): \d+ required (\S+) missing$)");
    if (std::regex_match(what, m, missing_value))
        return m[1].str() + ": needs a value (" + m[2].str() + ")";
    return what;
}

}   // namespace

void cli_setup(CLI::App &app)
{
    auto fmt = std::make_shared<CLI::Formatter>();
    fmt->label("Usage", "usage");
    fmt->label("Positionals", "Arguments");
    fmt->label("Options", "options");
    fmt->label("OPTIONS", "options");
    fmt->label("TEXT", "FILE");
    fmt->label("REQUIRED", "(required)");
    fmt->column_width(28);
    app.formatter(fmt);
    app.set_help_flag("-h,--help", "show this help");
    // An option given twice keeps its last value, so a script can append
    // to a command line it was handed.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Unknown arguments stay in remaining(), so cli_parse names them in
    // our words rather than CLI11's.
    app.allow_extras();
}

CLI::Validator cli_range(int64_t lo, int64_t hi)
{
    std::string why = "not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, why](std::string &text) {
            int64_t v = 0;
            if (!parse_int(text.c_str(), lo, hi, &v))
                return why;
            text = std::to_string(v);
            return std::string();
        },
        "", "range");
}

int cli_usage_error(const CLI::App &app, const std::string &message)
{
    const CLI::App *root = root_of(app);
    auto fmt = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    std::string usage = fmt ? fmt->make_usage(&app, full_name(app)) : "";
    std::fprintf(stderr, "%s: %s\n%s'%s --help' lists the options.\n", root->get_name().c_str(), message.c_str(),
                 usage.c_str(), full_name(app).c_str());
    return CLI_USAGE;
}

int cli_fail(const CLI::App &app, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\n", root_of(app)->get_name().c_str(), message.c_str());
    return CLI_FAILED;
}

int cli_parse(CLI::App &app, int argc, char **argv)
{
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> args;
        for (int i = argc - 1; i >= 0; i--)
            args.emplace_back(argv[i]);
        app.parse(args);
    } catch (const CLI::CallForHelp &) {
        std::string text = app.help();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return CLI_OK;
    } catch (const CLI::CallForAllHelp &) {
        std::string text = app.help("", CLI::AppFormatMode::All);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return CLI_OK;
    } catch (const CLI::ParseError &e) {
        return cli_usage_error(*leaf_of(app), reworded(e));
    } catch (const std::exception &e) {
        return cli_fail(app, e.what());
    }

    const CLI::App *leaf = leaf_of(app);
    if (leaf->get_prefix_command())
        return CLI_GO_ON;   // what follows is the subcommand's to read
    std::vector<std::string> rest = app.remaining(true);
    std::string noun, list;
    if (has_subcommands(*leaf))
        list = offered(*leaf, &noun);
    if (!rest.empty()) {
        const std::string &a = rest[0];
        if (a.size() > 1 && a[0] == '-')
            return cli_usage_error(*leaf, "unknown option '" + a + "'");
        if (!list.empty())
            return cli_usage_error(*leaf, "unknown " + noun + " '" + a + "' (expected " + list + ")");
        return cli_usage_error(*leaf, "unexpected argument '" + a + "'");
    }
    if (!list.empty())
        return cli_usage_error(*leaf, "expected " + list);
    return CLI_GO_ON;
}
