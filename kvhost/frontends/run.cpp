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

int run_fail(const std::string &msg)
{
    std::fprintf(stderr, "kvhost run: %s\n", msg.c_str());
    return 1;
}

static bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Session {
    RunEdge *edge;
    bool wav_on = false;
    WavWriter wav;
    int64_t wav_done = 0;        // samples written
    std::vector<int16_t> chunk;
};

// Writes the beeper's samples up to virtual time `ms`, a piece at a time.
static void session_wav_to(Session *s, Host *h, uint64_t ms)
{
    if (!s->wav_on)
        return;
    int64_t to = beeper_sample_at((int64_t)ms);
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

static void session_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Session *s = (Session *)user;
    session_wav_to(s, h, from);
    if (s->edge->advance)
        s->edge->advance(s->edge->user, h, from, to);
}

// Load, init, select, deinit, unload. Returns 0 or 1.
static int run_module(const RunOptions &o, const std::string &path, HostModule *m, Host *h, RunEdge *edge)
{
    host_module_init(h);
    std::string err;
    const HostMenuEntry *e = host_find_entry(h, o.select, &err);
    if (!e || !e->select) {
        run_fail("module '" + path + "': " + (e ? "its menu entry has no select action" : err));
        host_module_deinit(h);
        return 1;
    }
    std::string entry_name = e->menu + "/" + e->name;
    if (edge->selected)
        edge->selected(edge->user, h);
    host_select(h, *e);
    if (edge->returned)
        edge->returned(edge->user, h);
    host_module_deinit(h);
    h->menu.clear();
    std::printf("kvhost run: '%s' of %s, %s\n", entry_name.c_str(), m->path.c_str(), edge->mode);
    return 0;
}

int run_session(const RunOptions &o, RunEdge *edge)
{
    std::string dir = run_exe_dir();
    std::string path = o.module.empty() ? dir + "/demo.so" : o.module;
    HostConfig cfg;
    cfg.clock_start = (int)o.clock_start;
    cfg.work_ms = (int)o.work_ms;
    cfg.seed = (uint32_t)o.seed;
    cfg.halfshutter_at = o.halfshutter_at;
    cfg.shutdown_at = o.shutdown_at;
    cfg.card_dir = o.card.empty() ? dir + "/card" : o.card;
    if (!is_dir(cfg.card_dir)) {
        if (!o.card.empty())
            return run_fail("card folder '" + o.card + "' is not a folder");
        std::fprintf(stderr, "kvhost run: note: no card folder at '%s'; every card file is missing\n",
                     cfg.card_dir.c_str());
    }

    Host *h = new Host();
    std::string err;
    if (edge->start && !edge->start(edge->user, h, &err)) {
        delete h;
        return run_fail(err);
    }
    Trace trace;
    if (!o.trace.empty() && !trace_open(&trace, o.trace, &err)) {
        delete h;
        return run_fail(err);
    }
    Session s;
    s.edge = edge;
    if (!o.wav.empty()) {
        if (!wav_open(&s.wav, o.wav, BEEPER_RATE, &err)) {
            if (!o.trace.empty())
                trace_close(&trace, &err);
            delete h;
            return run_fail(err);
        }
        s.wav_on = true;
    }

    int rc = 1;
    HostModule *m = nullptr;
    const ModuleLoader *loader = loader_for_file(path, &err);
    if (loader)
        m = loader->load(path, o.loader, &err);
    if (!m) {
        run_fail(err);
    } else {
        h->trace = o.trace.empty() ? nullptr : &trace;
        h->hooks.user = &s;
        h->hooks.present = session_present;
        h->hooks.advance = session_advance;
        if (!host_init(h, cfg, m))
            run_fail("module '" + path + "': out of module memory for the bitmaps");
        else
            rc = run_module(o, path, m, h, edge);
    }
    int unfreed = m ? host_release(h) : 0;

    if (!o.trace.empty() && !trace_close(&trace, &err))
        rc = run_fail(err);
    session_wav_to(&s, h, rc ? 0 : h->elapsed);
    if (s.wav_on && !wav_close(&s.wav, &err))
        rc = run_fail(err);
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
        if (edge->finish && edge->finish(edge->user, h) != 0)
            rc = 1;
    }
    if (m) {
        host_close(h);
        loader->unload(m);
    }
    delete h;
    return rc;
}
