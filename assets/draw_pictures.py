#!/usr/bin/python3
"""draw_pictures.py - draws the demo's five pictures as black and white PNGs.

A development tool, not part of the build: it rewrites assets/*.png, which are
committed; the build turns them into card files with `kvhost picture to-raw`.
Each PNG shows what the screen shows: white is drawn white by the demo (raw
byte 0), black is the dark background (raw byte 1).

Every shape is painted as a gray level on a gray canvas (shape edges are
supersampled, then cut hard), and the canvas is finally turned to pure black
and white with an 8x8 ordered dither, so 0 and 255 stay solid and the levels
between become even patterns. Random details come from fixed seeds: the same
script always draws the same pictures.

usage: /usr/bin/python3 assets/draw_pictures.py [NAME ...]   (default: all)
"""
import math
import os
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
SS = 4  # supersampling of shape edges

BLACK, WHITE = 0, 255


def bayer(n):
    """n x n ordered-dither matrix with the values 0 .. n*n-1."""
    if n == 1:
        return [[0]]
    half = bayer(n // 2)
    m = [[0] * n for _ in range(n)]
    for y in range(n // 2):
        for x in range(n // 2):
            v = half[y][x] * 4
            m[y][x] = v
            m[y][x + n // 2] = v + 2
            m[y + n // 2][x] = v + 3
            m[y + n // 2][x + n // 2] = v + 1
    return m


BAYER = bayer(8)
# Gray v turns white where v exceeds the cell's level: 255 is always white,
# 0 always black, and v lights about v/255 of the cells.
BAYER_LEVEL = [[(b + 0.5) * 255 / 64 for b in row] for row in BAYER]

_fonts = {}


def font(name, size):
    key = (name, size)
    if key not in _fonts:
        _fonts[key] = ImageFont.truetype(os.path.join(FONT_DIR, name + ".ttf"), size)
    return _fonts[key]


class Pen:
    """Draws on a supersampled mask in picture coordinates."""

    def __init__(self, mask):
        self.d = ImageDraw.Draw(mask)

    @staticmethod
    def _p(pts):
        return [(x * SS, y * SS) for x, y in pts]

    def poly(self, pts, value=255):
        self.d.polygon(self._p(pts), fill=value)

    def circle(self, cx, cy, r, value=255):
        self.d.ellipse([(cx - r) * SS, (cy - r) * SS, (cx + r) * SS, (cy + r) * SS], fill=value)

    def ellipse(self, x0, y0, x1, y1, value=255):
        self.d.ellipse([x0 * SS, y0 * SS, x1 * SS, y1 * SS], fill=value)

    def rect(self, x0, y0, x1, y1, value=255):
        self.d.rectangle([x0 * SS, y0 * SS, x1 * SS - 1, y1 * SS - 1], fill=value)

    def line(self, pts, width, value=255, round_ends=True):
        self.d.line(self._p(pts), fill=value, width=max(1, int(width * SS)), joint="curve")
        if round_ends:
            for x, y in pts:
                self.circle(x, y, width / 2, value)

    def limb(self, x0, y0, x1, y1, w0, w1, value=255):
        """A tapered stroke from width w0 to w1, round at both ends."""
        a = math.atan2(y1 - y0, x1 - x0) + math.pi / 2
        dx, dy = math.cos(a), math.sin(a)
        self.poly([(x0 + dx * w0 / 2, y0 + dy * w0 / 2), (x1 + dx * w1 / 2, y1 + dy * w1 / 2),
                   (x1 - dx * w1 / 2, y1 - dy * w1 / 2), (x0 - dx * w0 / 2, y0 - dy * w0 / 2)],
                  value)
        self.circle(x0, y0, w0 / 2, value)
        self.circle(x1, y1, w1 / 2, value)

    def text(self, x, y, s, face, size, anchor="mm", value=255, stroke=0, spacing=0):
        f = font(face, size * SS)
        if not spacing:
            self.d.text((x * SS, y * SS), s, font=f, fill=value, anchor=anchor,
                        stroke_width=int(stroke * SS), stroke_fill=value)
            return
        # Letter-spaced: lay the letters out by hand around the anchor.
        widths = [f.getlength(ch) for ch in s]
        total = sum(widths) + spacing * SS * (len(s) - 1)
        if anchor[0] == "m":
            cx = x * SS - total / 2
        elif anchor[0] == "r":
            cx = x * SS - total
        else:
            cx = x * SS
        for ch, wd in zip(s, widths):
            self.d.text((cx, y * SS), ch, font=f, fill=value, anchor="l" + anchor[1],
                        stroke_width=int(stroke * SS), stroke_fill=value)
            cx += wd + spacing * SS


class Canvas:
    def __init__(self, w, h, bg=BLACK):
        self.w, self.h = w, h
        self.img = Image.new("L", (w, h), bg)

    def mask(self, draw):
        """Runs draw(pen) on a supersampled mask; returns it cut hard at full size."""
        big = Image.new("L", (self.w * SS, self.h * SS), 0)
        draw(Pen(big))
        small = big.resize((self.w, self.h), Image.BOX)
        return small.point(lambda v: 255 if v >= 128 else 0)

    def paint(self, value, draw):
        """Paints the shapes that draw(pen) makes with a gray level or an image."""
        m = self.mask(draw)
        self.img.paste(value, (0, 0), m)
        return m

    def paint_mask(self, value, m):
        self.img.paste(value, (0, 0), m)

    def dot(self, x, y, value=WHITE):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.img.putpixel((int(x), int(y)), value)

    def field(self, f, box=None):
        """An image whose pixel (x, y) is f(x, y), computed inside box only."""
        im = Image.new("L", (self.w, self.h), 0)
        x0, y0, x1, y1 = box or (0, 0, self.w, self.h)
        px = im.load()
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                px[x, y] = max(0, min(255, int(f(x, y))))
        return im

    def vgrad(self, y0, v0, y1, v1):
        """Rows shade from v0 at y0 to v1 at y1, held beyond."""
        col = Image.new("L", (1, self.h))
        for y in range(self.h):
            t = 0 if y <= y0 else 1 if y >= y1 else (y - y0) / (y1 - y0)
            col.putpixel((0, y), int(round(v0 + (v1 - v0) * t)))
        return col.resize((self.w, self.h), Image.NEAREST)

    def finish(self):
        """Pure black and white: the ordered dither of the gray canvas."""
        out = Image.new("L", (self.w, self.h), 0)
        src, dst = self.img.load(), out.load()
        for y in range(self.h):
            lv = BAYER_LEVEL[y & 7]
            for x in range(self.w):
                if src[x, y] > lv[x & 7]:
                    dst[x, y] = 255
        return out


# --- shared motifs -----------------------------------------------------------

def oak_parts(cx, ground, height, spread, seed, trunk_w=None, lush=1.0):
    """The wood and leaf clusters of an old oak: a short thick trunk, heavy
    limbs that reach out before they rise, and a broad lumpy crown.
    Returns (limbs, clusters): limbs as (x0, y0, x1, y1, w0, w1) strokes,
    clusters as lists of (x, y, r) circles, back to front. lush > 1 fattens
    the leaf clusters and adds more of them inside the crown."""
    rnd = random.Random(seed)
    tw = trunk_w or spread * 0.12
    fork_y = ground - height * 0.36
    ccx, ccy = cx, ground - height * 0.63
    rx, ry = spread * 0.5, height * 0.36
    limbs, tips = [], []
    fx = cx + rnd.uniform(-0.15, 0.15) * tw
    limbs.append((cx, ground, fx, fork_y, tw, tw * 0.85))

    def env(a, k):
        return ccx + math.cos(a) * rx * k, ccy - math.sin(a) * ry * k

    def strokes(pts, w0, w1):
        n = len(pts) - 1
        for i in range(n):
            limbs.append((pts[i][0], pts[i][1], pts[i + 1][0], pts[i + 1][1],
                          w0 + (w1 - w0) * i / n, w0 + (w1 - w0) * (i + 1) / n))

    def crooked(x0, y0, kx, ky, x1, y1, n, wob):
        """A quadratic curve through the elbow (kx, ky), jittered."""
        pts = []
        for i in range(n + 1):
            t = i / n
            x = (1 - t) ** 2 * x0 + 2 * (1 - t) * t * kx + t * t * x1
            y = (1 - t) ** 2 * y0 + 2 * (1 - t) * t * ky + t * t * y1
            if 0 < i < n:
                x += rnd.uniform(-wob, wob)
                y += rnd.uniform(-wob, wob)
            pts.append((x, y))
        return pts

    for a in (0.12, 0.6, 1.3, 1.85, 2.55, 3.02):
        a += rnd.uniform(-0.1, 0.1)
        low = abs(math.cos(a))
        tx, ty = env(a, rnd.uniform(0.72, 0.86))
        ty += low ** 2 * ry * 0.55  # outer limbs reach out, not up
        sx = fx + math.cos(a) * tw * 0.3
        sy = fork_y + low * tw * 1.2 + rnd.uniform(-tw * 0.3, tw * 0.3)
        kx = sx + (tx - sx) * (0.45 + 0.25 * low)
        ky = sy + (ty - sy) * (0.15 - 0.1 * low) + rnd.uniform(-4, 4)
        pts = crooked(sx, sy, kx, ky, tx, ty, 7, spread * 0.018)
        strokes(pts, tw * (0.5 if low > 0.6 else 0.4), tw * 0.1)
        tips.append((tx, ty, 1.0))
        px, py = pts[4]
        ba = a + rnd.choice((-1, 1)) * rnd.uniform(0.3, 0.6)
        bx, by = env(ba, rnd.uniform(0.78, 0.95))
        bx, by = px + (bx - px) * 0.6, py + (by - py) * 0.6
        strokes(crooked(px, py, (px + bx) / 2, (py + by) / 2, bx, by, 3, spread * 0.02),
                tw * 0.16, tw * 0.06)
        tips.append((bx, by, 0.75))
    # More clusters along the top of the crown and a few inside it.
    for i in range(11):
        a = math.pi * (i + 0.5) / 11 + rnd.uniform(-0.08, 0.08)
        tips.append(env(a, rnd.uniform(0.82, 0.95)) + (0.9,))
    for i in range(3 + int((lush - 1) * 10)):
        tips.append(env(rnd.uniform(0.6, 2.5), rnd.uniform(0.45, 0.65)) + (0.8,))
    clusters = []
    for x, y, s in tips:
        r0 = spread * rnd.uniform(0.085, 0.12) * s * lush
        cl = [(x, y, r0 * 0.62)]
        n = rnd.randint(6, 9)
        for j in range(n):
            a = 2 * math.pi * j / n + rnd.uniform(-0.3, 0.3)
            d = r0 * rnd.uniform(0.45, 0.7)
            cl.append((x + math.cos(a) * d, y + math.sin(a) * d * 0.8, r0 * rnd.uniform(0.3, 0.45)))
        clusters.append(cl)
    clusters.sort(key=lambda cl: cl[0][1])  # upper clusters behind lower ones
    return limbs, clusters


def _oak_wood(p, limbs, cx, ground):
    for l in limbs:
        p.limb(*l)
    tw = limbs[0][4]
    flare = [(cx - tw * (0.5 + 0.8 * (1 - i / 8) ** 2.5), ground - tw * 1.4 * i / 8)
             for i in range(9)]
    p.poly(flare + [(2 * cx - x, y) for x, y in reversed(flare)])


def draw_oak_solid(c, value, cx, ground, height, spread, seed, trunk_w=None, lush=1.0):
    """A silhouette of the oak in one value; returns its mask."""
    limbs, clusters = oak_parts(cx, ground, height, spread, seed, trunk_w, lush)

    def shape(p):
        _oak_wood(p, limbs, cx, ground)
        for cl in clusters:
            for x, y, r in cl:
                p.circle(x, y, r)
    return c.paint(value, shape)


def draw_oak_woodcut(c, cx, ground, height, spread, seed, ink=WHITE, gap=BLACK,
                     trunk_w=None, outline=1.5, shade=0.22, lush=1.0):
    """The oak as a woodcut: ink wood, each leaf cluster ringed in the gap
    colour with a band of shade inside its lower right edge."""
    limbs, clusters = oak_parts(cx, ground, height, spread, seed, trunk_w, lush)
    c.paint(ink, lambda p: _oak_wood(p, limbs, cx, ground))
    for cl in clusters:
        r0 = cl[0][2] / 0.62
        c.paint(gap, lambda p: [p.circle(x, y, r + outline) for x, y, r in cl])
        m = c.paint(ink, lambda p: [p.circle(x, y, r) for x, y, r in cl])
        # The band lies between the cluster moved up-left by k and by k + t.
        k, t = 2.2, r0 * shade
        a = c.mask(lambda p: [p.circle(x - k * 0.7, y - k, r) for x, y, r in cl])
        b = c.mask(lambda p: [p.circle(x - (k + t) * 0.7, y - (k + t), r) for x, y, r in cl])
        c.paint_mask(gap, ImageChops.subtract(ImageChops.multiply(m, a), b))


def grow(mask, px):
    """The mask widened by px pixels all round."""
    return mask.filter(ImageFilter.MaxFilter(2 * px + 1))


def save(canvas, name):
    img = canvas.finish()
    path = os.path.join(HERE, name + ".png")
    img.save(path, optimize=True)
    print("wrote", path, "%dx%d" % img.size)


# --- the pictures ---------------------------------------------------------------

def ridge(w, h, y_base, amp, seed, step=4):
    """A hill line across the picture, closed along the bottom edge."""
    r = random.Random(seed)
    ph = [r.uniform(0, 6.3) for _ in range(3)]
    pts = [(0, h)]
    for x in range(0, w + step, step):
        y = y_base - amp * (0.55 * math.sin(x / 97 + ph[0]) + 0.3 * math.sin(x / 41 + ph[1]) +
                            0.15 * math.sin(x / 17 + ph[2]))
        pts.append((x, y))
    pts.append((w, h))
    return pts


def ridge_y(pts, x):
    for (x0, y0), (x1, y1) in zip(pts[1:-2], pts[2:-1]):
        if x0 <= x <= x1:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    return pts[1][1]


def draw_stars(c, rnd, n, y_max, avoid=None):
    for _ in range(n):
        x, y = rnd.randrange(c.w), rnd.randrange(0, y_max)
        if avoid and math.hypot(x - avoid[0], y - avoid[1]) < avoid[2]:
            continue
        c.dot(x, y)
        if rnd.random() < 0.07:  # a bright one, with a small cross
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                c.dot(x + dx, y + dy)


def draw_moon(c, mx, my, mr, glow=140, reach=90):
    def halo(x, y):
        d = math.hypot(x - mx, y - my)
        return max(c.img.getpixel((x, y)), glow * max(0.0, 1 - (d - mr) / reach) ** 1.8)
    box = (int(mx - mr - reach), int(my - mr - reach), int(mx + mr + reach) + 1,
           int(my + mr + reach) + 1)
    c.paint_mask(c.field(halo, box), c.mask(lambda p: p.circle(mx, my, mr + reach)))
    c.paint(WHITE, lambda p: p.circle(mx, my, mr))
    # Seas, in patterns so they read as gray.
    for sx, sy, sr, v in ((-0.3, -0.22, 0.26, 218), (-0.05, -0.3, 0.2, 222), (0.22, 0.1, 0.3, 212),
                          (-0.2, 0.38, 0.16, 222), (0.45, -0.35, 0.12, 225)):
        c.paint(v, lambda p: p.ellipse(mx + (sx - sr * 1.2) * mr, my + (sy - sr) * mr,
                                       mx + (sx + sr * 1.2) * mr, my + (sy + sr) * mr))
    # The shadowed rim on the side away from the sun.
    def rim(p):
        p.circle(mx, my, mr)
        p.circle(mx - mr * 0.1, my - mr * 0.08, mr * 0.97, 0)
    c.paint(160, rim)


def draw_silo():
    """The full-window night scene: the valley under the moon, silo and barn,
    the old oak, a fence. The group-art panel covers window x 15..246,
    y 52..251, so that corner is left to plain sky."""
    W, H = 720, 480
    c = Canvas(W, H)
    rnd = random.Random(7)
    horizon = 300
    c.paint_mask(c.vgrad(120, 0, horizon + 10, 84), c.mask(lambda p: p.rect(0, 0, W, horizon + 60)))
    mx, my, mr = 505, 84, 34
    draw_stars(c, rnd, 190, horizon - 30, (mx, my, mr + 80))
    draw_moon(c, mx, my, mr)

    # Far hills, then the middle range: each a shade darker, with a lit crest.
    far = ridge(W, H, horizon, 20, 3)
    c.paint(36, lambda p: p.poly(far))
    c.paint(130, lambda p: p.line(far[1:-1], 1.1, round_ends=False))
    # A copse and a distant farmhouse with one lit window on the far crest.
    for x, r, tall in ((30, 5, 1.0), (38, 7, 1.2), (47, 4, 1.0), (196, 4, 2.2), (203, 4, 2.6),
                       (210, 4, 2.0), (672, 6, 1.0), (681, 4, 1.0)):
        y = ridge_y(far, x)
        c.paint(BLACK, lambda p: (p.ellipse(x - r, y - r * 2 * tall - 2, x + r, y - 2),
                                  p.rect(x - 0.8, y - 4, x + 0.8, y + 2)))
    hx = 118
    hy = ridge_y(far, hx)
    c.paint(BLACK, lambda p: p.poly([(hx - 9, hy + 2), (hx - 9, hy - 7), (hx, hy - 14), (hx + 9, hy - 7),
                                     (hx + 9, hy + 2)]))
    c.paint(WHITE, lambda p: p.rect(hx - 4, hy - 5, hx - 1, hy - 2))
    mid = ridge(W, H, horizon + 26, 14, 5)
    c.paint(10, lambda p: p.poly(mid))
    c.paint(100, lambda p: p.line(mid[1:-1], 1.1, round_ends=False))

    # Near fields: black, with moonlit furrows running to the horizon.
    near = ridge(W, H, horizon + 52, 6, 11)
    nm = c.paint(BLACK, lambda p: p.poly(near))
    vx, vy = 250, horizon + 20

    def furrows(p):
        for i in range(-40, 41):
            p.line([(vx + i * 3, vy + 40), (vx + i * 40, H + 10)], 1.0 + abs(i) * 0.03,
                   round_ends=False)
    c.paint_mask(c.vgrad(horizon + 50, 50, H, 130), ImageChops.multiply(c.mask(furrows), nm))
    # The farm track from the barn doors down to the front.
    def track_edge(x0, x1, bend):
        return [(x0 + (x1 - x0) * t + bend * math.sin(math.pi * t), 362 + 118 * t)
                for t in (i / 12 for i in range(13))]
    left, right = track_edge(372, 420, 30), track_edge(414, 600, 14)
    c.paint(c.vgrad(362, 60, 480, 140), lambda p: p.poly(left + right[::-1]))
    for a, b, bend in ((384, 440, 27), (404, 560, 17)):  # wheel ruts
        rut = track_edge(a, b, bend)
        c.paint(BLACK, lambda p: p.line(rut[1:], 1.2 + 0.0, round_ends=False))

    # The silo: a cylinder under a dome, lit from the moon on the left.
    sx0, sx1, stop, sbot = 282, 344, 148, 360
    scx, srx = (sx0 + sx1) / 2, (sx1 - sx0) / 2

    def round_shade(x, y):
        u = (x - scx) / srx
        return 40 + 190 * max(0.0, 1 - abs(u - 0.35) / 1.1) ** 1.2
    body = c.field(round_shade, (sx0 - 2, stop - 40, sx1 + 2, sbot + 2))
    sm = c.mask(lambda p: (p.rect(sx0, stop, sx1, sbot), p.ellipse(sx0, stop - 34, sx1, stop + 34)))
    c.paint_mask(BLACK, grow(sm, 2))
    c.paint_mask(body, sm)
    for y in range(stop + 12, sbot - 4, 15):  # hoops, bowed like the cylinder
        c.paint(BLACK, lambda p: p.line([(sx0 + i * srx / 4, y + 4 * math.sin(math.pi * i / 8))
                                         for i in range(9)], 1.6, round_ends=False))
    c.paint(BLACK, lambda p: p.ellipse(sx0, stop - 5, sx1, stop + 5))
    c.paint_mask(body, c.mask(lambda p: p.ellipse(sx0 + 1, stop - 6, sx1 - 1, stop + 2)))
    c.paint(WHITE, lambda p: (p.rect(sx0 + 6, stop - 1, sx0 + 7.5, sbot),
                              p.rect(sx0 + 15, stop - 1, sx0 + 16.5, sbot)))
    for y in range(stop + 5, sbot, 7):  # ladder, up the shaded side
        c.paint(WHITE, lambda p: p.rect(sx0 + 6, y, sx0 + 16.5, y + 1.2))
    c.paint(WHITE, lambda p: p.poly([(scx - 8, stop - 42), (scx + 8, stop - 42), (scx + 6, stop - 32),
                                     (scx - 6, stop - 32)]))
    c.paint(BLACK, lambda p: p.rect(scx - 9, stop - 44, scx + 9, stop - 42))
    # The feed shed against the silo, a lit window.
    shed = [(236, sbot), (236, 322), (sx0 + 2, 300), (sx0 + 2, sbot)]
    c.paint(30, lambda p: p.poly(shed))
    c.paint(WHITE, lambda p: p.line([(232, 324), (sx0 + 4, 299)], 3))
    c.paint(WHITE, lambda p: p.rect(250, 326, 266, 342))
    c.paint(BLACK, lambda p: (p.rect(257, 326, 259, 342), p.rect(250, 333, 266, 335)))

    # The barn: gable end to us, the long side running back to the right.
    bx0, bx1, beave, bbot = 340, 446, 262, 362
    ridge_top = 206
    gable = [(bx0, bbot), (bx0, beave), (bx0 + 18, 228), ((bx0 + bx1) / 2, ridge_top),
             (bx1 - 18, 228), (bx1, beave), (bx1, bbot)]
    back = 58  # how far the long side runs back
    rise = -10
    side = [(bx1, bbot), (bx1, beave), (bx1 + back, beave + rise), (bx1 + back, bbot + rise - 6)]
    roof_lo = [(bx1, beave), (bx1 - 18, 228), (bx1 - 18 + back, 228 + rise), (bx1 + back, beave + rise)]
    roof_hi = [(bx1 - 18, 228), ((bx0 + bx1) / 2, ridge_top), ((bx0 + bx1) / 2 + back, ridge_top + rise),
               (bx1 - 18 + back, 228 + rise)]
    c.paint_mask(BLACK, grow(c.mask(lambda p: [p.poly(q) for q in (side, roof_lo, roof_hi, gable)]), 2))
    c.paint(150, lambda p: p.poly(side))
    for x in range(bx1 + 6, bx1 + back, 7):  # boards on the long side
        t = (x - bx1) / back
        c.paint(90, lambda p: p.rect(x, beave + rise * t + 2, x + 1.3, bbot + (rise - 6) * t))
    c.paint(70, lambda p: p.poly(roof_lo))
    c.paint(200, lambda p: p.poly(roof_hi))
    for i in range(1, 6):  # shingle courses
        t = i / 6
        c.paint(BLACK, lambda p: p.line([(bx1 - 18 + (((bx0 + bx1) / 2) - (bx1 - 18)) * t,
                                          228 + (ridge_top - 228) * t),
                                         (bx1 - 18 + back + (((bx0 + bx1) / 2) - (bx1 - 18)) * t,
                                          228 + rise + (ridge_top - 228) * t)], 1, round_ends=False))
    c.paint(180, lambda p: p.poly(gable))
    for x in range(bx0 + 7, bx1 - 3, 8):  # boards
        c.paint(120, lambda p: p.rect(x, 224, x + 1.3, bbot))
    c.paint(WHITE, lambda p: p.line(gable[1:-1], 3))
    c.paint(BLACK, lambda p: p.rect(bx0, bbot - 2, bx1 + back, bbot + 1))
    # Hay loft door, and the big doors with their braces.
    lx = (bx0 + bx1) / 2
    c.paint(BLACK, lambda p: p.rect(lx - 11, 226, lx + 11, 248))
    c.paint(WHITE, lambda p: p.line([(lx - 11, 226), (lx + 11, 226), (lx + 11, 248), (lx - 11, 248),
                                     (lx - 11, 226)], 2, round_ends=False))
    dx0, dx1, dy0 = bx0 + 22, bx1 - 22, 282
    c.paint(BLACK, lambda p: p.rect(dx0, dy0, dx1, bbot))
    mdx = (dx0 + dx1) / 2
    c.paint(WHITE, lambda p: (
        p.line([(dx0 + 1, dy0 + 1), (dx1 - 1, dy0 + 1), (dx1 - 1, bbot), (dx0 + 1, bbot),
                (dx0 + 1, dy0 + 1)], 3, round_ends=False),
        p.line([(mdx, dy0), (mdx, bbot)], 2.2),
        p.line([(dx0 + 2, dy0 + 2), (mdx - 1, bbot - 1)], 2.2),
        p.line([(mdx - 1, dy0 + 2), (dx0 + 2, bbot - 1)], 2.2),
        p.line([(mdx + 1, dy0 + 2), (dx1 - 2, bbot - 1)], 2.2),
        p.line([(dx1 - 2, dy0 + 2), (mdx + 1, bbot - 1)], 2.2)))

    # The old oak on the right, black against the moon's glow; its lit edge
    # faces the moon.
    om = draw_oak_solid(c, 150, 620, 376, 272, 264, seed=21)
    c.paint_mask(BLACK, ImageChops.multiply(om, ImageChops.offset(om, 2, 2)))
    # Grass along the field edge and round the oak's foot.
    for x in range(0, W, 2):
        y0 = ridge_y(near, x) + 2
        h = rnd.uniform(1.5, 6)
        c.paint(BLACK, lambda p: p.line([(x, y0 + 3), (x + rnd.uniform(-2, 2), y0 - h)], 1.1))

    # The fence: posts and two rails along the front, open where the track
    # runs through; the sides facing the moon are lit.
    posts = [(x, 398 - x * 0.03 + rnd.uniform(-3, 3)) for x in range(-20, W + 80, 84)]
    gate = (430, 560)
    for off, w in ((0, 5), (24, 5)):
        for (x0, y0), (x1, y1) in zip(posts, posts[1:]):
            if gate[0] < x1 < gate[1]:
                continue
            pts = [(x0 + (x1 - x0) * t, y0 + off + 8 + (y1 - y0) * t + 3 * math.sin(math.pi * t))
                   for t in (i / 6 for i in range(7))]
            c.paint(BLACK, lambda p: p.line(pts, w + 3, round_ends=False))
            c.paint(90, lambda p: p.line(pts, w, round_ends=False))
            c.paint(WHITE, lambda p: p.line([(x, y - w / 2 + 0.8) for x, y in pts], 1.4,
                                            round_ends=False))
    for x, y in posts:
        lean = rnd.uniform(-3, 3)
        post = [(x - 6, H), (x - 6 + lean, y), (x + lean, y - 4), (x + 6 + lean, y), (x + 6, H)]
        c.paint(BLACK, lambda p: p.poly([(px + (-2 if px < x + lean else 2), py - 1) for px, py in post]))
        c.paint(50, lambda p: p.poly(post))
        c.paint(WHITE, lambda p: p.poly([(x - 6, H), (x - 6 + lean, y), (x - 3 + lean, y - 2),
                                         (x - 3, H)]))
    save(c, "silo")


# Block letters on a 10-unit-high grid: (fills, holes), each a list of
# polygons; the holes are cut after the fills.
LETTERS = {
    "K": ([[(0, 0), (3, 0), (3, 10), (0, 10)],
           [(2.6, 4.3), (6.4, 0), (9.8, 0), (4.4, 6.3)],
           [(4.3, 4.2), (9.8, 10), (6.3, 10), (2.6, 6.5)]], []),
    "O": ([[(2.4, 0), (7.2, 0), (9.6, 2.4), (9.6, 7.6), (7.2, 10), (2.4, 10), (0, 7.6), (0, 2.4)]],
          [[(3.9, 3), (5.7, 3), (6.4, 3.7), (6.4, 6.3), (5.7, 7), (3.9, 7), (3.2, 6.3), (3.2, 3.7)]]),
    "V": ([[(0, 0), (3.2, 0), (4.8, 6), (6.4, 0), (9.6, 0), (6.4, 10), (3.2, 10)]], []),
    "R": ([[(0, 0), (7.2, 0), (9.6, 2.2), (9.6, 4.2), (7.6, 6.2), (0, 6.2)],
           [(0, 0), (3, 0), (3, 10), (0, 10)],
           [(4.2, 5.2), (7.4, 5.2), (9.8, 10), (6.6, 10)]],
          [[(3, 2.6), (6, 2.6), (6.6, 3.1), (6.6, 3.4), (6.1, 3.8), (3, 3.8)]]),
    "A": ([[(0, 10), (3.4, 0), (6.6, 0), (10, 10), (6.9, 10), (6.3, 8), (3.7, 8), (3.1, 10)]],
          [[(4.4, 5.3), (5.6, 5.3), (5, 2.9)]]),
}
LETTER_W = {"K": 9.8, "O": 9.6, "V": 9.6, "R": 9.8, "A": 10}


def block_word(word, x, y, size, slant=0.2, gap=0.7, bounce=0.0, tilt=0.0, seed=0):
    """Polygon lists for a word of block letters with its top left at (x, y),
    size pixels high: slanted, and for a hand-cut look each letter bounced
    up or down and turned a little. Returns (fills, holes) per letter."""
    rnd = random.Random(seed)
    u = size / 10
    out = []
    cx = x
    for ch in word:
        fills, holes = LETTERS[ch]
        w = LETTER_W[ch]
        dy = rnd.uniform(-bounce, bounce) * u
        rot = rnd.uniform(-tilt, tilt)
        ox, oy = w / 2, 5

        def tf(pt):
            px, py = pt[0] - ox, pt[1] - oy
            px, py = (px * math.cos(rot) - py * math.sin(rot), px * math.sin(rot) + py * math.cos(rot))
            px, py = px + ox, py + oy
            return (cx + (px + (10 - py) * slant) * u, y + dy + py * u)
        out.append(([[tf(p) for p in poly] for poly in fills], [[tf(p) for p in poly] for poly in holes]))
        cx += (w + gap) * u
    return out


def word_mask(c, letters):
    def shape(p):
        for fills, holes in letters:
            for poly in fills:
                p.poly(poly)
            for poly in holes:
                p.poly(poly, 0)
    return c.mask(shape)


def draw_block_word(c, letters, depth, face, side=110, dx=1, dy=1):
    """Letters with a solid extrusion down and to the right of depth pixels,
    each part parted from the next by a black line."""
    m = word_mask(c, letters)
    ext = m.copy()
    for i in range(1, depth + 1):
        ext = ImageChops.lighter(ext, ImageChops.offset(m, dx * i, dy * i))
    c.paint_mask(BLACK, grow(ext, 2))
    c.paint_mask(side, ext)
    c.paint_mask(BLACK, grow(m, 1))
    c.paint_mask(face, m)
    return m


def notched_frame(p, w, h, inset, width, notch=7):
    pts = [(inset + notch, inset), (w - inset - notch, inset), (w - inset, inset + notch),
           (w - inset, h - inset - notch), (w - inset - notch, h - inset), (inset + notch, h - inset),
           (inset, h - inset - notch), (inset, inset + notch), (inset + notch, inset)]
    p.line(pts, width, round_ends=False)


def block_word_width(word, size, slant=0.2, gap=0.7):
    u = size / 10
    return (sum(LETTER_W[ch] + gap for ch in word) - gap + 10 * slant) * u


def sparkle(c, x, y, r, value=WHITE):
    """A four-pointed glint."""
    c.paint(value, lambda p: (p.poly([(x - r, y), (x - r * 0.15, y - r * 0.15), (x, y - r),
                                      (x + r * 0.15, y - r * 0.15), (x + r, y),
                                      (x + r * 0.15, y + r * 0.15), (x, y + r),
                                      (x - r * 0.15, y + r * 0.15)])))


def hatch(c, step=3):
    """Diagonal lines: a texture that stays crisp in two values."""
    return c.field(lambda x, y: 255 if (x + y) % step == 0 else 0)


def draw_kovrak():
    """The group's name, hand-cut block letters on a framed panel. The panel
    is drawn whole over the night scene, so its frame keeps it tidy."""
    W, H = 231, 199
    c = Canvas(W, H)
    draw_stars(c, random.Random(5), 18, H)
    c.paint(BLACK, lambda p: notched_frame(p, W, H, 5.5, 9))
    c.paint(WHITE, lambda p: notched_frame(p, W, H, 3, 2.5))
    c.paint(WHITE, lambda p: notched_frame(p, W, H, 8, 1))
    size, depth = 58, 6
    side = hatch(c)
    for word, top, seed in (("KOV", 20, 3), ("RAK", 94, 8)):
        x = (W - block_word_width(word, size) - depth) / 2
        letters = block_word(word, x, top, size, bounce=0.3, tilt=0.06, seed=seed)
        draw_block_word(c, letters, depth, c.vgrad(top, 255, top + size, 140), side=side)
    c.paint(WHITE, lambda p: p.text(W / 2, 178, "VLM 18", "DejaVuSansMono-Bold", 13, spacing=2))
    sparkle(c, 68, 177, 6)
    sparkle(c, 163, 177, 6)
    save(c, "kovrak")


def draw_text_block(c, x, y, text, face, size, depth=0, anchor="mm", spacing=0, stroke=0):
    """White letters with an optional hatched extrusion, parted by black."""
    m = c.mask(lambda p: p.text(x, y, text, face, size, anchor=anchor, spacing=spacing,
                                stroke=stroke))
    if depth:
        ext = m.copy()
        for i in range(1, depth + 1):
            ext = ImageChops.lighter(ext, ImageChops.offset(m, i, i))
        c.paint_mask(BLACK, grow(ext, 2))
        c.paint_mask(hatch(c), ext)
    c.paint_mask(BLACK, grow(m, 1))
    c.paint_mask(WHITE, m)
    return m


def crescent(c, x, y, r, value=WHITE, phase=0.45):
    c.paint(value, lambda p: (p.circle(x, y, r), p.circle(x + r * phase, y - r * phase * 0.6, r * 0.9, 0)))


def draw_kov():
    """The logo: an emblem of the old oak under the moon, and the name.
    It is drawn with row and column skips and then set on fire, so the
    shapes are solid and the strokes thick."""
    W, H = 347, 285
    c = Canvas(W, H)
    ex, ey, er = W / 2, 94, 90
    # Inside the ring: the oak on its ploughed hill.
    draw_oak_woodcut(c, ex, ey + 62, 124, 138, seed=21, outline=1.6, shade=0.2, lush=1.3)

    def hill(p):
        p.poly([(ex - er, ey + er)] + [(ex + t, ey + 58 - 10 * math.cos(t / er * 1.6))
                                       for t in range(-er, er + 1, 4)] + [(ex + er, ey + er)])
    hm = c.mask(hill)
    inner = c.mask(lambda p: p.circle(ex, ey, er - 12))
    c.paint_mask(WHITE, ImageChops.multiply(hm, inner))
    for k in range(1, 5):  # furrows following the hill's curve
        c.paint_mask(BLACK, ImageChops.multiply(inner, c.mask(lambda p: p.line(
            [(ex + t, ey + 58 + k * 6.5 - 10 * (1 - k * 0.18) * math.cos(t / er * 1.6))
             for t in range(-er, er + 1, 4)], 2.0, round_ends=False))))
    # Clear everything outside the ring's inner edge, then the ring itself.
    c.paint_mask(BLACK, ImageChops.invert(inner))
    c.paint(WHITE, lambda p: (p.circle(ex, ey, er), p.circle(ex, ey, er - 7, 0)))
    c.paint(WHITE, lambda p: (p.circle(ex, ey, er - 10), p.circle(ex, ey, er - 12, 0)))
    draw_text_block(c, W / 2, 212, "OLD OAK", "DejaVuSans-Bold", 44, depth=4, spacing=2, stroke=0.6)
    draw_text_block(c, W / 2, 256, "VALLEY", "DejaVuSans-Bold", 44, depth=4, spacing=5, stroke=0.6)
    save(c, "kov")


def draw_the_end():
    """The end card: THE END, and below it the oak on its hill under a
    crescent moon, with a word of thanks."""
    W, H = 390, 285
    c = Canvas(W, H)
    draw_text_block(c, W / 2, 40, "THE", "DejaVuSerif-Bold", 54, depth=4, spacing=10)
    # Rules either side of THE, each ending in a diamond.
    for x0, x1 in ((40, 118), (272, 350)):
        c.paint(WHITE, lambda p: p.rect(x0, 38, x1, 42))
        d = x0 if x0 < 100 else x1
        c.paint(WHITE, lambda p: p.poly([(d - 7, 40), (d, 33), (d + 7, 40), (d, 47)]))
    draw_text_block(c, W / 2, 128, "END", "DejaVuSerif-Bold", 118, depth=6, spacing=6)
    # The small oak on its hill, the moon over it.
    gx, gy = W / 2, 250
    c.paint(WHITE, lambda p: p.poly([(gx - 70, gy + 2)] + [(gx + t, gy - 8 * math.cos(t / 70 * 1.5))
                                                           for t in range(-70, 71, 4)] + [(gx + 70, gy + 2)]))
    draw_oak_solid(c, WHITE, gx, gy - 6, 58, 66, seed=21, lush=1.3)
    crescent(c, gx + 52, gy - 48, 8)
    c.paint(WHITE, lambda p: p.rect(gx - 150, gy + 4, gx + 150, gy + 6))
    c.paint(WHITE, lambda p: p.text(gx, gy + 20, "thanks for watching", "DejaVuSans-Bold", 14, spacing=1))
    save(c, "TheEnd")


def draw_credits():
    """The credits card: who made the demo, and what it runs on; the valley
    along the foot of the frame."""
    W, H = 720, 480
    c = Canvas(W, H)
    draw_stars(c, random.Random(11), 70, 350)
    # Keep the stars out of the text.
    c.paint(BLACK, lambda p: (p.rect(60, 40, 660, 140), p.rect(120, 150, 600, 348)))
    c.paint(BLACK, lambda p: notched_frame(p, W, H, 10, 16, 12))
    c.paint(WHITE, lambda p: notched_frame(p, W, H, 6, 3, 12))
    c.paint(WHITE, lambda p: notched_frame(p, W, H, 13, 1, 12))

    draw_text_block(c, W / 2, 78, "OLD OAK VALLEY", "DejaVuSans-Bold", 56, depth=5, spacing=3)
    c.paint(WHITE, lambda p: p.text(W / 2, 132, "a demo by Kovrak for Vellmark 2018",
                                    "DejaVuSans-Bold", 21))
    # The roles, with dotted leaders to the name.
    for i, role in enumerate(("code", "graphics", "music")):
        y = 186 + i * 36
        c.paint(WHITE, lambda p: p.text(212, y, role, "DejaVuSans-Bold", 24, anchor="lm"))
        c.paint(WHITE, lambda p: p.text(508, y, "Kovrak", "DejaVuSans-Bold", 24, anchor="rm"))
        x0 = 212 + font("DejaVuSans-Bold", 24).getlength(role) + 12
        for x in range(int(x0), 400, 8):
            c.paint(WHITE, lambda p: p.rect(x, y + 6, x + 3, y + 9))
    sparkle(c, 176, 222, 11)
    sparkle(c, 544, 222, 11)
    c.paint(WHITE, lambda p: p.text(W / 2, 306, "runs on the camera as a Kelvane module",
                                    "DejaVuSans", 20))
    c.paint(WHITE, lambda p: p.text(W / 2, 334,
                                    "the desktop host kvhost and the tools are part of this project",
                                    "DejaVuSans", 17))

    # The valley at the foot: hills, silo and barn, the oak.
    inner = c.mask(lambda p: p.rect(18, 18, W - 18, H - 18))
    far = ridge(W, H, 420, 12, 3)
    near = ridge(W, H, 446, 6, 5)
    scene = Canvas(W, H)
    scene.paint(50, lambda p: p.poly(far))
    scene.paint(WHITE, lambda p: p.line(far[1:-1], 1.4, round_ends=False))
    sx, sb = 250, 438
    scene.paint(BLACK, lambda p: (p.rect(sx - 3, sb - 68, sx + 25, sb), p.ellipse(sx - 3, sb - 80, sx + 25, sb - 54)))
    scene.paint(WHITE, lambda p: (p.rect(sx, sb - 66, sx + 22, sb), p.ellipse(sx, sb - 77, sx + 22, sb - 55)))
    for y in range(sb - 60, sb, 8):
        scene.paint(BLACK, lambda p: p.rect(sx, y, sx + 22, y + 1.5))
    bx = sx + 24
    barn = [(bx, sb), (bx, sb - 26), (bx + 7, sb - 38), (bx + 20, sb - 45), (bx + 33, sb - 38),
            (bx + 40, sb - 26), (bx + 40, sb)]
    scene.paint(BLACK, lambda p: p.line(barn, 5, round_ends=False))
    scene.paint(WHITE, lambda p: p.poly(barn))
    scene.paint(BLACK, lambda p: (p.rect(bx + 12, sb - 18, bx + 28, sb), p.rect(bx + 16, sb - 34, bx + 24, sb - 27)))
    draw_oak_solid(scene, WHITE, 500, 444, 80, 100, seed=21, lush=1.3)
    scene.paint(BLACK, lambda p: p.poly(near))
    scene.paint(WHITE, lambda p: p.line(near[1:-1], 2, round_ends=False))
    scene.paint(40, lambda p: p.poly([(x, y + 3) for x, y in near]))
    crescent(scene, 604, 384, 10)
    c.img.paste(scene.img, (0, 0), ImageChops.multiply(inner, scene.mask(lambda p: p.rect(0, 352, W, H))))
    save(c, "brindle2")


PICTURES = {
    "kov": draw_kov,
    "kovrak": draw_kovrak,
    "silo": draw_silo,
    "TheEnd": draw_the_end,
    "brindle2": draw_credits,
}


def main(argv):
    names = argv[1:] or list(PICTURES)
    for n in names:
        if n not in PICTURES:
            print("unknown picture %r; known: %s" % (n, " ".join(PICTURES)), file=sys.stderr)
            return 2
        PICTURES[n]()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
