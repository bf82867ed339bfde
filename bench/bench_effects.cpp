// bench_effects.cpp - one frame of each effect as the scenes use it, on the
// recording fake host (rand is its built-in generator; the effects record
// no calls, so nothing grows while a benchmark runs).
//
//   ./build/bench/bench_effects
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "demo.h"
#include "fake_host.h"

namespace {

// A stand-in for the 347 x 285 logo: a ring and two bars of ink (zero
// bytes) on a non-zero ground, about a third of it ink.
std::vector<uint8_t> make_logo(int w, int h)
{
    std::vector<uint8_t> p((size_t)w * h, 1);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int dx = x - w / 2, dy = y - h / 2;
            int r2 = dx * dx + dy * dy;
            bool ring = r2 > 90 * 90 && r2 < 130 * 130;
            bool bars = (y > 40 && y < 70) || (x > 150 && x < 190);
            if (ring || bars)
                p[(size_t)y * w + x] = 0;
        }
    return p;
}

// A full-window picture: blocks of ink (0) and ground, the ground 1 as in
// the card's pictures, or `ground` to time pictures of other bytes.
std::vector<uint8_t> make_picture(int w, int h, uint8_t ground = 1)
{
    std::vector<uint8_t> p((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[(size_t)y * w + x] = ((x / 24 + y / 16) % 3) ? ground : 0;
    return p;
}

uint8_t *fresh_host()
{
    fake_reset();
    return BMP_VRAM_START(bmp_vram_idle());
}

// Steps the fire grid until its flames have risen: the steady state a
// scene draws in after its first seconds.
void settle_fire(int floor)
{
    for (int i = 0; i < 60; i++)
        move_fire(floor);
}

// DEMO_INTRO / DEMO_STARFIELD: draw, then move by a 33 ms frame.
void BM_Starfield(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    static star stars[NUM_STARS];
    init_stars(stars);
    for (auto _ : state) {
        draw_stars(buf, stars);
        update_stars(stars, 3.3f);
        fake().rand_calls = 0;
    }
    benchmark::DoNotOptimize(buf[270 * BMP_PITCH + 480]);
}
BENCHMARK(BM_Starfield);

// DEMO_CREDITS: a full 720 x 480 picture.
void BM_RenderRAWFullWindow(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    std::vector<uint8_t> pic = make_picture(720, 480);
    int inverse = 0;
    for (auto _ : state) {
        renderRAW(buf, pic.data(), 120, 30, 720, 480, inverse, COLOR_WHITE);
        inverse ^= 1;
    }
    benchmark::DoNotOptimize(buf[30 * BMP_PITCH + 120]);
    state.SetItemsProcessed(state.iterations() * 720 * 480);
}
BENCHMARK(BM_RenderRAWFullWindow);

// The same with a ground of 255: no byte is its own flag.
void BM_RenderRAWFullWindowOtherBytes(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    std::vector<uint8_t> pic = make_picture(720, 480, 255);
    for (auto _ : state)
        renderRAW(buf, pic.data(), 120, 30, 720, 480, 0, COLOR_WHITE);
    benchmark::DoNotOptimize(buf[30 * BMP_PITCH + 120]);
    state.SetItemsProcessed(state.iterations() * 720 * 480);
}
BENCHMARK(BM_RenderRAWFullWindowOtherBytes);

// DEMO_SILO: the full-window picture, then the 231 x 199 group picture over
// it at (135, 82): an odd width, so its rows start at every alignment.
void BM_SiloScene(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    std::vector<uint8_t> silo = make_picture(720, 480);
    std::vector<uint8_t> group = make_logo(231, 199);
    int inverse = 0;
    for (auto _ : state) {
        renderRAW(buf, silo.data(), 120, 30, 720, 480, inverse, COLOR_WHITE);
        renderRAW(buf, group.data(), 135, 82, 231, 199, inverse, COLOR_WHITE);
        inverse ^= 1;
    }
    benchmark::DoNotOptimize(buf[82 * BMP_PITCH + 135]);
    state.SetItemsProcessed(state.iterations() * (720 * 480 + 231 * 199));
}
BENCHMARK(BM_SiloScene);

// DEMO_START: the distorted logo.
void BM_RenderRAWDistortLogo(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    std::vector<uint8_t> logo = make_logo(347, 285);
    for (auto _ : state) {
        renderRAWDistort(buf, logo.data(), 302, 111, 347, 285, 0, COLOR_WHITE);
        fake().rand_calls = 0;
    }
    benchmark::DoNotOptimize(buf[111 * BMP_PITCH + 302]);
}
BENCHMARK(BM_RenderRAWDistortLogo);

// DEMO_END: the 390 x 285 end picture at (285, 122), inverse with the beat.
void BM_RenderRAWDistortEnd(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    std::vector<uint8_t> end = make_logo(390, 285);
    int inverse = 0;
    for (auto _ : state) {
        renderRAWDistort(buf, end.data(), 285, 122, 390, 285, inverse, COLOR_WHITE);
        inverse ^= 1;
        fake().rand_calls = 0;
    }
    benchmark::DoNotOptimize(buf[122 * BMP_PITCH + 285]);
}
BENCHMARK(BM_RenderRAWDistortEnd);

// DEMO_LOGO: ignite from the logo, draw the grid, step it.
void BM_LogoFire(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    std::vector<uint8_t> logo = make_logo(347, 285);
    init_fire_array();
    init_smokepalette();
    settle_fire(0);
    for (auto _ : state) {
        renderRAWDistortToFireArray(buf, logo.data(), 302, 111, 347, 285, 0, COLOR_WHITE);
        draw_fire(buf);
        move_fire(0);
        fake().rand_calls = 0;
    }
    benchmark::DoNotOptimize(buf[30 * BMP_PITCH + 120]);
}
BENCHMARK(BM_LogoFire);

// DEMO_FLAMES: draw the grid, step it with the floor cleared.
void BM_Flames(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    init_fire_array();
    init_palette();
    settle_fire(1);
    for (auto _ : state) {
        draw_fire(buf);
        move_fire(1);
        fake().rand_calls = 0;
    }
    benchmark::DoNotOptimize(buf[30 * BMP_PITCH + 120]);
}
BENCHMARK(BM_Flames);

// The parts of a DEMO_LOGO frame, and the flames' step.
void BM_MoveFire(benchmark::State &state)
{
    fresh_host();
    init_fire_array();
    init_palette();
    const int floor = (int)state.range(0);
    settle_fire(floor);
    for (auto _ : state) {
        move_fire(floor);
        fake().rand_calls = 0;
    }
    benchmark::DoNotOptimize(fire_array[180][60]);
}
BENCHMARK(BM_MoveFire)->Arg(0)->Arg(1);

void BM_DrawFire(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    init_fire_array();
    init_palette();
    settle_fire(1);
    for (auto _ : state)
        draw_fire(buf);
    benchmark::DoNotOptimize(buf[30 * BMP_PITCH + 120]);
}
BENCHMARK(BM_DrawFire);

void BM_IgniteLogo(benchmark::State &state)
{
    uint8_t *buf = fresh_host();
    std::vector<uint8_t> logo = make_logo(347, 285);
    for (auto _ : state) {
        renderRAWDistortToFireArray(buf, logo.data(), 302, 111, 347, 285, 0, COLOR_WHITE);
        fake().rand_calls = 0;
    }
    benchmark::DoNotOptimize(fire_array[180][60]);
}
BENCHMARK(BM_IgniteLogo);

}   // namespace

BENCHMARK_MAIN();
