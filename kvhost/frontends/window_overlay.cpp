// window_overlay.cpp - the window's overlay layer (see window_overlay.h).
#include "frontends/window_overlay.h"

#include <algorithm>
#include <cinttypes>

#include "core/font.h"
#include "kelvane.h"
#include "util/text.h"

namespace {

constexpr uint32_t PANEL = 0xc0000000u;   // black, three quarters opaque
constexpr uint32_t TEXT = 0xffe8e8e8u, DIM = 0xffa0a0a0u, WARN = 0xffff6060u;
constexpr uint32_t MODULE = 0xff56b4e9u, HELPER = 0xffe69f00u, HOST = 0xff009e73u, BUDGET = 0xffff2828u;

void rect(OverlayLayer *l, int x0, int y0, int x1, int y1, uint32_t c)
{
    x0 = std::max(0, x0), y0 = std::max(0, y0), x1 = std::min(l->w, x1), y1 = std::min(l->h, y1);
    for (int y = y0; y < y1; y++)
        std::fill(l->px.begin() + (size_t)y * l->w + x0, l->px.begin() + (size_t)y * l->w + std::max(x0, x1), c);
}

// Through the host font: drawn at the top of a scratch bitmap, copied in
// `c`, the scratch's rows cleared again. Returns the width.
int text(OverlayLayer *l, int x, int y, const std::string &s, uint32_t c)
{
    static std::vector<uint8_t> bitmap(BMP_PITCH * BMP_HEIGHT);
    int w = std::min(font_draw(bitmap.data(), 0, 0, s.c_str(), 1, 0), BMP_PITCH);
    for (int yy = 0; yy < FONT_HEIGHT; yy++)
        for (int xx = 0; xx < w; xx++) {
            uint8_t &b = bitmap[(size_t)yy * BMP_PITCH + xx];
            if (b == 1 && x + xx >= 0 && x + xx < l->w && y + yy >= 0 && y + yy < l->h)
                l->px[(size_t)(y + yy) * l->w + x + xx] = c;
            b = 0;
        }
    return w;
}

std::string mega(uint64_t v) { return format("%.2f M", (double)v / 1e6); }

}   // namespace

void overlay_clear(OverlayLayer *l, int w, int h)
{
    l->w = w;
    l->h = h;
    l->px.assign((size_t)w * h, 0);
}

std::vector<std::string> overlay_wrap(const std::string &s, size_t width)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t n = std::min(width, s.size() - at);
        if (at + n < s.size()) {
            size_t space = s.rfind(' ', at + n);
            if (space != std::string::npos && space > at + width / 2)
                n = space - at + 1;
        }
        out.push_back(s.substr(at, n));
        at += n;
    }
    return out;
}

void overlay_hud(OverlayLayer *l, const HudView &v)
{
    // A panel along the bottom edge: two lines of text over the bar graph.
    const int x0 = 6, x1 = l->w - 6, y1 = l->h - 6, gh = 96, y0 = y1 - gh - 2 * FONT_HEIGHT - 14;
    rect(l, x0, y0, x1, y1, PANEL);
    std::string line1 = format_time_ms(v.now_ms) + (v.scene.empty() ? "" : "  " + v.scene);
    text(l, x0 + 6, y0 + 4, line1, TEXT);
    const HudFrame *last = v.recent.empty() ? nullptr : &v.recent.back();
    std::string line2;
    double scale;   // graph units a pixel
    double budget;
    if (v.camera) {
        budget = (double)CAMERA_BUDGET;
        line2 = "frame " + (last ? mega(last->cost.total()) : std::string("-")) + " of 2.20 M";
        if (v.have_worst)
            line2 += "  worst " + mega(v.worst.cost.total()) + " at " + format_time_ms(v.worst.cost.t);
    } else {
        budget = 33.0;
        line2 = "frame " + (last ? format("%.2f ms", last->wall_ms) : std::string("-")) + " here";
        if (v.have_worst)
            line2 += "  worst " + format("%.2f ms", v.worst.wall_ms) + " at " + format_time_ms(v.worst.cost.t);
    }
    text(l, x0 + 6, y0 + 4 + FONT_HEIGHT, line2, TEXT);
    // Legend on the first line's right.
    if (v.camera) {
        int lx = x1 - 6 - (int)(std::string("module helpers host").size() + 6) * FONT_WIDTH;
        for (auto [name, c] :
             {std::pair<const char *, uint32_t>{"module", MODULE}, {"helpers", HELPER}, {"host", HOST}}) {
            rect(l, lx, y0 + 10, lx + 10, y0 + 20, c);
            lx += 14 + text(l, lx + 14, y0 + 4, name, c) + FONT_WIDTH;
        }
    } else {
        text(l, x1 - 6 - (int)v.module_hint.size() * FONT_WIDTH, y0 + 4, v.module_hint, DIM);
    }
    // The graph: one bar per frame, the newest at the right, over the last
    // HUD_SPAN_MS; the top is the larger of 1.5 budgets and the worst shown.
    const int gx0 = x0 + 6, gx1 = x1 - 6, gy1 = y1 - 6, gy0 = gy1 - gh + 8;
    double top = budget * 1.5;
    for (const HudFrame &f : v.recent)
        top = std::max(top, v.camera ? (double)f.cost.total() : f.wall_ms);
    scale = top / (gy1 - gy0);
    int64_t t_end = v.now_ms, t_start = t_end - HUD_SPAN_MS;
    double px_per_ms = (double)(gx1 - gx0) / HUD_SPAN_MS;
    for (size_t i = 0; i < v.recent.size(); i++) {
        const HudFrame &f = v.recent[i];
        int64_t next = i + 1 < v.recent.size() ? v.recent[i + 1].cost.t : t_end;
        int bx0 = gx0 + (int)((double)(f.cost.t - t_start) * px_per_ms);
        int bx1 = std::max(bx0 + 1, gx0 + (int)((double)(next - t_start) * px_per_ms) - 1);
        bx0 = std::max(bx0, gx0);
        bx1 = std::min(bx1, gx1);
        if (bx1 <= bx0)
            continue;
        int y = gy1;
        auto stack = [&](double value, uint32_t c) {
            int hpx = (int)(value / scale + 0.5);
            rect(l, bx0, y - hpx, bx1, y, c);
            y -= hpx;
        };
        if (v.camera) {
            stack((double)f.cost.module, MODULE);
            stack((double)f.cost.helper, HELPER);
            stack((double)f.cost.host, HOST);
        } else {
            stack(f.wall_ms, MODULE);
        }
    }
    // The budget over the bars, its label on a box of its own at the left.
    int by = gy1 - (int)(budget / scale + 0.5);
    rect(l, gx0, by - 1, gx1, by + 1, BUDGET);
    std::string label = v.camera ? "budget 2.2 M = 33 ms" : "33 ms";
    rect(l, gx0, by - FONT_HEIGHT - 2, gx0 + 4 + (int)label.size() * FONT_WIDTH, by - 1, 0xe0000000u);
    text(l, gx0 + 2, by - FONT_HEIGHT - 1, label, WARN);
}

// The compiler's typographic quotes as the font has them; other
// characters beyond ASCII stay for the font to show as '?'.
std::string plain_quotes(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // U+2018, U+2019 (single) and U+201C, U+201D (double): E2 80 98/99/9C/9D.
        if (i + 2 < s.size() && (uint8_t)s[i] == 0xe2 && (uint8_t)s[i + 1] == 0x80) {
            uint8_t c = (uint8_t)s[i + 2];
            if (c == 0x98 || c == 0x99 || c == 0x9c || c == 0x9d) {
                out += c < 0x9c ? '\'' : '"';
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

void overlay_build_error(OverlayLayer *l, const std::string &title, const std::string &first_error)
{
    const size_t width = (size_t)(l->w - 24) / FONT_WIDTH;
    // The message wrapped; the source and caret lines under it cut, so the
    // caret stays under its column.
    std::vector<std::string> lines;
    std::string message = plain_quotes(first_error);
    for (size_t at = 0, n = 0; at <= message.size(); n++) {
        size_t nl = message.find('\n', at);
        std::string line = message.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (n == 0) {
            lines = overlay_wrap(line, width);
        } else {
            lines.push_back(line.substr(0, width));
        }
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    if (lines.size() > 8)
        lines.resize(8);
    int y0 = 6, y1 = y0 + 8 + (int)(lines.size() + 1) * FONT_HEIGHT + 4;
    rect(l, 6, y0, l->w - 6, y1, 0xf0400000u);
    text(l, 12, y0 + 4, title, 0xffffd040u);
    for (size_t i = 0; i < lines.size(); i++)
        text(l, 12, y0 + 4 + (int)(i + 1) * FONT_HEIGHT, lines[i], TEXT);
}

void overlay_progress(OverlayLayer *l, const std::string &label, double done)
{
    done = std::min(1.0, std::max(0.0, done));
    int w = std::min(l->w - 40, std::max(360, (int)label.size() * FONT_WIDTH + 24));
    int x0 = (l->w - w) / 2, y0 = l->h / 2 - 40, x1 = x0 + w, y1 = y0 + 72;
    rect(l, x0, y0, x1, y1, PANEL);
    text(l, x0 + 12, y0 + 8, label, TEXT);
    rect(l, x0 + 12, y0 + 44, x1 - 12, y0 + 60, 0xff404040u);
    rect(l, x0 + 12, y0 + 44, x0 + 12 + (int)((x1 - x0 - 24) * done), y0 + 60, MODULE);
}

void overlay_note(OverlayLayer *l, const std::string &note)
{
    int w = (int)note.size() * FONT_WIDTH + 12;
    rect(l, l->w - 6 - w, 6, l->w - 6, 6 + FONT_HEIGHT + 4, PANEL);
    text(l, l->w - w, 8, note, TEXT);
}
