// run_cli.cpp - `kvhost run`: its command line, and the choice of edge.
//
// The options are the run rows of the one option table (frontends/
// options.h), on CLI11 through options_cli.h, with the table's checks.
// Which edge runs: --record films it,
// --headless runs it on the virtual clock as fast as it goes, and with
// neither the window plays it when there is a display.
#include <cstdio>
#include <string>
#include <vector>

#include "core/services.h"
#include "frontends/cli.h"
#include "frontends/commands.h"
#include "frontends/edges.h"
#include "frontends/options_cli.h"
#include "loaders/native.h"

namespace {

int list_services(const CLI::App &app)
{
    std::string err;
    bool ok = native_check_services(&err);
    for (const HostService *s = host_services; s->name; s++)
        std::printf("%-24s %s\n", s->name, s->is_var ? "variable" : "function");
    return ok ? CLI_OK : cli_fail(app, err);
}

}   // namespace

int run_main(int argc, char **argv)
{
    CLI::App app{"Loads MODULE (default: demo.so next to kvhost), calls its init, runs the selected menu "
                 "entry to its end, then its deinit. A camera module (.mo) runs in the ARM emulator.",
                 "kvhost run"};
    cli_setup(app);
    RunArgs a;
    std::vector<std::string> modules;
    app.add_option("MODULE", modules, "the module file (a native .so or a camera .mo)")->type_name("");
    options_add(app, FRONT_RUN, &a);

    if (int rc = cli_parse(app, argc, argv); rc != CLI_GO_ON)
        return rc;
    if (a.list_services)
        return list_services(app);
    if (modules.size() > 1)
        return cli_usage_error(app, "more than one module given: '" + modules[0] + "' and '" + modules[1] + "'");
    if (!modules.empty())
        a.module = modules[0];
    std::string err;
    if (!options_check(a, FRONT_RUN, &err))
        return cli_usage_error(app, err);

    RunOptions ro = options_run(a);
    EdgeSpan span;
    span.from_ms = a.from;
    span.to_ms = a.to;
    if (!a.record.empty()) {
        RecordOptions rec;
        rec.path = a.record;
        rec.scale = (int)a.record_scale;
        rec.span = span;
        return record_run(ro, rec);
    }
    if (a.headless || !a.frames.empty() || !a.sheet.empty()) {
        HeadlessOptions ho;
        ho.frames = a.frames;
        ho.sheet = a.sheet;
        ho.sheet_at = a.sheet_at;
        return headless_run(ro, ho);
    }
    if (!window_display_present())
        return cli_fail(app, "there is no display to open a window on: add --headless to run on the virtual "
                             "clock, or --record FILE.mp4 to film the run");
    WindowOptions wo;
    wo.scale = (int)a.scale;
    wo.fullscreen = a.fullscreen;
    wo.script = a.script;
    wo.span = span;
    return window_run(ro, wo);
}
