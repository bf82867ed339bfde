// beeper.cpp - the camera's beeper: one square-wave voice on virtual time,
// rendered by range to 48 kHz mono 16-bit samples.
//
// A tone sounds from sample start_ms * 48 for ms * 48 samples, or until the
// next tone starts, whichever comes first: every tone request cuts the one
// before, even one that makes no sound itself (ms or hz not positive, or hz
// above the 24 kHz a 48 kHz stream can hold), and of several tones at the
// same ms only the last is heard. The wave's phase restarts at each tone;
// it is high for the first half period. Edges are not faded: a start or
// stop is a step of one amplitude, smaller than the two-amplitude step the
// wave itself makes every half period, and starts stay sample-exact.
#include "core/beeper.h"

#include <algorithm>

constexpr int BEEPER_AMPLITUDE = 6000;   // moderate, so the bass line is not harsh

int64_t beeper_sample_at(int64_t ms)
{
    const int64_t limit = int64_t(1) << 40;
    return std::max(-limit, std::min(ms, limit)) * BEEPER_SAMPLES_PER_MS;
}

// A tone at the same ms as the last one cuts it before it sounds, so it
// takes the last one's place: beeps without a sleep between them, however
// many, hold one tone, and what is heard is the same.
void beeper_tone(Beeper *b, int64_t start_ms, int ms, int hz)
{
    if (!b->tones.empty() && b->tones.back().start_ms == start_ms)
        b->tones.back() = {start_ms, ms, hz};
    else
        b->tones.push_back({start_ms, ms, hz});
}

void beeper_render_range(const Beeper *b, int64_t from, int64_t to, int16_t *out)
{
    if (to <= from)
        return;
    std::fill(out, out + (to - from), int16_t(0));
    const std::vector<BeeperTone> &tones = b->tones;
    // The first tone that can sound at `from`: the last one starting at or
    // before it (a later one cuts it), or the first one after it.
    size_t i =
        size_t(std::upper_bound(tones.begin(), tones.end(), from,
                                [](int64_t s, const BeeperTone &t) { return s < beeper_sample_at(t.start_ms); }) -
               tones.begin());
    if (i > 0)
        i--;
    for (; i < tones.size(); i++) {
        const BeeperTone &t = tones[i];
        int64_t start = beeper_sample_at(t.start_ms);
        if (start >= to)
            break;
        if (t.ms <= 0 || t.hz <= 0 || t.hz > BEEPER_RATE / 2)
            continue;
        int64_t end = start + int64_t(t.ms) * BEEPER_SAMPLES_PER_MS;
        if (i + 1 < tones.size())
            end = std::min(end, beeper_sample_at(tones[i + 1].start_ms));
        int64_t lo = std::max(start, from), hi = std::min(end, to);
        // Half periods counted exactly: sample n of the tone lies in half
        // period floor(n * 2 * hz / rate), so the average pitch is exact.
        int64_t two_hz = 2 * int64_t(t.hz);
        for (int64_t s = lo; s < hi; s++) {
            int64_t half = (s - start) * two_hz / BEEPER_RATE;
            out[s - from] = int16_t((half & 1) ? -BEEPER_AMPLITUDE : BEEPER_AMPLITUDE);
        }
    }
}

std::vector<int16_t> beeper_render(const Beeper *b, int64_t end_ms)
{
    int64_t total = std::max<int64_t>(beeper_sample_at(end_ms), 0);
    std::vector<int16_t> out(size_t(total), 0);
    beeper_render_range(b, 0, total, out.data());
    return out;
}
