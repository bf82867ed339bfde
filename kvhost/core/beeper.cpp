// beeper.cpp - the camera's beeper: one square-wave voice on virtual time,
// rendered to 48 kHz mono 16-bit samples and written as a WAV file.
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
#include <cerrno>
#include <cstdio>
#include <cstring>

constexpr int BEEPER_AMPLITUDE = 6000;   // moderate, so the bass line is not harsh
constexpr int64_t SAMPLES_PER_MS = BEEPER_RATE / 1000;

// Milliseconds to a sample index; clamped far beyond any real run so that
// nothing overflows.
static int64_t sample_at(int64_t ms)
{
    const int64_t limit = int64_t(1) << 40;
    return std::max(-limit, std::min(ms, limit)) * SAMPLES_PER_MS;
}

void beeper_tone(Beeper *b, int64_t start_ms, int ms, int hz)
{
    b->tones.push_back({start_ms, ms, hz});
}

std::vector<int16_t> beeper_render(const Beeper *b, int64_t end_ms)
{
    int64_t total = std::max<int64_t>(sample_at(end_ms), 0);
    std::vector<int16_t> out(size_t(total), 0);

    // Tones come in call order, which is time order: virtual time never
    // runs backwards.
    const std::vector<BeeperTone> &tones = b->tones;

    for (size_t i = 0; i < tones.size(); i++) {
        const BeeperTone &t = tones[i];
        if (t.ms <= 0 || t.hz <= 0 || t.hz > BEEPER_RATE / 2)
            continue;
        int64_t start = sample_at(t.start_ms);
        int64_t end = start + int64_t(t.ms) * SAMPLES_PER_MS;
        if (i + 1 < tones.size())
            end = std::min(end, sample_at(tones[i + 1].start_ms));
        int64_t from = std::max<int64_t>(start, 0), to = std::min(end, total);
        // Half periods counted exactly: sample n of the tone lies in half
        // period floor(n * 2 * hz / rate), so the average pitch is exact.
        int64_t two_hz = 2 * int64_t(t.hz);
        for (int64_t s = from; s < to; s++) {
            int64_t half = (s - start) * two_hz / BEEPER_RATE;
            out[size_t(s)] = int16_t((half & 1) ? -BEEPER_AMPLITUDE : BEEPER_AMPLITUDE);
        }
    }
    return out;
}

static void put_u16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

static void put_u32(uint8_t *p, uint32_t v)
{
    put_u16(p, v & 0xffff);
    put_u16(p + 2, v >> 16);
}

// RIFF/WAVE, PCM: a 44-byte header (RIFF chunk, 16-byte "fmt " chunk,
// "data" chunk header) and the samples, all little-endian.
bool beeper_write_wav(const Beeper *b, int64_t end_ms, const std::string &path, std::string *err)
{
    std::vector<int16_t> samples = beeper_render(b, end_ms);
    uint64_t data_bytes = uint64_t(samples.size()) * 2;
    if (data_bytes > 0xffffffffull - 36) {
        if (err)
            *err = path + ": " + std::to_string(samples.size()) + " samples are too many for a WAV file";
        return false;
    }

    uint8_t h[44];
    std::memcpy(h + 0, "RIFF", 4);
    put_u32(h + 4, uint32_t(36 + data_bytes));
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);                  // fmt chunk size
    put_u16(h + 20, 1);                   // PCM
    put_u16(h + 22, 1);                   // mono
    put_u32(h + 24, BEEPER_RATE);
    put_u32(h + 28, BEEPER_RATE * 2);     // bytes per second
    put_u16(h + 32, 2);                   // bytes per frame
    put_u16(h + 34, 16);                  // bits per sample
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, uint32_t(data_bytes));

    std::vector<uint8_t> pcm(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); i++)
        put_u16(&pcm[i * 2], uint16_t(samples[i]));

    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (err)
            *err = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h &&
              std::fwrite(pcm.data(), 1, pcm.size(), f) == pcm.size();
    int saved = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok && err)
        *err = path + ": write failed: " + std::strerror(saved);
    return ok;
}
