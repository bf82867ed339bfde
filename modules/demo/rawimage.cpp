/*
** rawimage.cpp - the raw image renderers. A raw image is w * h
** bytes, row after row, and only zero against non-zero matters; with
** inverse == 1 the non-zero bytes are ink, with any other value the zero
** bytes are. Ink is drawn in fillcolor; renderRAW and renderRAWDistort
** draw the other pixels COLOR_BLACK, renderRAWDistortToFireArray leaves
** them alone and heats the fire cell under each ink pixel.
**
** Column jitter can carry x to w, one past the row: that sample reads the
** next row's first byte and is drawn one pixel right of the picture. On
** the last row no byte follows; there that sample reads nothing, draws
** nothing and heats nothing (our choice where the algorithm leaves it).
**
** rand() is non-negative by the host's contract; rand() % 2 is taken as
** unsigned, the same value, so a jitter is always 0 or 1. Bitmap
** coordinates wrap (xstart + x as unsigned) rather than overflow; a wrapped
** coordinate is negative or huge and draw_pixel drops it.
**
** Each renderer settles the bitmap's edges once per picture or per row and
** then runs a loop with no per-pixel bounds test. The loops read no byte
** that a pixel-by-pixel walk with draw_pixel would not read, in the same
** order of rand() calls; the tests compare them with that walk.
*/
#include "demo.h"

/* Four pixels travel as one 32-bit word, byte i of the word being pixel
** x + i: the camera and the desktop build are both little-endian. */
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "rawimage.cpp packs pixels into words little-endian"
#endif

/* A word that may alias picture and bitmap bytes. */
typedef uint32_t __attribute__((may_alias)) pixel_word;

static inline int wrap_add(int a, int b) { return (int)((unsigned)a + (unsigned)b); }

static inline int jitter(void) { return (int)((unsigned)rand() % 2u); }

/* Row y of the picture; y >= 0, w > 0, and the row lies in the picture
** (or, for the x == w sample, is followed by one). */
static inline const uint8_t *picture_row(const uint8_t *file, int y, int w)
{
    return file + (uintptr_t)(unsigned)y * (uintptr_t)(unsigned)w;
}

/* The columns x, 0 <= x < w, whose bitmap column xstart + x (wrapped)
** lies in 0..959, as [*first, *end); w > 0. Columns that wrap make one
** run: the window of w < 2^31 columns and the bitmap's 960 cannot meet
** twice on the circle of 2^32. Returns 0 when no column lands. */
static int visible_columns(int xstart, int w, int *first, int *end)
{
    const uint32_t s = (uint32_t)xstart;
    const uint32_t n = (uint32_t)w;
    uint32_t a, b;
    if (s < (uint32_t)SCREEN_WIDTH) {
        a = 0;
        b = (uint32_t)SCREEN_WIDTH - s;
    } else {
        a = 0u - s; /* columns until the coordinate wraps to 0 */
        if (a >= n)
            return 0;
        b = a + (uint32_t)SCREEN_WIDTH;
    }
    *first = (int)a;
    *end = (int)(b < n ? b : n);
    return 1;
}

/* 1 in each byte of v that is non-zero, 0 in each that is zero. Adding
** 0x7f to the low seven bits of a byte sets its top bit unless they were
** all zero, and cannot carry into the next byte. */
static inline uint32_t nonzero_bytes(uint32_t v)
{
    return ((((v & 0x7f7f7f7fu) + 0x7f7f7f7fu) | v) >> 7) & 0x01010101u;
}

/* Four pixels from the four bytes of v: zero4 holds on_zero in every byte,
** and flip, on_set ^ on_zero, goes into each byte where v's byte is
** non-zero; a flag of 0 or 1 times flip <= 255 never carries into the next
** byte. */
static inline uint32_t four_pixels(uint32_t v, uint32_t zero4, uint32_t flip)
{
    return zero4 ^ (nonzero_bytes(v) * flip);
}

/* Sixteen pixels a turn from in toward end (a multiple of four words on)
** while all sixteen bytes are 0 or 1, as our pictures' are: such a byte is
** already its own non-zero flag. Returns where it stopped: end, or the
** first turn holding another byte. A function of its own, with a C name
** like the module's other symbols and no use outside this file, so that
** its few registers stay its own: inlined, it shares them with the row's
** other loops and spills. */
extern "C" __attribute__((noinline)) const pixel_word *zero_one_turns(pixel_word *out, const pixel_word *in,
                                                                      const pixel_word *end, uint32_t zero4,
                                                                      uint32_t flip);

const pixel_word *zero_one_turns(pixel_word *out, const pixel_word *in, const pixel_word *end, uint32_t zero4,
                                 uint32_t flip)
{
    for (; in != end; in += 4, out += 4) {
        const uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
        if (((a | b | c | d) & 0xfefefefeu) != 0)
            break;
        out[0] = zero4 ^ a * flip;
        out[1] = zero4 ^ b * flip;
        out[2] = zero4 ^ c * flip;
        out[3] = zero4 ^ d * flip;
    }
    return in;
}

/* One clipped row of renderRAW: n pixels from src to dst, on_set for a
** non-zero byte, on_zero for a zero one. Single pixels until dst is word
** aligned, then four a store, then the last 0 to 3 singly. The four bytes
** of a word are read as one aligned word when src is aligned with dst
** (the full window's rows are), else one by one: only src[0..n) is read
** either way. The aligned loop takes sixteen pixels a turn, through
** zero_one_turns while it can. */
static void raw_row(uint8_t *dst, const uint8_t *src, int n, uint8_t on_set, uint8_t on_zero)
{
    while (n > 0 && ((uintptr_t)dst & 3u) != 0) {
        *dst++ = *src++ ? on_set : on_zero;
        n--;
    }
    const uint32_t zero4 = (uint32_t)on_zero * 0x01010101u;
    const uint32_t flip = (uint32_t)(on_set ^ on_zero);
    pixel_word *out = (pixel_word *)dst;
    if (((uintptr_t)src & 3u) == 0) {
        const pixel_word *in = (const pixel_word *)src;
        const pixel_word *const end = in + (n >> 4) * 4;
        while (in != end) {
            const pixel_word *stop = zero_one_turns(out, in, end, zero4, flip);
            out += stop - in;
            in = stop;
            /* then the turns holding other bytes, up to the next that has
            ** none, so that a picture of other bytes costs no call a turn */
            for (; in != end; in += 4, out += 4) {
                const uint32_t a = in[0], b = in[1], c = in[2], d = in[3];
                if (((a | b | c | d) & 0xfefefefeu) == 0)
                    break;
                out[0] = four_pixels(a, zero4, flip);
                out[1] = four_pixels(b, zero4, flip);
                out[2] = four_pixels(c, zero4, flip);
                out[3] = four_pixels(d, zero4, flip);
            }
        }
        n &= 15;
        for (; n >= 4; n -= 4)
            *out++ = four_pixels(*in++, zero4, flip);
        src = (const uint8_t *)in;
    } else {
        for (; n >= 4; n -= 4, src += 4) {
            const uint32_t v =
                (uint32_t)src[0] | (uint32_t)src[1] << 8 | (uint32_t)src[2] << 16 | (uint32_t)src[3] << 24;
            *out++ = four_pixels(v, zero4, flip);
        }
    }
    dst = (uint8_t *)out;
    while (n-- > 0)
        *dst++ = *src++ ? on_set : on_zero;
}

void renderRAW(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
               uint8_t fillcolor)
{
    const uint8_t on_zero = inverse == 1 ? (uint8_t)COLOR_BLACK : fillcolor;
    const uint8_t on_set = inverse == 1 ? fillcolor : (uint8_t)COLOR_BLACK;
    int x0, x1;
    if (w <= 0 || !visible_columns(xstart, w, &x0, &x1))
        return;
    const int px0 = wrap_add(xstart, x0); /* 0..959 */
    const uint8_t *row = file;
    for (int y = 0; y < h; y++, row += w) {
        const int py = wrap_add(ystart, y);
        /* a row off the bitmap is neither read nor drawn */
        if ((uint32_t)py >= (uint32_t)SCREEN_HEIGHT)
            continue;
        raw_row(buffer + py * BMP_PITCH + px0, row + x0, x1 - x0, on_set, on_zero);
    }
}

/*
** The distorting renderers. A row's samples land at xstart + x for x in
** 0..w (w only as the x == w sample); when all of them are on the bitmap
** the row's loop stores without a test, otherwise it goes through
** draw_pixel. A row off the bitmap still takes its column jitters, and
** reads nothing. On the last row the x == w sample ends the row before
** drawing; elsewhere it is drawn, so the loop runs while x < limit with
** limit w + 1 on every row but the last and w on the last (unsigned, so
** that w + 1 cannot overflow).
*/

/* The samples of a row are all on the bitmap: xstart + 0 .. xstart + w
** inside 0..959, w >= 0. */
static inline int row_fits(int xstart, int w)
{
    return (uint32_t)xstart < (uint32_t)SCREEN_WIDTH && (uint32_t)w < (uint32_t)SCREEN_WIDTH - (uint32_t)xstart;
}

/* The column jitters of a row that draws nothing. */
static void skip_row(int w, uint32_t limit)
{
    for (int x = 0; x < w; x++) {
        x += jitter();
        if ((uint32_t)x >= limit)
            break;
    }
}

/* The fast loop of one distorted row, every sample on the bitmap. last is
** a constant in each use: only the last row tests for the x == w sample,
** since elsewhere x <= w holds after every jitter. */
static inline __attribute__((always_inline)) void distort_row(uint8_t *dst, const uint8_t *row, int w, int last,
                                                              uint8_t on_set, uint8_t on_zero)
{
    for (int x = 0; x < w; x++) {
        x += jitter();
        if (last && x == w)
            break;
        dst[x] = row[x] ? on_set : on_zero;
    }
}

void renderRAWDistort(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h, int inverse,
                      uint8_t fillcolor)
{
    const uint8_t on_zero = inverse == 1 ? (uint8_t)COLOR_BLACK : fillcolor;
    const uint8_t on_set = inverse == 1 ? fillcolor : (uint8_t)COLOR_BLACK;
    const int fits = w > 0 && row_fits(xstart, w);
    for (int y = 0; y < h; y++) {
        /* row jitter only while y < h - 2: the last two rows are drawn */
        if (y < h - 2)
            y += jitter();
        const uint32_t limit = (uint32_t)w + (y == h - 1 ? 0u : 1u);
        const int py = wrap_add(ystart, y);
        const uint8_t *row = w > 0 ? picture_row(file, y, w) : file;
        if ((uint32_t)py >= (uint32_t)SCREEN_HEIGHT) {
            skip_row(w, limit);
        } else if (fits) {
            uint8_t *dst = buffer + py * BMP_PITCH + xstart;
            if (y == h - 1)
                distort_row(dst, row, w, 1, on_set, on_zero);
            else
                distort_row(dst, row, w, 0, on_set, on_zero);
        } else {
            for (int x = 0; x < w; x++) {
                x += jitter();
                if ((uint32_t)x >= limit)
                    break;
                draw_pixel(buffer, wrap_add(xstart, x), py, row[x] ? on_set : on_zero);
            }
        }
    }
}

/* The fire cell under ignite sample x: column (cx0 + x) / 2 starts at int
** ((cx0 + x) & ~1) * 60 of `cells`, since columns are 120 ints apart. */
static inline int *ignite_cell(int *cells, int cx0, int x)
{
    return &cells[((uint32_t)(cx0 + x) & ~1u) * (FIRE_HEIGHT / 2)];
}

/* One sample of an ignite row: x moves on by the jitter, and an ink
** pixel at x heats its cell and is drawn. Returns the sample's x. */
static inline __attribute__((always_inline)) int ignite_sample(uint8_t *dst, const uint8_t *row, int *cells, int cx0,
                                                               int x, int ink_is_set, uint8_t fillcolor)
{
    x += jitter();
    /* branched, not predicated: most pixels of our pictures are not ink */
    if (__builtin_expect((row[x] != 0) == ink_is_set, 0)) {
        *ignite_cell(cells, cx0, x) = 255;
        dst[x] = fillcolor;
    }
    return x;
}

/* The fast loop of one ignite row: every sample on the bitmap. ink_is_set
** and last are constants in each use, so the ink test is one compare and
** only the last row tests for the x == w sample (elsewhere x <= w holds
** after every jitter); cells points at row cy of column 0 of the grid,
** columns 120 ints apart. cx0 >= 0, so the cell column (cx0 + x) / 2 is a
** shift. A sample moves x on by 1 or 2, so while 16 or more columns are
** left, eight samples in a row stay below w: they go without a test of
** x, the rest one by one as in the plain walk. */
static inline __attribute__((always_inline)) void ignite_row(uint8_t *dst, const uint8_t *row, int *cells, int cx0,
                                                             int w, int last, int ink_is_set, uint8_t fillcolor)
{
    int x = 0;
    for (; w - x >= 16; x++) {
        for (int i = 0; i < 7; i++)
            x = ignite_sample(dst, row, cells, cx0, x, ink_is_set, fillcolor) + 1;
        x = ignite_sample(dst, row, cells, cx0, x, ink_is_set, fillcolor);
    }
    for (; x < w; x++) {
        x += jitter();
        if (last && x == w)
            break;
        if ((row[x] != 0) == ink_is_set) {
            *ignite_cell(cells, cx0, x) = 255;
            dst[x] = fillcolor;
        }
    }
}

/* The four forms of ignite_row, in a function of its own (C name, no use
** outside this file) so that the row's few values keep their registers
** across the rand() calls instead of sharing them with the picture loop. */
extern "C" __attribute__((noinline)) void ignite_row_run(uint8_t *dst, const uint8_t *row, int *cells, int cx0, int w,
                                                         int last, int ink_is_set, uint8_t fillcolor);

void ignite_row_run(uint8_t *dst, const uint8_t *row, int *cells, int cx0, int w, int last, int ink_is_set,
                    uint8_t fillcolor)
{
    if (ink_is_set && last)
        ignite_row(dst, row, cells, cx0, w, 1, 1, fillcolor);
    else if (ink_is_set)
        ignite_row(dst, row, cells, cx0, w, 0, 1, fillcolor);
    else if (last)
        ignite_row(dst, row, cells, cx0, w, 1, 0, fillcolor);
    else
        ignite_row(dst, row, cells, cx0, w, 0, 0, fillcolor);
}

/* Ink pixel (xstart + x, ystart + y) heats cell ((xstart + x - 120) / 2,
** (ystart + y - 30) / 4), the cell whose dot draw_fire puts at the pixel or
** up to 1 left and 3 above it. The caller keeps every such cell inside the
** grid (the picture and the column right of it inside the visible window);
** nothing here checks it. Left of the window the division by 2 stays a
** division: it truncates toward zero, which a shift would not. */
void renderRAWDistortToFireArray(uint8_t *buffer, const uint8_t *file, int xstart, int ystart, int w, int h,
                                 int inverse, uint8_t fillcolor)
{
    const int ink_is_set = inverse == 1;
    const int fits = w > 0 && row_fits(xstart, w);
    const int cx0 = xstart - BMP_VISIBLE_X;
    for (int y = 0; y < h; y++) {
        /* row jitter on every row; a jitter past the end draws the last row */
        y += jitter();
        if (y == h)
            y = h - 1;
        const uint32_t limit = (uint32_t)w + (y == h - 1 ? 0u : 1u);
        const int py = ystart + y;
        const int cy = (py - BMP_VISIBLE_Y) / 4;
        const uint8_t *row = w > 0 ? picture_row(file, y, w) : file;
        if (fits && cx0 >= 0 && (uint32_t)py < (uint32_t)SCREEN_HEIGHT) {
            uint8_t *dst = buffer + py * BMP_PITCH + xstart;
            int *cells = (int *)fire_array + cy;
            ignite_row_run(dst, row, cells, cx0, w, y == h - 1, ink_is_set, fillcolor);
        } else {
            for (int x = 0; x < w; x++) {
                x += jitter();
                if ((uint32_t)x >= limit)
                    break;
                if ((row[x] != 0) == ink_is_set) {
                    const int px = xstart + x;
                    fire_array[(px - BMP_VISIBLE_X) / 2][cy] = 255;
                    draw_pixel(buffer, px, py, fillcolor);
                }
            }
        }
    }
}
