// beeper.h - the camera's beeper as a square wave, one voice, 48 kHz mono.
//
// Tones are given in virtual milliseconds; a tone starts at the sample
// start_ms * 48 after the beeper's origin, and a new tone cuts off one that
// is still sounding. The sound is rendered by range, so a WAV file, a live
// audio device and a video pipe can each pull it as the run goes: samples
// before the current virtual time never change once it has passed them.
#pragma once
#include <cstdint>
#include <vector>

constexpr int BEEPER_RATE = 48000;
constexpr int64_t BEEPER_SAMPLES_PER_MS = BEEPER_RATE / 1000;

struct BeeperTone {
    int64_t start_ms;   // virtual time since the beeper's origin
    int ms;
    int hz;
};

struct Beeper {
    std::vector<BeeperTone> tones;   // in call order, which is time order; one a ms at most
};

void beeper_tone(Beeper *b, int64_t start_ms, int ms, int hz);

// The sample index of virtual time `ms`, clamped far beyond any real run
// so that nothing overflows.
int64_t beeper_sample_at(int64_t ms);

// Samples [from, to) (sample indices from the origin), signed 16-bit, into
// out[0, to - from). Exact once virtual time has reached `to` / 48 ms.
void beeper_render_range(const Beeper *b, int64_t from, int64_t to, int16_t *out);

// The samples from the origin to end_ms.
std::vector<int16_t> beeper_render(const Beeper *b, int64_t end_ms);
