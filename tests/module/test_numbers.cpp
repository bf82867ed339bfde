// test_numbers.cpp - the module's float-to-int conversion and clock
// differences, which every build must compute alike.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "demo.h"

namespace {

float from_bits(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

TEST(FloatToInt, TruncatesSaturatesAndZeroesNaN)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        int out;
    } cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.99999994f, 0},
        {-0.99999994f, 0},
        {1.0f, 1},
        {1.5f, 1},
        {-1.5f, -1},
        {479.99997f, 479},
        {-270.5f, -270},
        {8388607.5f, 8388607},
        {16777216.0f, 16777216},
        {2147483520.0f, 2147483520},   // the largest float below 2^31
        {-2147483648.0f, INT_MIN},
        {2147483648.0f, INT_MAX},
        {-2147483904.0f, INT_MIN},   // the next float below -2^31
        {1e30f, INT_MAX},
        {-1e30f, INT_MIN},
        {inf, INT_MAX},
        {-inf, INT_MIN},
        {std::nanf(""), 0},
        {from_bits(0xffc00001u), 0},   // a negative NaN with payload
        {from_bits(0x00000001u), 0},   // the smallest denormal
    };
    for (const Case &c : cases)
        EXPECT_EQ(float_to_int(c.in), c.out) << c.in;
}

// Inside the int range the conversion is the language's truncation.
TEST(FloatToInt, AgreesWithTruncationInRange)
{
    uint32_t state = 12345;
    for (int i = 0; i < 200000; i++) {
        state = state * 1664525u + 1013904223u;
        float f = from_bits(state);
        if (std::isnan(f) || std::fabs(f) >= 2147483648.0f)
            continue;
        ASSERT_EQ(float_to_int(f), (int)f) << f;
    }
}

TEST(ClockDiff, WrapsWithoutOverflow)
{
    EXPECT_EQ(clock_diff(1033, 1000), 33);
    EXPECT_EQ(clock_diff(1000, 1033), -33);
    EXPECT_EQ(clock_diff(INT_MIN + 10, INT_MAX - 22), 33);
    EXPECT_EQ(clock_diff(INT_MAX - 22, INT_MIN + 10), -33);
}

}   // namespace
