/*
** pixels.cpp - the clear forward and the four vector3d
** operations. draw_pixel itself is inline in demo.h, so that the effects'
** per-pixel loops carry no call.
**
** Every component is one single-precision operation, rounded by itself,
** in the order x, y, z. The scalar is taken by value: dividing a vector by
** its own z divides all three components by the z it held at the call.
** clear_pixels, add_vector_new and multiply_vector are called by no part
** of the demo; they are kept as part of this face.
*/
#include "demo.h"

void clear_pixels(void) { clrscr(); }

void add_vector(struct vector3d *a, const struct vector3d *b)
{
    a->x = a->x + b->x;
    a->y = a->y + b->y;
    a->z = a->z + b->z;
}

/* All three sums are taken before the result exists, so the result may be
** assigned to either argument. */
struct vector3d add_vector_new(const struct vector3d *a, const struct vector3d *b)
{
    struct vector3d r;
    r.x = a->x + b->x;
    r.y = a->y + b->y;
    r.z = a->z + b->z;
    return r;
}

void multiply_vector(struct vector3d *v, float n)
{
    v->x = v->x * n;
    v->y = v->y * n;
    v->z = v->z * n;
}

void divide_vector(struct vector3d *v, float n)
{
    v->x = v->x / n;
    v->y = v->y / n;
    v->z = v->z / n;
}
