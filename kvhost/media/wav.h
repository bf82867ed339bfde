// wav.h - 16-bit mono PCM WAV files, written as a stream: the header first
// with its sizes left open, then samples as they come, then the sizes.
//
// RIFF/WAVE, PCM: a 44-byte header (RIFF chunk, 16-byte "fmt " chunk,
// "data" chunk header) and the samples, all little-endian. A WAV file holds
// at most 2^32 - 37 bytes of samples; more is an error, found while
// writing, before the disk fills.
//
// Every function returns false with *err naming the file on failure.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct WavWriter {
    FILE *f = nullptr;
    std::string path;
    int rate = 0;
    uint64_t samples = 0;
    bool failed = false;
    std::string err;   // the first failure
};

bool wav_open(WavWriter *w, const std::string &path, int rate, std::string *err);
// Fails the file (reported by wav_close) when it could never hold `total`
// samples, before any of them is written. Returns whether it can.
bool wav_can_hold(WavWriter *w, uint64_t total);
// Appends n samples. After a failure it does nothing; wav_close reports it.
void wav_write(WavWriter *w, const int16_t *s, size_t n);
// Fills in the sizes and closes.
bool wav_close(WavWriter *w, std::string *err);
