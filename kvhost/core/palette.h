// palette.h - the host's 256 overlay colours.
//
// Index 0 is clear (shown black), 1 white, 2 black, 38..79 a gray ramp that
// gets lighter as the index rises, 109..130 a fire ramp from yellow-white
// (109) to deep red (130); the rest are varied colours for far stars.
#pragma once
#include <cstdint>

struct Rgb {
    uint8_t r, g, b;
};

extern const Rgb kv_palette[256];
