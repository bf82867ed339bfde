// test_beeper.cpp - the one-voice square-wave beeper: sample-exact starts,
// periods, cuts and ends, and the WAV file it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/beeper.h"
#include "media/wav.h"
#include "test_files.h"

namespace {

// The sign of each sample: '+', '-' or '0'.
std::string signs(const std::vector<int16_t> &s, size_t from, size_t to)
{
    std::string out;
    for (size_t i = from; i < to && i < s.size(); i++)
        out += s[i] > 0 ? '+' : s[i] < 0 ? '-' : '0';
    return out;
}

// Lengths of the runs of equal samples in [from, to).
std::vector<int> runs(const std::vector<int16_t> &s, size_t from, size_t to)
{
    std::vector<int> out;
    for (size_t i = from; i < to;) {
        size_t j = i;
        while (j < to && s[j] == s[i])
            j++;
        out.push_back(int(j - i));
        i = j;
    }
    return out;
}

TEST(Beeper, RendersUpToEnd)
{
    struct Case {
        int64_t end_ms;
        size_t samples;
    } cases[] = {{0, 0}, {-5, 0}, {1, 48}, {1000, 48000}, {111000, 5328000}};
    Beeper b;
    beeper_tone(&b, 0, 200000, 440);   // runs past every end
    for (const Case &c : cases)
        EXPECT_EQ(beeper_render(&b, c.end_ms).size(), c.samples) << "end " << c.end_ms;
    EXPECT_NE(beeper_render(&b, 1000).back(), 0) << "a tone past the end is cut, not dropped";
}

TEST(Beeper, ToneStartsAtItsSampleHighFirst)
{
    struct Case {
        int64_t start_ms;
        int hz;
    } cases[] = {{0, 100}, {1, 1000}, {1000, 100}, {1000, 437}, {12345, 55}};
    for (const Case &c : cases) {
        Beeper b;
        beeper_tone(&b, c.start_ms, 50, c.hz);
        std::vector<int16_t> s = beeper_render(&b, c.start_ms + 100);
        size_t at = size_t(c.start_ms) * 48;
        std::string before = signs(s, 0, at);
        EXPECT_EQ(before.find_first_not_of('0'), std::string::npos) << "sound before " << c.start_ms;
        EXPECT_EQ(signs(s, at, at + 1), "+") << "tone at " << c.start_ms << " ms";
    }
}

TEST(Beeper, AmplitudeIsModerateAndSymmetric)
{
    Beeper b;
    beeper_tone(&b, 0, 100, 100);
    std::vector<int16_t> s = beeper_render(&b, 100);
    EXPECT_GE(s[0], 2000);
    EXPECT_LE(s[0], 12000) << "too harsh for the bass line";
    EXPECT_EQ(s[240], -s[0]);
}

// Half periods are whole samples where 48000 / (2 hz) is whole; otherwise
// they alternate between the two nearest lengths and the pitch stays exact.
TEST(Beeper, HalfPeriodsMatchThePitch)
{
    struct Case {
        int hz;
        int short_half, long_half;
    } cases[] = {
        {100, 240, 240}, {1000, 24, 24}, {50, 480, 480}, {440, 54, 55}, {261, 91, 92}, {12000, 2, 2},
    };
    for (const Case &c : cases) {
        Beeper b;
        beeper_tone(&b, 1000, 1000, c.hz);
        std::vector<int16_t> s = beeper_render(&b, 2000);
        std::vector<int> r = runs(s, 48000, 96000);
        EXPECT_EQ(r.size(), size_t(2 * c.hz)) << c.hz << " Hz: half periods in one second";
        for (size_t i = 0; i < r.size(); i++)
            if (r[i] < c.short_half || r[i] > c.long_half) {
                ADD_FAILURE() << c.hz << " Hz: half period " << i << " is " << r[i] << " samples";
                break;
            }
    }
}

TEST(Beeper, HundredHertzPeriodIs480Samples)
{
    Beeper b;
    beeper_tone(&b, 1000, 100, 100);
    std::vector<int16_t> s = beeper_render(&b, 1200);
    for (size_t n = 0; n < 480 * 10; n++)
        ASSERT_EQ(s[48000 + n], s[48000 + n % 480]) << "sample " << n << " of the tone";
    EXPECT_EQ(signs(s, 48239, 48241), "+-");
    EXPECT_EQ(signs(s, 48479, 48481), "-+");
}

TEST(Beeper, ToneEndsAfterItsLength)
{
    struct Case {
        int64_t start_ms;
        int ms;
    } cases[] = {{0, 100}, {500, 1}, {500, 37}};
    for (const Case &c : cases) {
        Beeper b;
        beeper_tone(&b, c.start_ms, c.ms, 1000);
        std::vector<int16_t> s = beeper_render(&b, 1000);
        size_t end = size_t(c.start_ms + c.ms) * 48;
        EXPECT_NE(s[end - 1], 0) << c.ms << " ms at " << c.start_ms;
        std::string after = signs(s, end, s.size());
        EXPECT_EQ(after.find_first_not_of('0'), std::string::npos) << c.ms << " ms at " << c.start_ms;
    }
}

// One voice: a new tone cuts the one sounding, restarts the phase, and the
// cut tone does not come back after it.
TEST(Beeper, LaterToneCutsTheEarlier)
{
    Beeper b;
    beeper_tone(&b, 0, 1000, 100);   // would sound to sample 48000
    beeper_tone(&b, 5, 5, 1000);     // cuts at 240, ends at 480
    std::vector<int16_t> s = beeper_render(&b, 1000);
    EXPECT_EQ(signs(s, 0, 240), std::string(240, '+')) << "the first tone before the cut";
    EXPECT_EQ(signs(s, 240, 288), std::string(24, '+') + std::string(24, '-'))
        << "the second tone starts at its own phase";
    EXPECT_EQ(signs(s, 480, s.size()), std::string(s.size() - 480, '0')) << "the first tone came back";
}

// A request that makes no sound still cuts the tone before it, and the
// tone after it still sounds.
TEST(Beeper, SilentRequestsStillCut)
{
    struct Case {
        int ms, hz;
    } cases[] = {{0, 440}, {-3, 440}, {10, 0}, {10, -1}, {10, 30000}};
    for (const Case &c : cases) {
        Beeper b;
        beeper_tone(&b, 0, 1000, 100);
        beeper_tone(&b, 10, c.ms, c.hz);
        beeper_tone(&b, 20, 5, 1000);
        std::vector<int16_t> s = beeper_render(&b, 1000);
        EXPECT_NE(s[479], 0) << c.ms << " ms " << c.hz << " Hz";
        EXPECT_EQ(signs(s, 480, 960), std::string(480, '0')) << c.ms << " ms " << c.hz << " Hz";
        EXPECT_EQ(signs(s, 960, 961), "+") << "the tone after " << c.ms << " ms " << c.hz << " Hz";
    }
}

// The top of the range: 24 kHz, half the sample rate, is the highest pitch
// a 48 kHz stream holds (a half period a sample); one hertz more is silent.
TEST(Beeper, TwentyFourKilohertzIsTheHighestThatSounds)
{
    const struct {
        int hz;
        std::string first;   // signs of its first 8 samples
    } cases[] = {{24000, "+-+-+-+-"}, {24001, "00000000"}, {12000, "++--++--"}};
    for (const auto &c : cases) {
        Beeper b;
        beeper_tone(&b, 0, 10, c.hz);
        EXPECT_EQ(signs(beeper_render(&b, 10), 0, 8), c.first) << c.hz << " Hz";
    }
}

TEST(Beeper, OfToneBurstAtOneMsOnlyTheLastSounds)
{
    Beeper b;
    beeper_tone(&b, 100, 50, 100);
    beeper_tone(&b, 100, 50, 2000);
    beeper_tone(&b, 100, 20, 1000);
    std::vector<int16_t> s = beeper_render(&b, 200);
    std::vector<int> r = runs(s, 4800, 4800 + 20 * 48);
    EXPECT_EQ(r, std::vector<int>(40, 24)) << "only the 1000 Hz tone, from its start";
    EXPECT_EQ(signs(s, 4800 + 20 * 48, s.size()), std::string(s.size() - 4800 - 960, '0'));
}

// A module beeping in a loop without a sleep asks for tones at one ms
// without end: they must not pile up (a million held 16 MB, and a loop
// makes that many in a second), and the burst sounds as its last tone
// alone. Tones at other times are all kept.
TEST(Beeper, BurstAtOneMsHoldsOneToneWhateverItsLength)
{
    Beeper burst, last;
    beeper_tone(&burst, 5, 30, 300);
    for (int i = 0; i < 1000000; i++)
        beeper_tone(&burst, 100, 50, 100 + i % 1000);
    beeper_tone(&burst, 100, 20, 1000);
    beeper_tone(&burst, 101, 20, 500);
    beeper_tone(&last, 5, 30, 300);
    beeper_tone(&last, 100, 20, 1000);
    beeper_tone(&last, 101, 20, 500);
    EXPECT_EQ(burst.tones.size(), 3u);
    EXPECT_TRUE(beeper_render(&burst, 200) == beeper_render(&last, 200)) << "the burst sounds otherwise";
}

uint32_t le(const std::vector<uint8_t> &f, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | f[at + i];
    return v;
}

class BeeperWav : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = test_files::scratch_dir(); }
};

TEST_F(BeeperWav, HeaderFieldsAndSamples)
{
    Beeper b;
    beeper_tone(&b, 10, 20, 100);
    std::string path = dir + "/tone.wav", err;
    // Written in uneven pieces, as a run streams it.
    std::vector<int16_t> all = beeper_render(&b, 50);
    WavWriter w;
    ASSERT_TRUE(wav_open(&w, path, BEEPER_RATE, &err)) << err;
    for (size_t at = 0; at < all.size(); at += 1000)
        wav_write(&w, all.data() + at, std::min<size_t>(1000, all.size() - at));
    ASSERT_TRUE(wav_close(&w, &err)) << err;
    std::vector<uint8_t> f = test_files::read_bytes(path);
    const uint32_t samples = 50 * 48, data = samples * 2;
    ASSERT_EQ(f.size(), 44 + data);

    struct Field {
        size_t at;
        int bytes;
        uint32_t want;
        const char *name;
    } fields[] = {
        {4, 4, 36 + data, "RIFF size"}, {16, 4, 16, "fmt size"}, {20, 2, 1, "PCM"},
        {22, 2, 1, "channels"},         {24, 4, 48000, "rate"},  {28, 4, 96000, "byte rate"},
        {32, 2, 2, "block align"},      {34, 2, 16, "bits"},     {40, 4, data, "data size"},
    };
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "data");
    for (const Field &x : fields)
        EXPECT_EQ(le(f, x.at, x.bytes), x.want) << x.name;

    std::vector<int16_t> s = beeper_render(&b, 50);
    ASSERT_EQ(s.size(), samples);
    for (size_t i = 0; i < s.size(); i++)
        ASSERT_EQ(int16_t(le(f, 44 + 2 * i, 2)), s[i]) << "sample " << i;
}

// A live device or a video pipe pulls the sound in pieces as time goes: any
// cut of [0, end) into ranges must give the samples of one whole render,
// also where a piece starts inside a tone, at a cut-off or between notes.
TEST(BeeperRange, PiecesEqualTheWholeRender)
{
    Beeper b;
    beeper_tone(&b, 0, 30, 440);
    beeper_tone(&b, 20, 100, 1000);    // cuts the first
    beeper_tone(&b, 20, 50, 55);       // same ms: only this one sounds
    beeper_tone(&b, 200, 0, 300);      // silent, cuts nothing that sounds
    beeper_tone(&b, 250, 40, 30000);   // above what 48 kHz holds: silent
    beeper_tone(&b, 300, 500, 123);
    std::vector<int16_t> whole = beeper_render(&b, 1000);
    for (int64_t piece : {1, 7, 48, 480, 4799, 48000}) {
        std::vector<int16_t> got(whole.size());
        for (int64_t at = 0; at < (int64_t)whole.size(); at += piece) {
            int64_t to = std::min<int64_t>(at + piece, (int64_t)whole.size());
            beeper_render_range(&b, at, to, got.data() + at);
        }
        EXPECT_EQ(got, whole) << "pieces of " << piece << " samples";
    }
}

TEST_F(BeeperWav, UnwritablePathIsNamed)
{
    Beeper b;
    std::string path = dir + "/no/such/dir/x.wav", err;
    WavWriter w;
    EXPECT_FALSE(wav_open(&w, path, BEEPER_RATE, &err));
    EXPECT_NE(err.find(path), std::string::npos) << err;
}

}   // namespace
