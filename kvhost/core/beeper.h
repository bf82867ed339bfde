// beeper.h - the camera's beeper as a square wave, one voice, 48 kHz mono.
//
// Tones are given in virtual milliseconds; a tone starts at the sample
// start_ms * 48 after the beeper's origin, and a new tone cuts off one that
// is still sounding.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int BEEPER_RATE = 48000;

struct BeeperTone {
    int64_t start_ms;   // virtual time since the beeper's origin
    int ms;
    int hz;
};

struct Beeper {
    std::vector<BeeperTone> tones;
};

void beeper_tone(Beeper *b, int64_t start_ms, int ms, int hz);

// The samples from the origin to end_ms, signed 16-bit.
std::vector<int16_t> beeper_render(const Beeper *b, int64_t end_ms);

// Writes the samples as a RIFF/WAVE file. Returns false with *err set on failure.
bool beeper_write_wav(const Beeper *b, int64_t end_ms, const std::string &path, std::string *err);
