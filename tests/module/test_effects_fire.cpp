// test_effects_fire.cpp - the fire grid. The optimised move_fire
// is compared over many random steps with its plain form
// (reference_renderers.h), fed the same rand() sequence; the telling cases
// are checked one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "demo.h"
#include "fake_host.h"
#include "reference_renderers.h"

namespace {

typedef int Grid[FIRE_WIDTH][FIRE_HEIGHT];

// Where two grids first differ, row by row, or "" when they agree.
std::string first_difference(const Grid a, const Grid b)
{
    for (int y = 0; y < FIRE_HEIGHT; y++)
        for (int x = 0; x < FIRE_WIDTH; x++)
            if (a[x][y] != b[x][y])
                return "cell (" + std::to_string(x) + ", " + std::to_string(y) + "): " + std::to_string(a[x][y]) +
                       " vs " + std::to_string(b[x][y]);
    return "";
}

// A rand() source 0..32767 from a seeded engine; two with one seed agree.
std::function<int()> seeded_rand(uint32_t seed)
{
    auto eng = std::make_shared<std::mt19937>(seed);
    return [eng]() { return (int)((*eng)() & 0x7fff); };
}

// A heat skewed to the small values where -1 and truncation matter.
int random_heat(std::mt19937 &eng)
{
    switch (eng() % 6) {
    case 0:
    case 1: return -1;
    case 2: return 0;
    case 3: return 1;
    case 4: return 2;
    default: return (int)(eng() % 256);
    }
}

class Fire : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_reset();
        std::memset(fire_array, 0, sizeof fire_array);
        init_palette();
    }
};

// ---- the optimised step against the reference -------------------------

TEST_F(Fire, MoveFireMatchesTheReferenceOverManySteps)
{
    struct Scenario {
        uint32_t seed;
        int floor;
        bool hot_floor;
        int steps;
    };
    const Scenario scenarios[] = {
        {1, 0, false, 150},   // DEMO_LOGO
        {2, 1, false, 150},   // DEMO_FLAMES
        {3, 0, true, 100},    // a warm floor row, never cleared: row 118 reads it
        {4, 1, true, 100},    // a warm floor row, cleared in the first step
        {5, 2, true, 60},     // 2 is not 1: the floor stays
    };
    static Grid ref;
    for (const Scenario &sc : scenarios) {
        SCOPED_TRACE("seed " + std::to_string(sc.seed));
        std::mt19937 eng(sc.seed * 7919u);
        for (int x = 0; x < FIRE_WIDTH; x++)
            for (int y = 0; y < FIRE_HEIGHT; y++)
                fire_array[x][y] = y == 119 && !sc.hot_floor ? 0 : random_heat(eng);
        std::memcpy(ref, fire_array, sizeof ref);
        // One stream for each form, the same numbers; each form's calls
        // are counted by the fake host while its stream is in place.
        std::function<int()> fast_rand = seeded_rand(sc.seed), ref_rand = seeded_rand(sc.seed);

        for (int step = 0; step < sc.steps; step++) {
            // Between steps, as ignition and chance would: some cells to
            // 255, some to -1, in both grids alike.
            for (int k = 0; k < 40; k++) {
                int x = (int)(eng() % 360), y = (int)(eng() % 119);
                int v = eng() % 3 ? 255 : -1;
                fire_array[x][y] = v;
                ref[x][y] = v;
            }
            int before = fake().rand_calls;
            fake().rand_source = fast_rand;
            move_fire(sc.floor);
            int fast_calls = fake().rand_calls - before;
            fake().rand_source = ref_rand;
            reference_move_fire(ref, sc.floor);
            int ref_calls = fake().rand_calls - before - fast_calls;
            ASSERT_EQ(first_difference(fire_array, ref), "") << "step " << step;
            ASSERT_EQ(fast_calls, ref_calls) << "step " << step;
        }
        for (int x = 0; x < FIRE_WIDTH; x++)
            for (int y = 0; y < FIRE_HEIGHT; y++) {
                ASSERT_GE(fire_array[x][y], -1);
                ASSERT_LE(fire_array[x][y], 255);
            }
        fake_reset();
    }
}

// ---- clearing ----------------------------------------------------------

TEST_F(Fire, InitLeavesRow119AndColumn359)
{
    for (int x = 0; x < FIRE_WIDTH; x++)
        for (int y = 0; y < FIRE_HEIGHT; y++)
            fire_array[x][y] = 255;
    init_fire_array();
    int zeros = 0;
    for (int x = 0; x < FIRE_WIDTH; x++)
        for (int y = 0; y < FIRE_HEIGHT; y++) {
            bool kept = x == 359 || y == 119;
            EXPECT_EQ(fire_array[x][y], kept ? 255 : 0) << x << "," << y;
            zeros += fire_array[x][y] == 0;
        }
    EXPECT_EQ(zeros, 119 * 359);
    EXPECT_EQ(fake().rand_calls, 0);
}

// ---- rise and cool -------------------------------------------------------

// rand(): the 1,000 fuel values 0 (every fuel hit on cell (0, 114)), then
// `rise` in order, then odd values.
void script_fuel_then(std::vector<int> rise)
{
    fake().rand_source = [rise, n = size_t(0)]() mutable {
        size_t i = n++;
        if (i < 1000)
            return 0;
        i -= 1000;
        return i < rise.size() ? rise[i] : 1;
    };
}

TEST_F(Fire, RiseCoolsWarmCellsOnEvenRandOnly)
{
    // Cell (0, 0) is smoothed first, from the risen (0, 1) = old (0, 2) and
    // (1, 0) = old (1, 1); (1, 0) takes the first rise call, (0, 1) the
    // second, the fuel cell (0, 113) the next.
    struct Case {
        int old11, old02;
        std::vector<int> rise;
        int cell00, calls;
    };
    const Case cases[] = {
        {1, 1, {0, 0}, -1, 1003},   // 1 -> -1 twice: all -1 averages to -1
        {1, 1, {1, 1}, 1, 1003},    // odd: both stay 1
        {1, 1, {0, 1}, 0, 1003},    // -1 and 1
        {1, 1, {1, 2}, 0, 1003},    // 1 and -1
        {2, 0, {0}, 0, 1002},       // 2 -> 0
        {2, 0, {7}, 1, 1002},       // 2 stays 2: (2 + 0) / 2
        {-1, -1, {}, -1, 1001},     // -1 is copied, takes no call
        {-1, 0, {}, 0, 1001},       // -1 and 0 average to 0, not -1
        {0, 0, {}, 0, 1001},        // 0 takes no call
    };
    for (const Case &c : cases) {
        SetUp();
        fire_array[1][1] = c.old11;
        fire_array[0][2] = c.old02;
        script_fuel_then(c.rise);
        move_fire(0);
        EXPECT_EQ(fire_array[0][0], c.cell00) << "old (1,1) " << c.old11 << ", old (0,2) " << c.old02;
        EXPECT_EQ(fake().rand_calls, c.calls);
    }
}

TEST_F(Fire, AStepOnAColdGridCallsRandOncePerDistinctFuelCell)
{
    std::vector<int> values;
    fake().rand_source = [&values, inner = seeded_rand(99)]() {
        int v = inner();
        values.push_back(v);
        return v;
    };
    move_fire(1);
    std::set<std::pair<int, int>> fuelled;
    for (int i = 0; i < 1000; i += 2)
        fuelled.insert({values[i] % 360, 114 + values[i + 1] % 5});
    EXPECT_LT(fuelled.size(), 500u);   // this seed does hit some cell twice
    EXPECT_EQ(fake().rand_calls, 1000 + (int)fuelled.size());
}

TEST_F(Fire, FuelTakesTheColumnFromTheFirstCall)
{
    // a = 361 -> column 1, b = 3 -> row 117; after the rise it is (1, 116),
    // 255 or 253, the only warm cell: one rise call.
    fake().rand_source = [n = 0]() mutable {
        int i = n++;
        if (i < 1000)
            return i % 2 ? 3 : 361;
        return 1;
    };
    move_fire(0);
    EXPECT_EQ(fake().rand_calls, 1001);
    // Smoothing spreads a cell one column left at most: with the calls
    // swapped the warm cell would be (3, 114) and (1, 116) would stay 0.
    EXPECT_GT(fire_array[1][116], 0);
    EXPECT_EQ(fire_array[200][50], 0);
}

// ---- smoothing -------------------------------------------------------------

TEST_F(Fire, SmoothingAveragesTruncatingTowardZero)
{
    // Everything 255, rand always odd (no cooling), but old (101, 51) = 0,
    // so after the rise (101, 50) = 0 is the right neighbour of (100, 50),
    // whose other three neighbours are 255: (255 * 3 + 0) / 4 = 191.
    for (int x = 0; x < FIRE_WIDTH; x++)
        for (int y = 0; y < FIRE_HEIGHT; y++)
            fire_array[x][y] = 255;
    fire_array[101][51] = 0;
    fake().rand_source = []() { return 1; };
    move_fire(0);
    EXPECT_EQ(fire_array[100][50], 191);
    EXPECT_EQ(fire_array[0][0], 255);   // all its neighbours 255
    EXPECT_EQ(fire_array[100][49], 255);
    // (101, 49) reads its down neighbour 0: (255 + 0 + 255 + 255) / 4.
    EXPECT_EQ(fire_array[101][49], 191);
    EXPECT_EQ(fire_array[359][119], 255);   // the floor is never smoothed
}

TEST_F(Fire, EdgeCellsDivideByTheirOwnCounts)
{
    // A cold grid, rand always odd; old (358, 51) = 255 rises to (358, 50).
    // Column 358 (left only) divides by 3 in rows 1 to 117; (359, 50) reads
    // only up and down (column 359 has no right and is never read).
    fire_array[358][51] = 255;
    fire_array[0][101] = 255;   // rises to (0, 100): (1, 100) reads it
    fake().rand_source = [n = 0]() mutable {
        int i = n++;
        return i < 1000 ? (i % 2 ? 0 : 200) : 1;   // all fuel on (200, 114)
    };
    move_fire(0);
    // (358, 49) = (up 0 + down 255 + left 0) / 3 = 85.
    EXPECT_EQ(fire_array[358][49], 85);
    // (357, 50): up 0, down 0, left 0, right 255 -> 63.
    EXPECT_EQ(fire_array[357][50], 63);
    // (358, 50): up 85, down 0, left 63 -> 49.
    EXPECT_EQ(fire_array[358][50], (85 + 0 + 63) / 3);
    // (359, 50): up (359, 49) = (0 + 0 + 85) / 3 = 28, down 0, left 49.
    EXPECT_EQ(fire_array[359][49], 28);
    EXPECT_EQ(fire_array[359][50], (28 + 0 + 49) / 3);
    // (0, 99): down 255, right 0, up 0 -> 85; (0, 100): up 85, down 0, right 0.
    EXPECT_EQ(fire_array[0][99], 85);
    EXPECT_EQ(fire_array[0][100], 28);
    // Row 0 reads down, left and right: (1, 0) of a cold corner is 0.
    EXPECT_EQ(fire_array[1][0], 0);
}

TEST_F(Fire, CornerCellsReadTwoNeighbours)
{
    // (359, 118) averages the already smoothed (359, 117) and (358, 118);
    // row 118 does not read the floor row.
    fake().rand_source = []() { return 1; };
    for (int x = 0; x < FIRE_WIDTH; x++)
        fire_array[x][119] = 255;   // the floor: copied into row 118 only
    move_fire(0);
    std::vector<int> row118(FIRE_WIDTH), row117(FIRE_WIDTH);
    for (int x = 0; x < FIRE_WIDTH; x++) {
        row118[x] = fire_array[x][118];
        row117[x] = fire_array[x][117];
    }
    EXPECT_EQ(fire_array[359][118], (row117[359] + row118[358]) / 2);
    EXPECT_EQ(fire_array[359][119], 255);
}

TEST_F(Fire, FloorFlagMattersOnlyForACoolFloor)
{
    static Grid start, with0;
    std::mt19937 eng(42);
    for (int x = 0; x < FIRE_WIDTH; x++)
        for (int y = 0; y < FIRE_HEIGHT; y++)
            start[x][y] = y == 119 ? 0 : random_heat(eng);
    std::memcpy(fire_array, start, sizeof start);
    fake().rand_source = seeded_rand(5);
    move_fire(0);
    std::memcpy(with0, fire_array, sizeof with0);
    int calls0 = fake().rand_calls;

    fake_reset();
    std::memcpy(fire_array, start, sizeof start);
    fake().rand_source = seeded_rand(5);
    move_fire(1);
    EXPECT_EQ(first_difference(fire_array, with0), "");
    EXPECT_EQ(fake().rand_calls, calls0);

    // A warm floor: 1 clears it, 0 and 2 keep it.
    for (int flag : {0, 1, 2}) {
        fake_reset();
        for (int x = 0; x < FIRE_WIDTH; x++)
            fire_array[x][119] = 77;
        move_fire(flag);
        for (int x = 0; x < FIRE_WIDTH; x++)
            ASSERT_EQ(fire_array[x][119], flag == 1 ? 0 : 77) << "flag " << flag;
    }
}

// ---- drawing -------------------------------------------------------------

class DrawFire : public Fire {
protected:
    uint8_t *buf() { return BMP_VRAM_START(bmp_vram_idle()); }
    static bool on_lattice(int x, int y)
    {
        return x >= 120 && x <= 838 && (x - 120) % 2 == 0 && y >= 30 && y <= 506 && (y - 30) % 4 == 0;
    }
};

TEST_F(DrawFire, AColdGridIsALatticeOfBlackDots)
{
    for (int palette = 0; palette < 2; palette++) {
        fake_reset();
        palette ? init_smokepalette() : init_palette();
        std::fill(fake().idle.begin(), fake().idle.end(), 9);
        draw_fire(buf());
        int dots = 0;
        for (int y = 0; y < BMP_HEIGHT; y++)
            for (int x = 0; x < BMP_WIDTH; x++) {
                uint8_t c = fake().idle[y * BMP_PITCH + x];
                if (on_lattice(x, y)) {
                    ASSERT_EQ(c, COLOR_BLACK) << x << "," << y;
                    dots++;
                } else {
                    ASSERT_EQ(c, 9) << x << "," << y;   // untouched between dots
                }
            }
        EXPECT_EQ(dots, FIRE_WIDTH * FIRE_HEIGHT);
        EXPECT_EQ(fake().rand_calls, 0);
    }
}

TEST_F(DrawFire, EachCellThroughTheTable)
{
    for (int palette = 0; palette < 2; palette++) {
        fake_reset();
        palette ? init_smokepalette() : init_palette();
        for (int x = 0; x < FIRE_WIDTH; x++)
            for (int y = 0; y < FIRE_HEIGHT; y++)
                fire_array[x][y] = (x * 7 + y * 13) % 257 - 1;   // -1..255
        draw_fire(buf());
        for (int x = 0; x < FIRE_WIDTH; x++)
            for (int y = 0; y < FIRE_HEIGHT; y++) {
                int h = fire_array[x][y];
                int want = h < 0 ? COLOR_BLACK : colours[h];
                ASSERT_EQ(fake().idle[(30 + 4 * y) * BMP_PITCH + 120 + 2 * x], want)
                    << "cell " << x << "," << y << " heat " << h;
            }
    }
}

TEST_F(DrawFire, TellingHeats)
{
    struct Case {
        int heat;
        bool smoke;
        int colour;
    };
    const Case cases[] = {
        {-1, false, COLOR_BLACK},  {-1, true, COLOR_BLACK},  {0, false, COLOR_BLACK}, {2, true, COLOR_BLACK},
        {255, false, COLOR_WHITE}, {255, true, COLOR_WHITE}, {3, false, 130},         {3, true, 79},
        {254, false, 109},
    };
    for (const Case &c : cases) {
        SetUp();
        c.smoke ? init_smokepalette() : init_palette();
        fire_array[359][119] = c.heat;
        fire_array[0][0] = c.heat;
        draw_fire(buf());
        EXPECT_EQ(fake().idle[506 * BMP_PITCH + 838], c.colour) << c.heat;
        EXPECT_EQ(fake().idle[30 * BMP_PITCH + 120], c.colour) << c.heat;
    }
}

TEST_F(DrawFire, TakesTheLowEightBitsOfTheEntry)
{
    colours[7] = 0x1234;
    fire_array[5][6] = 7;
    draw_fire(buf());
    EXPECT_EQ(fake().idle[(30 + 24) * BMP_PITCH + 130], 0x34);
}

}   // namespace
