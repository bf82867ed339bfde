/*
** stars.cpp - the starfield. NUM_STARS points fly toward the
** viewer at the origin, looking along +z; each frame projects them around
** the bitmap centre and draws them in three depth classes.
**
** Invariants: z only falls (by update_stars) or is set by the spawn rule
** to one of m * 0.03 for m = 1..100, so 0 <= z <= 3 after every update; x
** and y change only by the spawn rule. `colour` is written by draw_stars
** alone, before the star's first pixel.
**
** rand() is non-negative by the host's contract; the remainders are taken
** as unsigned, which gives the same values and never a negative one.
*/
#include "demo.h"

static const struct vector3d translate = {(float)(SCREEN_WIDTH / 2), (float)(SCREEN_HEIGHT / 2), 0.0f};

/* The spawn rule: three rand() calls, x from the first, y from the second,
** z from the third. x and y are scaled by 0.01 and then by half the screen
** size, two roundings; a single factor would give other last bits. */
static void spawn_star(struct vector3d *loc)
{
    float x, y;
    int a = rand();
    x = (float)((int)((unsigned)a % 200u) - 100) * 0.01f;
    int b = rand();
    y = (float)((int)((unsigned)b % 200u) - 100) * 0.01f;
    int c = rand();
    loc->x = x * (float)(SCREEN_WIDTH / 2);
    loc->y = y * (float)(SCREEN_HEIGHT / 2);
    loc->z = (float)((int)((unsigned)c % 100u) + 1) * 0.03f;
}

void init_stars(struct star *s)
{
    for (int i = 0; i < NUM_STARS; i++)
        spawn_star(&s[i].location);
}

/* Each coordinate that a pattern uses is converted once: sx + 1.0f is the
** same float, and so the same int, for every pixel of that column. */
void draw_stars(uint8_t *buffer, struct star *s)
{
    for (int i = 0; i < NUM_STARS; i++) {
        struct star *st = &s[i];
        /* The perspective divide, then the screen offset: x / z + 480 and
        ** y / z + 270, each step rounded on its own. z / z and z + 0 would
        ** be two more soft-float calls whose results nothing reads. */
        const float z = st->location.z;
        const float sx = st->location.x / z + translate.x;
        const float sy = st->location.y / z + translate.y;

        if (z > 1.5f) {
            /* far: one pixel, a fresh index 0..254 every frame */
            uint8_t c = (uint8_t)((unsigned)rand() % 255u);
            st->colour = c;
            draw_pixel(buffer, float_to_int(sx), float_to_int(sy), c);
        } else if (z > 1.0f && z < 1.5f) {
            /* middle: 2 x 2 of COLOR_GRAY at (3 - 2z) * 100 percent, taken
            ** as 38 + 41 * (3 - 2z) in single precision, step by step */
            float t = (-z) + (-z);
            t = t + 3.0f;
            t = t * 41.0f;
            t = t + 38.0f;
            uint8_t c = (uint8_t)(unsigned)float_to_int(t);
            st->colour = c;
            const int x0 = float_to_int(sx), x1 = float_to_int(sx + 1.0f);
            const int y0 = float_to_int(sy), y1 = float_to_int(sy + 1.0f);
            draw_pixel(buffer, x0, y0, c);
            draw_pixel(buffer, x1, y0, c);
            draw_pixel(buffer, x0, y1, c);
            draw_pixel(buffer, x1, y1, c);
        } else {
            /* near (z <= 1, z exactly 1.5, and NaN): the seven-pixel patch */
            st->colour = COLOR_WHITE;
            const int xm = float_to_int(sx - 1.0f), x0 = float_to_int(sx), x1 = float_to_int(sx + 1.0f);
            const int ym = float_to_int(sy - 1.0f), y0 = float_to_int(sy), y1 = float_to_int(sy + 1.0f);
            draw_pixel(buffer, x0, y0, COLOR_WHITE);
            draw_pixel(buffer, x1, y0, COLOR_WHITE);
            draw_pixel(buffer, x0, y1, COLOR_WHITE);
            draw_pixel(buffer, x1, y1, 4);
            draw_pixel(buffer, xm, y0, COLOR_WHITE);
            draw_pixel(buffer, x0, ym, COLOR_WHITE);
            draw_pixel(buffer, xm, y1, 5);
        }
    }
}

/* A star that has passed the viewer (z < 0; z == 0 stays) is spawned anew
** in place and not moved again in this call. */
void update_stars(struct star *s, float speed)
{
    /* The motion is (0, 0, dz). Adding 0 to x and y changes nothing, as
    ** the spawn rule never makes a -0, so only z is touched. */
    const float dz = speed * -0.005f;
    for (int i = 0; i < NUM_STARS; i++) {
        s[i].location.z = s[i].location.z + dz;
        if (s[i].location.z < 0.0f)
            spawn_star(&s[i].location);
    }
}
