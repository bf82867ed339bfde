// window_overlay.h - what the window draws over the module's picture: the
// camera-cost overlay (--hud, C), a failed build's first error, the
// catching-up bar of a reload, and the building note.
//
// Everything is drawn into a layer of its own, ARGB with alpha, the size
// of the visible window, which the window lays over the picture; the
// module's bitmaps are never touched, so a run's trace is the same with
// the overlay on or off. Text is the host font (12 x 24), so it reads at
// scale 1.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "frontends/camera_cost.h"

struct OverlayLayer {
    int w = 0, h = 0;
    std::vector<uint32_t> px;   // ARGB, alpha in the top byte
};

void overlay_clear(OverlayLayer *l, int w, int h);

// A frame as the overlay shows it: the camera cost of a .mo's frame, or
// this machine's time for a native one.
struct HudFrame {
    CostFrame cost;
    double wall_ms = 0;   // native: the module's time for the frame here
};

// What the cost overlay shows; the window keeps it up to date.
struct HudView {
    bool camera = false;           // a .mo: instructions; else wall ms
    int64_t now_ms = 0;            // since the selection
    std::string scene;             // "" when the module names none
    std::deque<HudFrame> recent;   // the last few seconds, oldest first
    bool have_worst = false;
    HudFrame worst;
    std::string module_hint;   // native: the .mo to run for camera cost
};

// How many ms of frames the bar graph spans.
constexpr int64_t HUD_SPAN_MS = 4000;

void overlay_hud(OverlayLayer *l, const HudView &v);

// A failed build (or a module that stopped on a fault): `title`, then the
// first error (already cut to what matters), in a box at the top.
void overlay_build_error(OverlayLayer *l, const std::string &title, const std::string &first_error);

// The reload's catch-up: `label` and a bar `done` (0 to 1) in the middle.
void overlay_progress(OverlayLayer *l, const std::string &label, double done);

// A short note in the top right corner ("building ...").
void overlay_note(OverlayLayer *l, const std::string &note);

// `text` cut into lines of at most `width` characters, at spaces where it can.
std::vector<std::string> overlay_wrap(const std::string &text, size_t width);
