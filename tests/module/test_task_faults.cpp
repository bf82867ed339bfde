// test_task_faults.cpp - the demo task with each picture damaged in each
// way the card can give it: the host returns no buffer, an empty one, one a
// byte short or a byte long. The recording host ends every buffer at an
// unmapped page, so a read past what it returned crashes the test; the run
// must still play its timeline, draw each picture it has in full and no
// other, allow the menu to redraw again and release what it was given, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "demo.h"
#include "fake_host.h"

namespace {

struct Picture {
    const char *path;
    int w, h;
    int x, y;       // window position of the top-left pixel
    int scene;      // the scene whose first frame is looked at
    bool beat;      // that scene inverts it with the beat
    uint8_t fill;   // every byte of the test's picture
};

// The silo picture is all set bytes and the group art over it all zero
// bytes, so in one frame the two show different colours.
const Picture pictures[] = {
    {"KV/kov.raw", 347, 285, 182, 81, DEMO_START, false, 0},
    {"KV/kovrak.raw", 231, 199, 15, 52, DEMO_SILO, true, 0},
    {"KV/silo.raw", 720, 480, 0, 0, DEMO_SILO, true, 1},
    {"KV/TheEnd.raw", 390, 285, 165, 92, DEMO_END, true, 0},
    {"KV/brindle2.raw", 720, 480, 0, 0, DEMO_CREDITS, false, 0},
};

enum class Damage { missing, unreadable, empty, one_byte_short, one_byte_long };

struct Fault {
    int picture;
    Damage damage;
};

std::string fault_name(const Fault &f)
{
    static const char *const names[] = {"missing", "unreadable", "empty", "one_byte_short", "one_byte_long"};
    std::string p = pictures[f.picture].path;
    return p.substr(3, p.size() - 7) + "_" + names[(int)f.damage];
}

void PrintTo(const Fault &f, std::ostream *os) { *os << fault_name(f); }

// The share of picture `p`'s rectangle that shows its colour in the frame
// now in the idle buffer, drawn with the beat flag `inv`.
double shown(const Picture &p, int inv)
{
    int inverse = p.beat ? inv : 0;
    bool zero_white = inverse != 1;
    int want = (p.fill == 0) == zero_white ? COLOR_WHITE : COLOR_BLACK;
    long n = 0;
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++)
            n += fake().idle[(30 + p.y + y) * BMP_PITCH + 120 + p.x + x] == want;
    return (double)n / ((double)p.w * p.h);
}

class PictureFault : public ::testing::TestWithParam<Fault> {};

TEST_P(PictureFault, DemoDrawsOnlyWholePicturesAndReleasesWhatItWasGiven)
{
    const Fault &f = GetParam();
    fake_reset();
    for (const Picture &p : pictures)
        fake().card[p.path] = std::vector<uint8_t>((size_t)p.w * p.h, p.fill);
    const Picture &bad = pictures[f.picture];
    std::vector<uint8_t> &bytes = fake().card[bad.path];
    bool returned = true, whole = false;
    switch (f.damage) {
    case Damage::missing:
        fake().card.erase(bad.path);
        returned = false;
        break;
    case Damage::unreadable:
        fake().unreadable.insert(bad.path);
        returned = false;
        break;
    case Damage::empty: bytes.clear(); break;
    case Damage::one_byte_short: bytes.pop_back(); break;
    case Damage::one_byte_long:
        bytes.push_back(bad.fill);
        whole = true;
        break;
    }
    // Every frame overruns: a tenth of the passes, each scene still run.
    fake().work_ms_per_present = 100;

    // Each picture's share of its rectangle in the first frame of its scene.
    int pass_state = DEMO_INTRO;
    double share[5] = {-1, -1, -1, -1, -1};
    fake().on_route = [&] { pass_state = demo_state; };
    fake().on_present = [&] {
        for (int i = 0; i < 5; i++)
            if (pictures[i].scene == pass_state && share[i] < 0)
                share[i] = shown(pictures[i], invstate);
    };
    menu_entry *entry = fake_load_module();
    ASSERT_NE(entry, nullptr);
    entry->select(nullptr, 0);
    fake().on_route = nullptr;
    fake().on_present = nullptr;

    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(pictures[i].path);
        // Drawn in full, less the rows and columns the distorting scenes skip.
        if (i != f.picture || whole)
            EXPECT_GT(share[i], 0.25);
        else
            EXPECT_LT(share[i], 0.05);
    }
    EXPECT_GT(fake().clock - 1000, 110000);
    EXPECT_LT(fake().clock - 1000, 110000 + 2 * 133);
    EXPECT_EQ(menu_redraw_blocked, 0);
    EXPECT_TRUE(fake().bad_frees.empty());
    EXPECT_TRUE(fake().live_buffers.empty());
    std::vector<std::string> want, freed = fake().freed;
    for (const Picture &p : pictures)
        if (&p != &bad || returned)
            want.push_back(p.path);
    std::sort(want.begin(), want.end());
    std::sort(freed.begin(), freed.end());
    EXPECT_EQ(freed, want);
}

std::vector<Fault> every_fault()
{
    std::vector<Fault> out;
    for (int p = 0; p < 5; p++)
        for (Damage d :
             {Damage::missing, Damage::unreadable, Damage::empty, Damage::one_byte_short, Damage::one_byte_long})
            out.push_back({p, d});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Faults, PictureFault, ::testing::ValuesIn(every_fault()),
                         [](const ::testing::TestParamInfo<Fault> &info) { return fault_name(info.param); });

}   // namespace
