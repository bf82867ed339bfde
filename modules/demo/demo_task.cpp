/*
** demo_task.cpp - the demo itself: start-up, the frame loop over the scene
** timeline, frame pacing, the scenes' frames and the exit.
**
** Scene changes depend only on the milliseconds since start-up, never on
** frame counts, so slow frames do not stretch the demo. A scene's limit is
** tested in its own pass and takes effect in the next one.
*/
#include "demo.h"

int demo_state;

/* 1000 / 30 in integer arithmetic: 33, not 33.33. */
static const float frametime = 33.0f;

/* Star motion per millisecond of frame time. */
static const int runningspeed = 1;

/* The clock readings of one run. */
struct demo_clock {
    int starttime; /* start of the timeline */
    int lastframe; /* newframe of the previous pass */
    int newframe;  /* reading at the top of this pass */
};

static uint8_t *pixels;
static struct star stars[NUM_STARS];

/* ---- pictures --------------------------------------------------------- */

enum { PIC_LOGO, PIC_GROUP, PIC_SILO, PIC_END, PIC_CREDITS, PIC_COUNT };

struct picture {
    const char *path;
    int width, height;
    int x, y;        /* bitmap position of the top-left pixel */
    uint8_t *buffer; /* as the host returned it; 0 once released */
    int complete;    /* buffer holds at least width * height bytes */
};

/* In the order of loading. */
static struct picture pictures[PIC_COUNT] = {
    {"KV/kov.raw", 347, 285, 302, 111, 0, 0},     {"KV/kovrak.raw", 231, 199, 135, 82, 0, 0},
    {"KV/silo.raw", 720, 480, 120, 30, 0, 0},     {"KV/TheEnd.raw", 390, 285, 285, 122, 0, 0},
    {"KV/brindle2.raw", 720, 480, 120, 30, 0, 0},
};

/* A picture that could not be read in full is marked incomplete and is
** not drawn: its scene keeps its timeline and draws everything else. */
static void load_pictures(void)
{
    for (int i = 0; i < PIC_COUNT; i++) {
        struct picture *p = &pictures[i];
        int size = -1;
        p->buffer = (uint8_t *)read_entire_file(p->path, &size);
        p->complete = p->buffer != 0 && size >= p->width * p->height;
    }
}

/* Releases a picture the run still holds; safe to call twice. */
static void release_picture(int which)
{
    struct picture *p = &pictures[which];
    if (p->buffer)
        __mem_free(p->buffer);
    p->buffer = 0;
    p->complete = 0;
}

/* Each picture is drawn at its place in the fill colour white. */
static void draw_raw(int which, int inverse)
{
    const struct picture *p = &pictures[which];
    if (p->complete)
        renderRAW(pixels, p->buffer, p->x, p->y, p->width, p->height, inverse, COLOR_WHITE);
}

static void draw_raw_distorted(int which, int inverse)
{
    const struct picture *p = &pictures[which];
    if (p->complete)
        renderRAWDistort(pixels, p->buffer, p->x, p->y, p->width, p->height, inverse, COLOR_WHITE);
}

static void ignite_raw(int which)
{
    const struct picture *p = &pictures[which];
    if (p->complete)
        renderRAWDistortToFireArray(pixels, p->buffer, p->x, p->y, p->width, p->height, 0, COLOR_WHITE);
}

/* ---- frame steps ------------------------------------------------------ */

static int elapsed(const struct demo_clock *c) { return clock_diff(c->newframe, c->starttime); }

/* Sleeps until 33 ms after newframe; a frame that overran neither sleeps
** nor makes its second music advance. */
static void pace(const struct demo_clock *c, int second_music_advance)
{
    int next_tick = float_to_int((float)c->newframe + frametime);
    int sleep = clock_diff(next_tick, get_ms_clock_value());
    if (sleep >= 1) {
        if (second_music_advance)
            advancemusic(c->lastframe, c->newframe);
        msleep(sleep);
    }
}

static void route_and_clear(void)
{
    bmp_draw_to_idle(1);
    clrscr();
}

static void present(void) { bmp_idle_copy(1, 0); }

static void move_stars(const struct demo_clock *c)
{
    float speed = (float)(runningspeed * clock_diff(c->newframe, c->lastframe)) * 0.1f;
    update_stars(stars, speed);
}

/* ---- scenes ----------------------------------------------------------- */

struct title_line {
    int x, y;
    const char *text;
};

static const struct title_line title_lines[5] = {
    {210, 75, "Old Oak Valley by Kovrak"},
    {185, 125, "A Demo on a 10 years old DSLR..."},
    {130, 150, "Canon EOS 5D Mark II (rel. November 2008)"},
    {165, 175, "DIGIC 4 processor & 720x480 screen"},
    {165, 200, "runs as a module on Kelvane."},
};

/* The intro tests its limit after the pacing, and at equality. */
static void scene_intro(struct demo_clock *c)
{
    route_and_clear();
    draw_stars(pixels, stars);
    if (elapsed(c) < 15000)
        for (int i = 0; i < 5; i++)
            bmp_printf(FONT_MED, title_lines[i].x, title_lines[i].y, title_lines[i].text);
    present();
    move_stars(c);
    pace(c, 1);
    if (elapsed(c) >= 20000)
        demo_state = DEMO_SILO;
}

/* No clear: the silo picture covers the whole window. The frame's clock is
** read again after drawing, and the pass goes on from that reading. */
static void scene_silo(struct demo_clock *c)
{
    bmp_draw_to_idle(1);
    draw_raw(PIC_SILO, invstate);
    draw_raw(PIC_GROUP, invstate);
    c->newframe = get_ms_clock_value();
    present();
    if (elapsed(c) > 35000)
        demo_state = DEMO_START;
    pace(c, 1);
}

static void scene_start(struct demo_clock *c)
{
    route_and_clear();
    draw_raw_distorted(PIC_LOGO, 0);
    present();
    if (elapsed(c) > 45000)
        demo_state = DEMO_LOGO;
    pace(c, 1);
}

static void scene_logo(struct demo_clock *c)
{
    route_and_clear();
    ignite_raw(PIC_LOGO);
    draw_fire(pixels);
    present();
    move_fire(0);
    if (elapsed(c) > 65000)
        demo_state = DEMO_STARFIELD;
    pace(c, 1);
}

static void scene_starfield(struct demo_clock *c)
{
    route_and_clear();
    draw_stars(pixels, stars);
    present();
    move_stars(c);
    if (elapsed(c) > 80000)
        demo_state = DEMO_FLAMEINIT;
    pace(c, 0);
}

/* One pass: no drawing, no present, no clock reading, no sleep. */
static void scene_flameinit(void)
{
    init_fire_array();
    init_palette();
    demo_state = DEMO_FLAMES;
    release_picture(PIC_LOGO);
    release_picture(PIC_GROUP);
    release_picture(PIC_SILO);
}

static void scene_flames(struct demo_clock *c)
{
    route_and_clear();
    draw_fire(pixels);
    present();
    move_fire(1);
    if (elapsed(c) > 100000)
        demo_state = DEMO_CREDITS;
    pace(c, 0);
}

/* The last two scenes show their frame after the sleep. */
static void scene_credits(struct demo_clock *c)
{
    route_and_clear();
    draw_raw(PIC_CREDITS, 0);
    if (elapsed(c) > 105000)
        demo_state = DEMO_END;
    pace(c, 0);
    present();
}

static void scene_end(struct demo_clock *c)
{
    route_and_clear();
    draw_raw_distorted(PIC_END, invstate);
    if (elapsed(c) > 110000)
        demo_state = DEMO_EXIT;
    pace(c, 0);
    present();
}

static void run_scene(struct demo_clock *c)
{
    switch (demo_state) {
    case DEMO_INTRO: scene_intro(c); break;
    case DEMO_SILO: scene_silo(c); break;
    case DEMO_START: scene_start(c); break;
    case DEMO_LOGO: scene_logo(c); break;
    case DEMO_STARFIELD: scene_starfield(c); break;
    case DEMO_FLAMEINIT: scene_flameinit(); break;
    case DEMO_FLAMES: scene_flames(c); break;
    case DEMO_CREDITS: scene_credits(c); break;
    case DEMO_END: scene_end(c); break;
    default: break;
    }
}

/* ---- the task --------------------------------------------------------- */

void demo_task(void *priv, int delta)
{
    (void)priv;
    (void)delta;
    struct demo_clock c;

    /* Let the host's background tasks settle after its menu closed. */
    msleep(1000);
    clrscr();
    menu_redraw_blocked = 1;
    pixels = BMP_VRAM_START(bmp_vram_idle());
    c.lastframe = get_ms_clock_value();
    c.starttime = get_ms_clock_value();
    c.newframe = c.lastframe;

    init_stars(stars);
    clrscr();
    bmp_idle_copy(0, 0);
    invstate = 0;
    currentmusicsample = 0;
    cumulativesampletime = 0;
    init_fire_array();
    init_smokepalette();
    demo_state = DEMO_INTRO;
    load_pictures();

    /* The host may ask to shut down at any time; the flag is read afresh
    ** before every pass. */
    while (!kv_shutdown_requested) {
        c.newframe = get_ms_clock_value();
        advancemusic(c.lastframe, c.newframe);
        if (get_halfshutter_pressed())
            demo_state = DEMO_EXIT;
        if (demo_state == DEMO_EXIT)
            break;
        run_scene(&c);
        c.lastframe = c.newframe;
    }

    clrscr();
    menu_redraw_blocked = 0;
    for (int i = 0; i < PIC_COUNT; i++)
        release_picture(i);
}
