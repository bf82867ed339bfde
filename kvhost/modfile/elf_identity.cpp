// elf_identity.cpp - what a file is, and a native shared object's bounds
// (see elf_identity.h).
#include "modfile/elf_identity.h"

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace {

// Values that repeat here belong to different header fields: ELFCLASS32, ELFDATA2LSB and ET_REL
// are all 1, but elf_identify reads the class from byte 4, the byte order from byte 5, the type
// from offset 16 and the machine from offset 18.
enum : unsigned {
    ELFCLASS32 = 1,
    ELFCLASS64 = 2,
    ELFDATA2LSB = 1,
    ELFDATA2MSB = 2,
    ET_REL = 1,
    ET_EXEC = 2,
    ET_DYN = 3,
    ET_CORE = 4,
    EM_386 = 3,
    EM_ARM = 40,
    EM_X86_64 = 62,
    EM_AARCH64 = 183,
};

// The ELF class and machine of this host's own build.
#if defined(__x86_64__)
constexpr unsigned HOST_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned HOST_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned HOST_MACHINE = EM_386;
#elif defined(__arm__)
constexpr unsigned HOST_MACHINE = EM_ARM;
#else
constexpr unsigned HOST_MACHINE = 0;   // any: the system's loader decides
#endif
// Taken from the pointer width of this build, not of the kernel, so a 32-bit build on a 64-bit
// system accepts only ELF32 shared objects as native.
constexpr unsigned HOST_CLASS = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;

// Walks from the last byte to the first, so the result does not depend on the host's own byte
// order or on alignment: bytes 34 12 give 0x12, then 0x1234. The caller must have checked that
// `bytes` bytes are there.
uint64_t le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// [off, off + len) lies inside a file of n bytes.
bool within(uint64_t off, uint64_t len, size_t n) { return off <= n && len <= n - off; }

// Returns nullptr for a machine it has no name for; elf_identify then prints the number instead.
const char *machine_name(unsigned m)
{
    switch (m) {
    case EM_ARM: return "ARM";
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "ARM64";
    default: return nullptr;
    }
}

const char *type_name(unsigned t)
{
    switch (t) {
    case ET_REL: return "relocatable object";
    case ET_EXEC: return "executable";
    case ET_DYN: return "shared object";
    case ET_CORE: return "core dump";
    default: return "file of unknown type";
    }
}

const char *const TAKEN = "a native module is a shared object for this machine (demo.so); a camera module is "
                          "an ELF32 ARM relocatable object (demo.mo)";

}   // namespace

ElfIdentity elf_identify(const uint8_t *head, size_t n)
{
    ElfIdentity id;
    // The length test comes first so that memcmp never reads past a shorter buffer. The literal is
    // split after \x7f because E and F are hex digits and would otherwise be taken into the
    // escape.
    if (n < 4 || std::memcmp(head,
                             "\x7f"
                             "ELF",
                             4) != 0) {
        id.why = std::string("not a module file (") + TAKEN + ")";
        return id;
    }
    // Twenty bytes reach just past the machine field at offset 18, the last one read below.
    if (n < 20) {
        id.kind = ELF_FILE_OTHER;
        id.what = "a truncated ELF file";
        id.why = "a truncated ELF file";
        return id;
    }
    unsigned cls = head[4], order = head[5];
    bool big = order == ELFDATA2MSB;
    // Type and machine are decoded in the file's own byte order, so a big-endian object is still
    // described correctly before it is refused; an unknown order is read as little-endian.
    auto half = [&](size_t at) { return big ? (unsigned)(head[at] << 8 | head[at + 1]) : (unsigned)le(head + at, 2); };
    unsigned type = half(16), machine = half(18);
    const char *arch = machine_name(machine);
    // The string made by format for an unnamed machine is a temporary; it lives until the end of
    // this whole statement, which is why its c_str() can be passed here.
    id.what = format("%s %s %s %s",
                     cls == ELFCLASS32   ? "ELF32"
                     : cls == ELFCLASS64 ? "ELF64"
                                         : "ELF",
                     order == ELFDATA2LSB ? "little-endian"
                     : big                ? "big-endian"
                                          : "unknown byte order",
                     arch ? arch : format("machine %u", machine).c_str(), type_name(type));
    // The object type keeps the two accepted kinds apart even on a 32-bit ARM host, where class,
    // order and machine are the same: ET_REL is a camera module, ET_DYN a native one.
    if (order == ELFDATA2LSB && cls == ELFCLASS32 && type == ET_REL && machine == EM_ARM) {
        id.kind = ELF_FILE_CAMERA;
    } else if (order == ELFDATA2LSB && cls == HOST_CLASS && type == ET_DYN &&
               (HOST_MACHINE == 0 || machine == HOST_MACHINE)) {
        id.kind = ELF_FILE_NATIVE;
    } else {
        id.kind = ELF_FILE_OTHER;
        id.why = "an " + id.what + ", which no loader of this host takes (" + TAKEN + ")";
    }
    return id;
}

bool elf_check_native_bounds(const uint8_t *f, size_t n, std::string *why)
{
    ElfIdentity id = elf_identify(f, n);
    if (id.kind != ELF_FILE_NATIVE) {
        *why = id.kind == ELF_FILE_CAMERA ? "a camera module: it is run by the ARM loader"
               : id.why.empty()           ? "not a native shared object"
                                          : id.why;
        return false;
    }
    // The fixed offsets below are those of the 64-byte ELF64 header, so a 32-bit build stops here
    // even for an object that elf_identify calls native.
    if (HOST_CLASS != ELFCLASS64 || n < 64) {
        *why = n < 64 ? "its ELF header is cut short (the file is truncated)"
                      : "only 64-bit shared objects are checked here";
        return false;
    }
    uint64_t phoff = le(f + 32, 8), shoff = le(f + 40, 8);
    uint64_t phentsize = le(f + 54, 2), phnum = le(f + 56, 2), shentsize = le(f + 58, 2), shnum = le(f + 60, 2);
    // The entry size must be exactly 56 because the loops here and in elf_native_image step by
    // that constant. The count is a 16-bit field, so the product cannot overflow.
    if (phentsize != 56 || phnum == 0 || !within(phoff, phnum * 56, n)) {
        *why = "its program headers lie outside the file (the file is truncated or damaged)";
        return false;
    }
    // A count of zero passes, since loading goes by the program headers and needs no section
    // table.
    if (shnum && (shentsize != 64 || !within(shoff, shnum * 64, n))) {
        *why = "its section headers lie outside the file (the file is truncated)";
        return false;
    }
    for (uint64_t i = 0; i < phnum; i++) {
        const uint8_t *ph = f + phoff + i * 56;
        uint64_t type = le(ph, 4), off = le(ph + 8, 8), filesz = le(ph + 32, 8);
        // The size in the file is compared, not the size in memory, which may rightly be larger
        // when a segment ends in zero-filled data.
        if ((type == 1 || type == 2) && !within(off, filesz, n)) {   // PT_LOAD, PT_DYNAMIC
            *why = "segment " + std::to_string(i) + " lies outside the file (the file is truncated)";
            return false;
        }
    }
    return true;
}

bool elf_native_image(const uint8_t *f, size_t n, ElfNativeImage *out)
{
    *out = ElfNativeImage();
    if (n < 64 || HOST_CLASS != ELFCLASS64)
        return false;
    uint64_t phoff = le(f + 32, 8), shoff = le(f + 40, 8), phnum = le(f + 56, 2), shnum = le(f + 60, 2);
    if (!within(phoff, phnum * 56, n) || (shnum && !within(shoff, shnum * 64, n)))
        return false;
    bool any = false;
    for (uint64_t i = 0; i < phnum; i++) {
        const uint8_t *ph = f + phoff + i * 56;
        if (le(ph, 4) != 1)   // PT_LOAD
            continue;
        uint64_t vaddr = le(ph + 16, 8), memsz = le(ph + 40, 8);
        // A segment whose end wraps around 64 bits is left out, so it cannot upset the span.
        if (vaddr + memsz < vaddr)
            continue;
        // Grows the span to cover each segment: [0x0, 0x1000) and then [0x3000, 0x3800) give [0x0,
        // 0x3800), gaps included. `any` makes the first segment set both ends.
        out->lo = any && out->lo < vaddr ? out->lo : vaddr;
        out->hi = any && out->hi > vaddr + memsz ? out->hi : vaddr + memsz;
        any = true;
    }
    if (!any)
        return false;
    // .symtab when there is one (it names the static functions too).
    for (unsigned want : {2u, 11u}) {   // SHT_SYMTAB, SHT_DYNSYM
        for (uint64_t i = 0; i < shnum && out->functions.empty(); i++) {
            const uint8_t *sh = f + shoff + i * 64;
            if (le(sh + 4, 4) != want)
                continue;
            uint64_t off = le(sh + 24, 8), size = le(sh + 32, 8), link = le(sh + 40, 4);
            if (link >= shnum || !within(off, size, n))
                continue;
            const uint8_t *str = f + shoff + link * 64;
            uint64_t soff = le(str + 24, 8), ssize = le(str + 32, 8);
            if (!within(soff, ssize, n))
                continue;
            // Symbol entries are 24 bytes; a partial one at the end of the table is ignored.
            for (uint64_t k = 0; k + 24 <= size; k += 24) {
                const uint8_t *y = f + off + k;
                uint64_t name = le(y, 4), value = le(y + 8, 8), len = le(y + 16, 8);
                if ((y[4] & 0xf) != 2 || le(y + 6, 2) == 0 || name >= ssize || value < out->lo ||
                    value >= out->hi)   // STT_FUNC, defined, inside the image
                    continue;
                const char *s = (const char *)f + soff + name;
                size_t sl = strnlen(s, ssize - name);
                // No terminator before the end of the string table, or an empty name: such a
                // symbol could not be reported by name.
                if (sl == ssize - name || sl == 0)
                    continue;
                out->functions.push_back({value, len, std::string(s, sl)});
            }
        }
        if (!out->functions.empty())
            break;
    }
    std::sort(out->functions.begin(), out->functions.end(),
              [](const ElfNativeFunction &a, const ElfNativeFunction &b) { return a.addr < b.addr; });
    return true;
}
