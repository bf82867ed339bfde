// test_music.cpp - the bass-line sequencer: carries, bursts, wrap of the
// table and of the clock, and the beat flag.
#include <gtest/gtest.h>

#include <climits>

#include "demo.h"
#include "fake_host.h"

namespace {

struct MusicCase {
    const char *what;
    // carried is time in ms not yet turned into notes and goes negative when the clock steps back;
    // row runs from 0 to 31; inv is 0 or 1 and flips with each note.
    int carried, row, inv;   // state before the call
    int start, current;      // the call
    int notes, carried_after, row_after, inv_after;
};

// Each row follows from carried + (current - start): every full 250 ms gives one note and the rest
// stays carried. Five notes: 200 + 1100 = 1300, which is 5 * 250 with 50 left, and an odd count
// flips the flag from 0 to 1. In the wrap case the difference across the int limits is 99 + 1 +
// 150 = 250, exactly one note.
const MusicCase music_cases[] = {
    {"no time passes", 0, 0, 0, 500, 500, 0, 0, 0, 0},
    {"under one note is carried", 0, 0, 0, 0, 249, 0, 249, 0, 0},
    {"exactly one note", 0, 0, 0, 0, 250, 1, 0, 1, 1},
    {"carry completes a note", 249, 3, 1, 10, 11, 1, 0, 4, 0},
    {"a second's burst leaves the flag", 0, 0, 0, 0, 1000, 4, 0, 4, 0},
    {"five notes and a remainder", 200, 0, 0, 0, 1100, 5, 50, 5, 1},
    {"after row 31 comes row 0", 0, 31, 0, 0, 250, 1, 0, 0, 1},
    {"backwards time is owed", 0, 7, 1, 500, 400, 0, -100, 7, 1},
    {"a debt is paid first", -100, 7, 1, 0, 333, 0, 233, 7, 1},
    {"the clock wraps", 0, 0, 0, INT_MAX - 99, INT_MIN + 150, 1, 0, 1, 1},
};

// Found by googletest through the argument's type, so a failure shows the case's description
// instead of raw bytes.
void PrintTo(const MusicCase &c, std::ostream *os) { *os << c.what; }

class MusicTest : public ::testing::TestWithParam<MusicCase> {
protected:
    // The beep count below must cover one call only, so each case starts from a reset host.
    void SetUp() override { fake_reset(); }
};

TEST_P(MusicTest, TurnsTimeIntoNotes)
{
    const MusicCase &c = GetParam();
    cumulativesampletime = c.carried;
    currentmusicsample = c.row;
    invstate = c.inv;
    advancemusic(c.start, c.current);
    EXPECT_EQ(fake().count("beep"), c.notes);
    EXPECT_EQ(cumulativesampletime, c.carried_after);
    EXPECT_EQ(currentmusicsample, c.row_after);
    EXPECT_EQ(invstate, c.inv_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, MusicTest, ::testing::ValuesIn(music_cases),
                         [](const ::testing::TestParamInfo<MusicCase> &info) {
                             // Test names may hold only letters, digits and underscores, so "carry
                             // completes a note" becomes carry_completes_a_note. Descriptions must
                             // stay distinct after this replacement.
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return name;
                         });

// The line as written: 32 notes of 250 ms, then the same line again.
TEST(Music, PlaysTheLineInOrderAndRepeatsIt)
{
    static const int line[32] = {147, 73, 147, 73, 147, 165, 73, 110, 73,  110, 73, 110, 73, 110, 131, 147,
                                 123, 65, 131, 98, 65,  98,  65, 98,  123, 131, 65, 147, 65, 98,  131, 65};
    fake_reset();
    // Row 0 with nothing carried makes beep i match line[i % 32]; leftovers from an earlier test
    // would shift the sequence.
    currentmusicsample = cumulativesampletime = invstate = 0;
    // 485 passes of 33 ms hand in 16,005 ms: 64 notes, two times the line.
    for (int t = 0; t < 64 * 250; t += 33)
        advancemusic(t, t + 33);
    std::vector<FakeCall> beeps = fake().only("beep");
    ASSERT_EQ(beeps.size(), 64u);
    for (size_t i = 0; i < beeps.size(); i++) {
        EXPECT_EQ(beeps[i].a, 250) << "note " << i;
        EXPECT_EQ(beeps[i].b, line[i % 32]) << "note " << i;
    }
}

}   // namespace
