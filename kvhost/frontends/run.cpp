// run.cpp - the run layer: load, run and summarise one module run for any
// front end (see run.h).
//
// The WAV is streamed: at every advance of virtual time the samples up to
// the old time are final (no tone can start in the past), so they are
// rendered and written then, a piece at a time.
#include "frontends/run.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/trace.h"
#include "media/wav.h"
#include "util/outfile.h"
#include "util/text.h"

std::string run_exe_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = 0;
    std::string p = buf;
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The words the run's messages begin with (RunOptions.program).
static std::string run_program = "kvhost run";

int run_fail(const std::string &msg)
{
    std::fprintf(stderr, "%s: %s\n", run_program.c_str(), msg.c_str());
    return 1;
}

static bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Session {
    RunEdge *edge;
    uint64_t select_elapsed = 0;
    bool selected = false;
    int64_t max_virtual_ms = 0;
    bool guard_fired = false;
    bool stalled = false;         // the clock stood still (session_stalled)
    uint64_t guard_elapsed = 0;   // when it fired
    int guard_advances = 0;       // advances since
    // How the clock stood still, the first time.
    HostStallKind stall_kind = HOST_STALL_CALLS;
    bool wav_on = false;
    bool write_failed = false;   // the trace or the WAV could not be written
    WavWriter wav;
    int64_t wav_done = 0;   // samples written
    std::vector<int16_t> chunk;
};

// Writes the beeper's samples up to virtual time `ms`, a piece at a time.
static void session_wav_to(Session *s, Host *h, uint64_t ms)
{
    if (!s->wav_on)
        return;
    int64_t to = beeper_sample_at((int64_t)ms);
    // A clock that jumps far must fail the WAV at once, not after filling
    // the disk with the first 4 GB of it.
    if (!wav_can_hold(&s->wav, (uint64_t)to))
        return;
    const int64_t piece = 1 << 16;
    s->chunk.resize(piece);
    while (s->wav_done < to && !s->wav.failed) {
        int64_t n = to - s->wav_done < piece ? to - s->wav_done : piece;
        beeper_render_range(&h->beeper, s->wav_done, s->wav_done + n, s->chunk.data());
        wav_write(&s->wav, s->chunk.data(), (size_t)n);
        s->wav_done += n;
    }
}

static void session_present(void *user, Host *h, int n)
{
    Session *s = (Session *)user;
    if (s->edge->present)
        s->edge->present(s->edge->user, h, n);
}

// A module still running far past any sensible length is asked to shut
// down; one that then goes on for 10 s of virtual time and a thousand more
// advances of the clock ignores the request, and the process ends there
// with status 1, its outputs abandoned.
static void session_guard(Session *s, Host *h, uint64_t to)
{
    if (!s->selected || to - s->select_elapsed <= (uint64_t)s->max_virtual_ms)
        return;
    if (!s->guard_fired) {
        s->guard_fired = true;
        s->guard_elapsed = h->elapsed;
        std::fprintf(stderr,
                     "%s: the module is still running %" PRId64
                     " ms after its selection (--max-virtual-ms); asking it to shut down\n",
                     run_program.c_str(), s->max_virtual_ms);
        host_request_shutdown(h);
    } else if (++s->guard_advances > 1000 && to - s->guard_elapsed > 10000) {
        std::fprintf(stderr,
                     "%s: the module did not return after the shutdown request; "
                     "stopped (no output was written)\n",
                     run_program.c_str());
        std::fflush(stdout);
        out_abandon_all();
        _exit(1);
    }
}

// A module that presents frame after frame without time passing paces
// itself by a clock that does not move for it: only work time helps.
static bool stall_in_frames(const Host *h, const HostStall &st)
{
    return st.kind == HOST_STALL_PRESENTS || (h->still_presents > 1 && h->cfg.work_ms == 0);
}

// What a module did while virtual time stood still, and where; then why
// that goes nowhere.
static std::string stall_text(const Host *h, const HostStall &st, std::string *why)
{
    std::string at = st.where.empty() ? "" : ", at " + st.where;
    unsigned long long n = (unsigned long long)st.count;
    std::string frames = h->still_presents ? format(" and %llu frames", (unsigned long long)h->still_presents) : "";
    const char *frames_why = "the module waits for time that only work time brings (from 2^30 ms a float clock "
                             "steps 128 ms and a module pacing itself in float may never sleep)";
    switch (st.kind) {
    case HOST_STALL_PRESENTS:
        *why = frames_why;
        return format("the clock has stood at %d through %llu frames%s", host_clock(h), n, at.c_str());
    case HOST_STALL_CALLS:
        *why = stall_in_frames(h, st) ? frames_why
                                      : "the module waits in a loop for something that only time brings, and only "
                                        "msleep and work time move the clock (--max-still-calls)";
        return format("the clock has stood at %d through %llu service calls (%s)%s%s", host_clock(h), n,
                      host_still_services(h, 3).c_str(), frames.c_str(), at.c_str());
    case HOST_STALL_EVENTS:
        *why = stall_in_frames(h, st) ? frames_why
                                      : "the module loops without letting time pass, and only msleep with a time "
                                        "and work time move the clock (--max-still-events)";
        return format("the clock has stood at %d through %llu calls that draw, sound, sleep or read (%s)%s%s",
                      host_clock(h), n, host_still_services(h, 3).c_str(), frames.c_str(), at.c_str());
    case HOST_STALL_INSTRUCTIONS:
        *why = "the module loops without a sleep or a service call (--max-still-instructions)";
        return format("the clock has stood at %d through %llu instructions%s", host_clock(h), n, at.c_str());
    }
    return "";
}

// A module that keeps running while virtual time stands still would run
// for ever: without a sleep or work time nothing moves the clock, so what
// it waits for (a button press, a clock value, the end of a frame) never
// comes. Asked to shut down the first time, as the camera asks; stopped
// the next (at the next multiple of the same limit, or any other), its
// outputs abandoned, with what it was doing.
static void session_stalled(void *user, Host *h, const HostStall &st)
{
    Session *s = (Session *)user;
    std::string why, what = stall_text(h, st, &why);
    if (!s->stalled) {
        s->stalled = true;
        s->stall_kind = stall_in_frames(h, st) ? HOST_STALL_PRESENTS : st.kind;
        std::fprintf(stderr, "%s: %s: %s; asking it to shut down%s\n", run_program.c_str(), what.c_str(), why.c_str(),
                     s->stall_kind == HOST_STALL_PRESENTS ? ": run it with --work-ms 1 or more" : "");
        host_request_shutdown(h);
    } else {
        std::fprintf(stderr,
                     "%s: the module did not return after the shutdown request: %s; stopped (no output "
                     "was written)\n",
                     run_program.c_str(), what.c_str());
        std::fflush(stdout);
        out_abandon_all();
        _exit(1);
    }
}

static void session_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Session *s = (Session *)user;
    session_guard(s, h, to);
    session_wav_to(s, h, from);
    // An output that cannot be written (a full disk) ends the run: it has
    // failed already, and running on only fills the disk further.
    if (!s->write_failed && (s->wav.failed || (h->trace && h->trace->failed))) {
        s->write_failed = true;
        host_request_shutdown(h);
    }
    if (s->edge->advance)
        s->edge->advance(s->edge->user, h, from, to);
}

// What the card gave the module, said where it went wrong: a blank scene
// should never be the only hint. A file shorter or longer than the same
// file of the bundled card (next to kvhost) is named with both sizes.
static void card_report(const Host *h, const std::string &card, const std::string &bundled)
{
    if (h->card_reads.empty())
        return;
    int found = 0;
    std::string missing;
    for (const HostCardRead &r : h->card_reads) {
        if (r.size < 0) {
            missing += (missing.empty() ? "" : ", ") + r.path;
            continue;
        }
        found++;
        struct stat st;
        std::string ref = bundled + "/" + r.path;
        if (bundled != card && stat(ref.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size != r.size)
            std::fprintf(stderr, "%s: warning: card file %s is %d bytes; the bundled card's is %lld\n",
                         run_program.c_str(), r.path.c_str(), r.size, (long long)st.st_size);
    }
    if (!missing.empty())
        std::fprintf(stderr, "%s: warning: the card folder '%s' has no %s\n", run_program.c_str(), card.c_str(),
                     missing.c_str());
    if (!found)
        std::fprintf(stderr,
                     "%s: note: the card folder '%s' holds none of the files the module "
                     "asked for; --card names the folder that holds them under their paths (%s)\n",
                     run_program.c_str(), card.c_str(), h->card_reads[0].path.c_str());
}

// An emulated module against the camera's limits, after its run: its memory
// at the peak (its own image and the card buffers it held at once) within
// --memory-bytes, else the run fails; with `print`, the summary's lines for
// the stack, the memory and the alignment check.
static int camera_report(const RunOptions &o, const ModuleLoader *loader, HostModule *m, const Host *h, bool print)
{
    if (!loader || !loader->footprint)
        return 0;
    LoaderFootprint f;
    loader->footprint(m, &f);
    const HostCardPeak &c = h->card_peak;
    int64_t own = (int64_t)f.text + f.data + f.bss, peak = own + c.bytes;
    std::string image = format("the module %" PRId64 " (text %u with %u of run-time helpers, data %u, bss %u)", own,
                               f.text, f.helpers_text, f.data, f.bss);
    std::string cards = c.buffers ? format("%d card buffer%s %" PRId64 " (the last read %s, at clock %d)", c.buffers,
                                           c.buffers == 1 ? "" : "s", c.bytes, c.path.c_str(), c.t)
                                  : std::string("no card buffers");
    if (peak > o.memory_bytes)
        return run_fail(format("module '%s' held %" PRId64 " bytes at its peak, more than the %" PRId64
                               " a camera module may use (--memory-bytes): %s and %s",
                               m->path.c_str(), peak, o.memory_bytes, image.c_str(), cards.c_str()));
    if (!print)
        return 0;
    std::string by = !f.stack_deepest.empty() ? ", by " + f.stack_deepest
                     : f.alignment_checked    ? ""
                                              : ", by a function only the alignment check's hook names";
    std::printf("  stack          %u of %u bytes at the deepest%s (--stack-bytes)\n", f.stack_used, f.stack_bytes,
                by.c_str());
    std::printf("  memory         %" PRId64 " of %" PRId64 " bytes at the peak (--memory-bytes): %s and %s\n", peak,
                o.memory_bytes, image.c_str(), cards.c_str());
    if (f.alignment_checked)
        std::printf("  alignment      %" PRIu64 " loads and stores checked for the camera's ARMv5 core: none "
                    "unaligned\n",
                    f.accesses);
    else
        std::printf("  alignment      not checked (--skip-alignment-check): an unaligned access would pass here "
                    "and not on the camera\n");
    return 0;
}

// Load, init, select, deinit, unload. Returns 0 or 1.
static int run_module(const RunOptions &o, const std::string &path, const ModuleLoader *loader, HostModule *m, Host *h,
                      Session *s)
{
    RunEdge *edge = s->edge;
    host_module_init(h);
    if (!m->fault.empty())
        return run_fail(m->fault);
    std::string err;
    const HostMenuEntry *e = host_find_entry(h, o.select, &err);
    if (!e || !e->select) {
        run_fail("module '" + path + "': " + (e ? "its menu entry has no select action" : err));
        host_module_deinit(h);
        return 1;
    }
    std::string entry_name = e->menu + "/" + e->name;
    HostMenuEntry entry = *e;
    uint64_t ran_ms = 0;   // the last selection's length
    for (int i = 0; i < o.repeat; i++) {
        if (i > 0 && !host_restart(h))
            return run_fail("module '" + path + "': out of module memory for the bitmaps");
        s->selected = true;
        s->select_elapsed = h->elapsed;
        if (o.to_ms >= 0)
            host_request_shutdown_at(h, (int64_t)h->cfg.clock_start + (int64_t)h->elapsed + o.to_ms);
        if (edge->selected)
            edge->selected(edge->user, h);
        host_select(h, entry);
        if (edge->abandoned)
            break;
        if (!m->fault.empty())
            return run_fail(m->fault);
        if (camera_report(o, loader, m, h, false))
            return 1;
        ran_ms = h->elapsed - s->select_elapsed;
        if (edge->returned)
            edge->returned(edge->user, h);
    }
    host_module_deinit(h);
    if (edge->abandoned)
        return RUN_ABANDONED;
    if (!m->fault.empty())
        return run_fail(m->fault);
    if (s->guard_fired)
        return run_fail("stopped at --max-virtual-ms " + std::to_string(o.max_virtual_ms) +
                        "; the run did not end by itself");
    if (s->stalled)
        return run_fail(s->stall_kind == HOST_STALL_PRESENTS
                            ? "stopped with the clock standing still; the run did not end by itself "
                              "(add --work-ms 1 or more)"
                            : "stopped with the clock standing still; the run did not end by itself");
    // Every front end that shows the run starts at --from: a run that ended
    // before it showed nothing, whether in a window, a film or a page.
    if (o.from_ms > 0 && ran_ms <= (uint64_t)o.from_ms)
        return run_fail("--from " + std::to_string(o.from_ms) + " is past the run's end: '" + entry_name +
                        "' returned " + std::to_string(ran_ms) +
                        " ms after its selection, so nothing was shown; give a --from before that");
    std::printf("%s: '%s' of %s, %s\n", run_program.c_str(), entry_name.c_str(), m->path.c_str(), edge->mode);
    return 0;
}

int run_session(const RunOptions &o, RunEdge *edge)
{
    run_program = o.program;
    std::string dir = run_exe_dir();
    std::string path = o.linked ? o.linked->path : o.module.empty() ? dir + "/demo.so" : o.module;
    HostConfig cfg;
    cfg.clock_start = (int)o.clock_start;
    cfg.work_ms = (int)o.work_ms;
    cfg.seed = (uint32_t)o.seed;
    cfg.halfshutter_at = o.halfshutter_at;
    cfg.shutdown_at = o.shutdown_at;
    cfg.card_dir = o.card.empty() ? dir + "/card" : o.card;
    cfg.max_still_calls = o.max_still_calls;
    cfg.max_still_events = o.max_still_events;
    if (!is_dir(cfg.card_dir)) {
        if (!o.card.empty())
            return run_fail("card folder '" + o.card + "' is not a folder");
        std::fprintf(stderr, "%s: note: no card folder at '%s'; every card file is missing\n", run_program.c_str(),
                     cfg.card_dir.c_str());
    }

    // Every output is checked before anything runs: none may be an input,
    // hold one or lie inside one, or be another output or inside it.
    std::string err;
    std::vector<OutPath> outs = {{"--trace", o.trace}, {"--wav", o.wav}};
    outs.insert(outs.end(), edge->outputs.begin(), edge->outputs.end());
    std::vector<OutPath> ins = {{"the module", path}, {"--libgcc", o.loader.libgcc}};
    if (is_dir(cfg.card_dir))
        ins.push_back({"the card folder", cfg.card_dir, true});
    ins.insert(ins.end(), edge->inputs.begin(), edge->inputs.end());
    if (!out_check_apart(outs, ins, &err))
        return run_fail(err);
    OutFile trace_out, wav_out;
    if (!o.trace.empty() && !out_begin(&trace_out, "--trace", o.trace, false, &err))
        return run_fail(err);
    if (!o.wav.empty() && !out_begin(&wav_out, "--wav", o.wav, false, &err)) {
        out_abandon(&trace_out);
        return run_fail(err);
    }

    Host *h = new Host();
    Session s;
    s.edge = edge;
    s.max_virtual_ms = o.max_virtual_ms;
    Trace trace;
    bool started = !edge->start || edge->start(edge->user, h, &err);
    if (started && !o.trace.empty() && !trace_open(&trace, trace_out.temp, &err))
        started = false;
    if (started && !o.wav.empty()) {
        if (wav_open(&s.wav, wav_out.temp, BEEPER_RATE, &err))
            s.wav_on = true;
        else
            started = false;
    }
    if (!started) {
        if (trace.f)
            trace_close(&trace, &err);
        out_abandon(&trace_out);
        out_abandon(&wav_out);
        if (edge->finish)
            edge->finish(edge->user, h, false);
        delete h;
        return run_fail(out_user_text(trace_out, out_user_text(wav_out, err)));
    }
    trace.path = o.trace;
    s.wav.path = o.wav;

    int rc = 1;
    HostModule *m = o.linked;
    const ModuleLoader *loader = o.linked ? nullptr : loader_for_file(path, &err);
    if (loader) {
        LoaderOptions lo = o.loader;
        lo.program = o.program;
        m = loader->load(path, lo, &err);
    }
    if (!m) {
        run_fail(err);
    } else {
        h->trace = o.trace.empty() ? nullptr : &trace;
        h->hooks.user = &s;
        h->hooks.present = session_present;
        h->hooks.advance = session_advance;
        h->hooks.stalled = session_stalled;
        if (!host_init(h, cfg, m)) {
            run_fail("module '" + path + "': out of module memory for the bitmaps");
        } else {
            rc = run_module(o, path, loader, m, h, &s);
            if (rc != RUN_ABANDONED)
                card_report(h, cfg.card_dir, dir + "/card");
        }
    }
    int unfreed = m ? host_release(h) : 0;

    if (!o.trace.empty() && !trace_close(&trace, &err) && rc != RUN_ABANDONED)
        rc = run_fail(out_user_text(trace_out, err));
    session_wav_to(&s, h, rc ? 0 : h->elapsed);
    if (s.wav_on && !wav_close(&s.wav, &err) && rc != RUN_ABANDONED)
        rc = run_fail("--wav: " + out_user_text(wav_out, err));
    if (rc == 0) {
        int64_t end_ms = (int64_t)h->elapsed;
        std::printf("  virtual time   %" PRId64 " ms (clock %d to %d)\n", end_ms, cfg.clock_start, host_clock(h));
        std::printf("  presents       %d\n", h->presents);
        std::printf("  beeps          %d\n", h->beeps);
        std::printf("  card           %d read, %d freed, %d left unfreed", h->reads, h->frees, unfreed);
        if (h->refused_paths || h->bad_frees)
            std::printf(", %d paths refused, %d bad frees", h->refused_paths, h->bad_frees);
        std::printf("\n");
        if (!o.trace.empty())
            std::printf("  trace          %s (%ld events)\n", o.trace.c_str(), trace.events);
        if (s.wav_on)
            std::printf("  wav            %s (%.3f s)\n", o.wav.c_str(), (double)end_ms / 1000.0);
        camera_report(o, loader, m, h, true);
        if (o.repeat > 1)
            std::printf("  repeats        %d selections, each from a fresh host; the figures above are the last's\n",
                        o.repeat);
    }
    if (edge->finish && edge->finish(edge->user, h, rc == 0) != 0)
        rc = 1;
    // All or nothing: a failed run leaves every earlier output as it was.
    if (rc == 0 && !o.trace.empty() && !out_commit(&trace_out, &err))
        rc = run_fail(err);
    if (rc == 0 && !o.wav.empty() && !out_commit(&wav_out, &err))
        rc = run_fail(err);
    out_abandon(&trace_out);
    out_abandon(&wav_out);
    if (m) {
        host_close(h);
        if (loader)
            loader->unload(m);
    }
    delete h;
    return rc;
}
