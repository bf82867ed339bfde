// crc.cpp - zlib's CRC-32 of the frames the trace checksums.
//
// A traced demo run checksums 1.7 GB of frames (3,335 presents of 518,400
// bytes), so this is the host's hottest loop after the module itself.
// Measured on x86-64 over those 3,335 frames: zlib 1.2.13's crc32_z 0.95 to
// 1.38 s, a hand-written carry-less fold 0.12 s, libdeflate 1.14's
// libdeflate_crc32 0.09 s. libdeflate also has folded paths for ARM64 and
// others, so it is the one used where the build finds it (KV_HAVE_LIBDEFLATE);
// elsewhere (the web build, a machine without it) a portable slicing-by-8
// table gives the same numbers at about zlib's speed.
#include "core/host.h"
#include "util/bytes.h"

#ifdef KV_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

// The reflected polynomial 0xEDB88320; table k advances a byte k more places.
static uint32_t crc_table[8][256];

static bool crc_make_tables()
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[0][i] = c;
    }
    for (int i = 0; i < 256; i++)
        for (int t = 1; t < 8; t++)
            crc_table[t][i] = (crc_table[t - 1][i] >> 8) ^ crc_table[0][crc_table[t - 1][i] & 0xff];
    return true;
}

uint32_t host_crc32_portable(const uint8_t *p, size_t n)
{
    static const bool made = crc_make_tables();
    (void)made;
    uint32_t c = 0xffffffffu;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t a = le32(p) ^ c, b = le32(p + 4);
        c = crc_table[7][a & 0xff] ^ crc_table[6][(a >> 8) & 0xff] ^ crc_table[5][(a >> 16) & 0xff] ^
            crc_table[4][a >> 24] ^ crc_table[3][b & 0xff] ^ crc_table[2][(b >> 8) & 0xff] ^
            crc_table[1][(b >> 16) & 0xff] ^ crc_table[0][b >> 24];
    }
    while (n--)
        c = crc_table[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    return ~c;
}

uint32_t host_crc32(const uint8_t *p, size_t n)
{
#ifdef KV_HAVE_LIBDEFLATE
    return (uint32_t)libdeflate_crc32(0, p, n);
#else
    return host_crc32_portable(p, n);
#endif
}
