// wav.cpp - the streamed WAV writer.
#include "media/wav.h"

#include <cerrno>
#include <cstring>

#include "util/files.h"

// The RIFF size field counts 36 header bytes plus the samples in 32 bits, so this is the largest
// data size for which the sum in wav_header does not wrap.
static const uint64_t WAV_MAX_DATA = 0xffffffffull - 36;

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

static void wav_header(uint8_t h[44], int rate, uint32_t data_bytes)
{
    std::memcpy(h + 0, "RIFF", 4);
    put_u32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);   // fmt chunk size
    put_u16(h + 20, 1);    // PCM
    put_u16(h + 22, 1);    // mono
    put_u32(h + 24, (uint32_t)rate);
    put_u32(h + 28, (uint32_t)rate * 2);   // bytes per second
    put_u16(h + 32, 2);                    // bytes per frame
    put_u16(h + 34, 16);                   // bits per sample
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

// Only the first failure's text is kept, so an error that follows from it, say at fclose, does not
// replace the cause.
static void wav_fail(WavWriter *w, const std::string &why)
{
    if (!w->failed)
        w->err = w->path + ": " + why;
    w->failed = true;
}

bool wav_open(WavWriter *w, const std::string &path, int rate, std::string *err)
{
    *w = WavWriter();
    w->path = path;
    w->rate = rate;
    w->f = file_open_write(path);
    if (!w->f) {
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    uint8_t h[44];
    wav_header(h, rate, 0);
    // A short write here is recorded in w and does not stop the open; wav_close reports it.
    if (std::fwrite(h, 1, sizeof h, w->f) != sizeof h)
        wav_fail(w, std::string("cannot be written: ") + std::strerror(errno));
    return true;
}

bool wav_can_hold(WavWriter *w, uint64_t total)
{
    // Dividing the limit, not doubling total, keeps a huge total from overflowing. Two bytes a
    // sample give at most 2147483629 samples.
    if (total <= WAV_MAX_DATA / 2)
        return true;
    wav_fail(w, std::to_string(total) + " samples (" + std::to_string(total / 48000 / 60) +
                    " minutes) are too many for a WAV file");
    return false;
}

void wav_write(WavWriter *w, const int16_t *s, size_t n)
{
    if (w->failed || !n)
        return;
    // Checked for the whole call before any of it is written, so a block that would cross the
    // limit leaves no part in the file.
    if ((w->samples + n) * 2 > WAV_MAX_DATA) {
        wav_fail(w, std::to_string(w->samples + n) + " samples are too many for a WAV file");
        return;
    }
    uint8_t buf[8192];
    while (n) {
        // The buffer holds 4096 samples: a call with 10000 goes out as 4096, 4096 and 1808.
        size_t k = n < sizeof buf / 2 ? n : sizeof buf / 2;
        for (size_t i = 0; i < k; i++)
            put_u16(buf + 2 * i, (uint16_t)s[i]);
        if (std::fwrite(buf, 2, k, w->f) != k) {
            wav_fail(w, std::string("cannot be written: ") + std::strerror(errno));
            return;
        }
        s += k;
        n -= k;
        w->samples += k;
    }
}

bool wav_close(WavWriter *w, std::string *err)
{
    if (!w->f)
        return false;
    if (!w->failed) {
        uint8_t h[44];
        // The cast loses nothing, since wav_write keeps samples * 2 within WAV_MAX_DATA.
        wav_header(h, w->rate, (uint32_t)(w->samples * 2));
        if (std::fseek(w->f, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, w->f) != sizeof h)
            wav_fail(w, std::string("cannot be written: ") + std::strerror(errno));
    }
    // Closing flushes what stdio still buffers, so a full disk may show up only here. It runs
    // after a failure too, to release the handle.
    if (std::fclose(w->f) != 0)
        wav_fail(w, std::string("cannot be written: ") + std::strerror(errno));
    w->f = nullptr;
    if (w->failed)
        *err = w->err;
    return !w->failed;
}
