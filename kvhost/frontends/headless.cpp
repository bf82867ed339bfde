// headless.cpp - `kvhost run --headless`: the run on the virtual clock, as
// fast as the machine goes, writing what was asked for besides the run
// layer's trace and WAV: every frame as a PNG, and a contact sheet.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "frontends/edges.h"
#include "media/image.h"
#include "util/outfile.h"

// ---- the headless edge ---------------------------------------------------

struct Headless {
    std::string frames_dir;
    OutFile frames_out, sheet_out;   // frames go to frames_out.temp until the run is done
    int frames_written = 0;
    std::string frame_err;   // the first failure; later frames are not tried

    std::string sheet_path;
    std::vector<int64_t> sheet_at;   // ms after the select
    std::vector<SheetFrame> sheet;   // in the order of sheet_at
    std::vector<bool> taken;
    bool selected = false;
    uint64_t select_elapsed = 0;   // host elapsed at the select
};

// The frames folder is made anew beside the old one and replaces it when
// the run is done, so it never mixes two runs.
static bool headless_start(void *user, Host *, std::string *err)
{
    Headless *f = (Headless *)user;
    if (!f->frames_dir.empty() && !out_begin(&f->frames_out, "--frames", f->frames_dir, true, err))
        return false;
    if (!f->sheet_path.empty() && !out_begin(&f->sheet_out, "--contact-sheet", f->sheet_path, false, err))
        return false;
    return true;
}

static void headless_present(void *user, Host *h, int n)
{
    Headless *f = (Headless *)user;
    if (f->frames_dir.empty() || !f->frame_err.empty())
        return;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%05d.png", n);
    std::string err;
    if (!image_write_png(f->frames_out.temp + "/" + name, image_from_window(h->displayed), &err)) {
        f->frame_err = "--frames: " + out_user_text(f->frames_out, err);
        // The module cannot be stopped from here but through the host: ask it to end.
        host_request_shutdown(h);
        return;
    }
    out_dir_add(&f->frames_out, name);
    f->frames_written++;
}

static void sheet_take(Headless *f, size_t i, const uint8_t *displayed)
{
    f->sheet[i].t_ms = (int)f->sheet_at[i];
    f->sheet[i].bitmap.assign(displayed, displayed + HOST_BITMAP_BYTES);
    f->taken[i] = true;
}

// What is displayed while time runs from `from` to `to` is the frame on
// screen at every instant in [from, to): at T it is the frame after all the
// calls made at T.
static void headless_advance(void *user, Host *h, uint64_t from, uint64_t to)
{
    Headless *f = (Headless *)user;
    if (!f->selected)
        return;
    for (size_t i = 0; i < f->sheet_at.size(); i++) {
        uint64_t at = f->select_elapsed + (uint64_t)f->sheet_at[i];
        if (!f->taken[i] && at >= from && at < to)
            sheet_take(f, i, h->displayed);
    }
}

static void headless_selected(void *user, Host *h)
{
    Headless *f = (Headless *)user;
    f->selected = true;
    f->select_elapsed = h->elapsed;
}

// Times not passed yet show the frame left on screen.
static void headless_returned(void *user, Host *h)
{
    Headless *f = (Headless *)user;
    for (size_t i = 0; i < f->sheet_at.size(); i++) {
        if (f->taken[i])
            continue;
        if (f->select_elapsed + (uint64_t)f->sheet_at[i] > h->elapsed)
            std::fprintf(stderr,
                         "kvhost run: --sheet-at %" PRId64 " is after the end of the run (%" PRIu64
                         " ms); the sheet shows the last frame\n",
                         f->sheet_at[i], h->elapsed - f->select_elapsed);
        sheet_take(f, i, h->displayed);
    }
}

static int headless_finish(void *user, Host *, bool ok)
{
    Headless *f = (Headless *)user;
    int rc = 0;
    std::string err;
    if (ok && !f->frames_dir.empty()) {
        if (!f->frame_err.empty())
            rc = run_fail(f->frame_err + "; the run was stopped there");
        else if (!out_commit(&f->frames_out, &err))
            rc = run_fail(err);
        else
            std::printf("  frames         %s (%d PNG files)\n", f->frames_dir.c_str(), f->frames_written);
    }
    if (ok && rc == 0 && !f->sheet_path.empty()) {
        if (!image_write_png(f->sheet_out.temp, image_contact_sheet(f->sheet), &err))
            rc = run_fail("--contact-sheet: " + out_user_text(f->sheet_out, err));
        else if (!out_commit(&f->sheet_out, &err))
            rc = run_fail(err);
        else
            std::printf("  contact sheet  %s (%zu frames)\n", f->sheet_path.c_str(), f->sheet.size());
    }
    out_abandon(&f->frames_out);
    out_abandon(&f->sheet_out);
    return rc;
}

int headless_run(const RunOptions &ro, const HeadlessOptions &o)
{
    Headless f;
    f.frames_dir = o.frames;
    f.sheet_path = o.sheet;
    f.sheet_at = o.sheet_at;
    f.sheet.resize(o.sheet_at.size());
    f.taken.assign(o.sheet_at.size(), false);
    RunEdge edge;
    edge.user = &f;
    edge.outputs = {{"--frames", o.frames, true}, {"--contact-sheet", o.sheet}};
    edge.start = headless_start;
    edge.present = headless_present;
    edge.advance = headless_advance;
    edge.selected = headless_selected;
    edge.returned = headless_returned;
    edge.finish = headless_finish;
    return run_session(ro, &edge);
}
