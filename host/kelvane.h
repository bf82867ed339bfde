/*
** kelvane.h - the host services a Kelvane module may call.
**
** This header is the whole seam between a module and its host: a module
** includes nothing else, and a host implements every name declared here.
** The list of names that a host must resolve stands once, in services.def.
**
** MANUAL
**
**   Menu
**     int menu_add(const char *menu, struct menu_entry *entries, int count)
**         Lists `count` entries under the menu named `menu`. The host keeps
**         the pointer: the entries must live as long as the module.
**         Returns 0 on success.
**     int menu_redraw_blocked
**         While non-zero the host's menu does not draw over the overlay.
**     volatile int kv_shutdown_requested
**         Non-zero once the host wants to shut down; a module running a
**         long select action reads it afresh and returns soon after.
**
**   Bitmap overlay (960 x 540 palette indices, pitch 960; the visible
**   720 x 480 window starts at (120, 30))
**     uint8_t *bmp_vram_idle(void)
**         Handle of the idle (back) buffer. Owned by the host.
**     uint8_t *BMP_VRAM_START(uint8_t *handle)
**         Byte 0 of the buffer behind a handle: pixel (x, y) is byte
**         y * BMP_PITCH + x. Valid while the module runs.
**     void bmp_putpixel_fast(uint8_t *buf, int x, int y, uint8_t colour)
**         Stores `colour` at (x, y). No clipping: 0 <= x < 960, 0 <= y < 540.
**     void clrscr(void)
**         Sets every byte of the buffer that host drawing goes to, to 0.
**     void bmp_draw_to_idle(int on)
**         With 1, host drawing (clrscr, bmp_printf, bmp_fill) goes to the
**         idle buffer; with 0, back to the displayed one. Until the first 1,
**         and again once the select action returns, it goes to displayed.
**     void bmp_idle_copy(int to_display, int unused)
**         1: copies idle to displayed (shows one frame). 0: the reverse.
**     void bmp_printf(uint32_t font, int x, int y, const char *text, ...)
**         Prints at (x, y) of the visible window, bitmap (120 + x, 30 + y).
**     void bmp_fill(uint8_t colour, int x, int y, int w, int h)
**         Fills the w x h rectangle at bitmap (x, y), clipped to the bitmap.
**
**   Time
**     int get_ms_clock_value(void)    milliseconds; only differences matter,
**                                     and they wrap: subtract as unsigned.
**     void msleep(int ms)              returns after `ms` milliseconds.
**
**   Buttons and sound
**     int get_halfshutter_pressed(void)   non-zero while half pressed.
**     int beep_custom_vorn(int ms, int hz) starts one square-wave tone;
**                                     a new tone cuts off one still sounding.
**
**   Card files
**     void *read_entire_file(const char *path, int *size)
**         A new buffer with the whole file under the card's root, its length
**         in *size; returns 0 on failure (*size is then -1). The caller owns
**         the buffer and releases it with __mem_free, once.
**     void __mem_free(void *buf)
**
**   Random numbers
**     int rand(void)                  0 to 32767.
**
** Nothing here throws, and no host call keeps a pointer it was given
** except menu_add.
*/
#ifndef KELVANE_H
#define KELVANE_H

#include <stddef.h>
#include <stdint.h>

#include "kelvane_layout.h"

/* In C++ the services are noexcept exactly where the C library marks its
** own functions so, since rand is one of them: glibc declares its
** functions noexcept, musl (the web build's C library) does not. */
#if defined(__cplusplus) && defined(__GLIBC__)
#define KV_NOTHROW noexcept
#else
#define KV_NOTHROW
#endif
#ifdef __cplusplus
extern "C" {
#endif

/* Bitmap geometry. */
#define BMP_WIDTH 960
#define BMP_HEIGHT 540
#define BMP_PITCH 960
#define BMP_VISIBLE_X 120
#define BMP_VISIBLE_Y 30
#define BMP_VISIBLE_WIDTH 720
#define BMP_VISIBLE_HEIGHT 480

/* Font selectors and the palette indices every host palette names. */
#define FONT_MED 0x20000
#define COLOR_WHITE 1
#define COLOR_BLACK 2
#define COLOR_GRAY(percent) (38 + (41 * (percent)) / 100)

/*
** Record forms the host reads from a module. Every field is one machine
** word (32 bits on the camera), so the camera offsets are word index * 4.
*/
typedef unsigned (*module_init_fn)(void);
typedef void (*menu_select_fn)(void *priv, int delta);

#define MODULE_MAGIC 0x65A

struct module_info {
    uint32_t magic;   /* MODULE_MAGIC */
    const char *name; /* at most 8 characters */
    uint32_t flags;   /* 0 */
    module_init_fn init;
    module_init_fn deinit;
};

/* A menu entry: 18 words; a module sets name, select and help, the rest 0. */
struct menu_entry {
    uintptr_t reserved0[4];
    const char *name; /* word 4 */
    uintptr_t reserved1[4];
    menu_select_fn select; /* word 9 */
    uintptr_t reserved2[3];
    const char *help; /* word 13 */
    uintptr_t reserved3[4];
};

/* A persistent setting, in the section .config_vars. */
struct config_var {
    const char *name; /* key, "module.setting" */
    int *value;
    uint32_t reserved0;
    uint32_t reserved1;
};

/* One pair of a module's lists (config list, metadata); ends with 0, 0. */
struct module_pair {
    const void *key;
    const void *value;
};

/*
** A module's scenes, for a profile that counts each scene's cost: the int
** that holds the scene the module is in now, and a name for each of its
** values. Optional; exported as __module_scenes_<name>. The host only
** reads it.
*/
struct module_scene {
    intptr_t number;
    const char *name;
};

struct module_scenes {
    const int *current;
    const struct module_scene *list;
    intptr_t count;
};

#ifdef __cplusplus
#define KV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The host reads these layouts by the word offsets of kelvane_layout.h:
** the camera's byte for byte, a native build's in its own words. */
#define KV_WORD_AT(w) ((w) * sizeof(void *))
KV_STATIC_ASSERT(sizeof(struct module_info) == KV_WORD_AT(KV_INFO_WORDS), "module_info is 5 words");
KV_STATIC_ASSERT(offsetof(struct module_info, name) == KV_WORD_AT(KV_INFO_NAME), "info name");
KV_STATIC_ASSERT(offsetof(struct module_info, flags) == KV_WORD_AT(KV_INFO_FLAGS), "info flags");
KV_STATIC_ASSERT(offsetof(struct module_info, init) == KV_WORD_AT(KV_INFO_INIT), "info init");
KV_STATIC_ASSERT(offsetof(struct module_info, deinit) == KV_WORD_AT(KV_INFO_DEINIT), "info deinit");
KV_STATIC_ASSERT(sizeof(struct menu_entry) == KV_WORD_AT(KV_MENU_ENTRY_WORDS), "menu_entry is 18 words");
KV_STATIC_ASSERT(offsetof(struct menu_entry, name) == KV_WORD_AT(KV_MENU_ENTRY_NAME), "entry name");
KV_STATIC_ASSERT(offsetof(struct menu_entry, select) == KV_WORD_AT(KV_MENU_ENTRY_SELECT), "entry select");
KV_STATIC_ASSERT(offsetof(struct menu_entry, help) == KV_WORD_AT(KV_MENU_ENTRY_HELP), "entry help");
KV_STATIC_ASSERT(sizeof(struct module_pair) == KV_WORD_AT(KV_PAIR_WORDS), "a pair is 2 words");
KV_STATIC_ASSERT(sizeof(struct module_scenes) == KV_WORD_AT(KV_SCENES_WORDS), "module_scenes is 3 words");
KV_STATIC_ASSERT(offsetof(struct module_scenes, list) == KV_WORD_AT(KV_SCENES_LIST), "scenes list");
KV_STATIC_ASSERT(offsetof(struct module_scenes, count) == KV_WORD_AT(KV_SCENES_COUNT), "scenes count");
KV_STATIC_ASSERT(sizeof(struct module_scene) == KV_WORD_AT(KV_SCENE_WORDS), "module_scene is 2 words");
KV_STATIC_ASSERT(offsetof(struct module_scene, name) == KV_WORD_AT(KV_SCENE_NAME), "scene name");
#if defined(__arm__) || defined(__i386__)
KV_STATIC_ASSERT(sizeof(struct config_var) == KV_CONFIG_VAR_CAMERA_BYTES, "config_var is 16 bytes");
#endif
#undef KV_WORD_AT

/* Menu. */
int menu_add(const char *menu, struct menu_entry *entries, int count) KV_NOTHROW;
extern int menu_redraw_blocked;
extern volatile int kv_shutdown_requested;

/* Bitmap overlay. */
uint8_t *bmp_vram_idle(void) KV_NOTHROW;

static inline uint8_t *BMP_VRAM_START(uint8_t *handle) { return handle; }

static inline void bmp_putpixel_fast(uint8_t *buf, int x, int y, uint8_t colour) { buf[y * BMP_PITCH + x] = colour; }

void clrscr(void) KV_NOTHROW;
void bmp_draw_to_idle(int on) KV_NOTHROW;
void bmp_idle_copy(int to_display, int unused) KV_NOTHROW;
void bmp_printf(uint32_t font, int x, int y, const char *text, ...) KV_NOTHROW;
void bmp_fill(uint8_t colour, int x, int y, int w, int h) KV_NOTHROW;

/* Time. */
int get_ms_clock_value(void) KV_NOTHROW;
void msleep(int ms) KV_NOTHROW;

/* Buttons and sound. */
int get_halfshutter_pressed(void) KV_NOTHROW;
int beep_custom_vorn(int ms, int hz) KV_NOTHROW;

/* Card files. */
void *read_entire_file(const char *path, int *size) KV_NOTHROW;
void __mem_free(void *buf) KV_NOTHROW;

/* Random numbers. */
int rand(void) KV_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* KELVANE_H */
