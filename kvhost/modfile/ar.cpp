// ar.cpp - the ar archive reader: member headers, GNU long names and the
// symbol index, each checked against the file before it is read (ar.h).
#include "modfile/ar.h"

#include <cstring>

#include "util/files.h"
#include "util/text.h"

namespace {

constexpr size_t AR_MAGIC_SIZE = 8;
constexpr size_t AR_HEADER_SIZE = 60;
// 256 MiB, the limit ar_read_file hands to file_read_all; ar_parse itself sets none.
constexpr size_t AR_MAX_BYTES = (size_t)256 << 20;

bool fail(std::string *error, const std::string &path, const std::string &what)
{
    if (error)
        *error = path + ": " + what;
    return false;
}

// A decimal field of a header, space-padded; false when it holds anything
// else or nothing.
bool decimal_field(const uint8_t *p, size_t n, uint64_t *out)
{
    uint64_t v = 0;
    size_t i = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        // Stops before v * 10 + 9 could wrap. The callers pass at most 10 digits (size) and 15
        // (name offset), which stay far below this.
        if (v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (p[i] - '0');
    }
    if (i == 0)
        return false;
    // After the digits only padding may follow: "1234  " gives 1234, while "12 4" fails.
    for (; i < n; i++)
        if (p[i] != ' ')
            return false;
    *out = v;
    return true;
}

uint32_t get32be(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

}   // namespace

// Works in two passes, because a long name can be resolved only once the name table has been
// found, then matches the symbol index to the members. It fills *out as it goes, so after a
// failure *out holds a partial result and must not be used.
bool ar_parse(std::vector<uint8_t> bytes, const std::string &path, ArFile *out, std::string *error)
{
    *out = ArFile();
    out->path = path;
    // Moved first, so that b and every offset stored below refer to the buffer the ArFile keeps.
    out->bytes = std::move(bytes);
    const std::vector<uint8_t> &b = out->bytes;
    if (b.size() < AR_MAGIC_SIZE || std::memcmp(b.data(), "!<arch>\n", AR_MAGIC_SIZE) != 0)
        return fail(error, path, "not an ar archive (no !<arch> magic)");

    // Pass 1: the members, with the index and the long-name table aside.
    size_t index_at = 0, index_size = 0, names_at = 0, names_size = 0;
    bool have_index = false, have_names = false;
    std::vector<std::string> raw_names;
    for (size_t at = AR_MAGIC_SIZE; at < b.size();) {
        // For messages: the position among all members, with the index and name table counted in.
        // The i in the name errors below counts ordinary members.
        size_t number = out->members.size() + (have_index ? 1 : 0) + (have_names ? 1 : 0);
        if (b.size() - at < AR_HEADER_SIZE)
            return fail(error, path, format("member %zu: header at 0x%zx runs past the end of the file", number, at));
        const uint8_t *h = b.data() + at;
        uint64_t size;
        if (h[58] != '`' || h[59] != '\n')
            return fail(error, path, format("member %zu: header at 0x%zx has no end marker", number, at));
        if (!decimal_field(h + 48, 10, &size))
            return fail(error, path, format("member %zu: header at 0x%zx has a bad size field", number, at));
        size_t data = at + AR_HEADER_SIZE;
        // The header check above ensures data <= b.size(), so the subtraction cannot wrap, and a
        // huge size is refused before it is added to anything.
        if (size > b.size() - data)
            return fail(error, path,
                        format("member %zu: size %llu at 0x%zx runs past the end of the file (%zu bytes)", number,
                               (unsigned long long)size, data, b.size()));
        std::string name((const char *)h, 16);
        // For an all-blank field find_last_not_of gives npos, npos + 1 is 0, and the whole name is
        // erased.
        name.erase(name.find_last_not_of(' ') + 1);
        if (name == "/") {
            index_at = data, index_size = (size_t)size, have_index = true;
        } else if (name == "//") {
            names_at = data, names_size = (size_t)size, have_names = true;
        } else {
            // The name stays empty until the second pass; raw_names runs parallel to members, so
            // both must grow together.
            out->members.push_back({"", at, data, (size_t)size});
            raw_names.push_back(name);
        }
        // Contents are padded to an even length: 7 bytes at 68 put the next header at 76. If the
        // last member lacks its pad byte, at lands past the end and the loop simply stops.
        at = data + (size_t)size + (size & 1);
    }

    // Names: "name/" in the header, or "/N": offset N of the long-name
    // table, ending at "/\n".
    for (size_t i = 0; i < out->members.size(); i++) {
        const std::string &raw = raw_names[i];
        std::string name;
        // A bare "/" was taken as the index above, so what starts with '/' here must be a decimal
        // offset; "/SYM64/", for one, ends in the error.
        if (raw.size() > 1 && raw[0] == '/') {
            uint64_t off;
            if (!have_names || !decimal_field((const uint8_t *)raw.data() + 1, raw.size() - 1, &off) ||
                off >= names_size)
                return fail(error, path, format("member %zu: long name '%s' is not in the name table", i, raw.c_str()));
            const char *p = (const char *)b.data() + names_at + off;
            size_t left = names_size - (size_t)off, n = 0;
            // Bounded by the table's end, so a last entry without a newline still ends. The '/'
            // before the newline is copied along and removed below, as for a short name.
            while (n < left && p[n] != '\n' && p[n] != 0)
                n++;
            name.assign(p, n);
        } else {
            name = raw;
        }
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        out->members[i].name = name;
    }

    // The symbol index: a big-endian count, that many member header
    // offsets, then as many NUL-terminated names.
    if (have_index) {
        if (index_size < 4)
            return fail(error, path, "symbol index shorter than its count");
        const uint8_t *p = b.data() + index_at;
        uint32_t count = get32be(p);
        // Dividing avoids an overflow in count * 4. An index of 20 bytes may claim 4 offsets; that
        // leaves no room for names, so name 0 then fails below.
        if (count > (index_size - 4) / 4)
            return fail(error, path, format("symbol index: %u offsets do not fit in %zu bytes", count, index_size));
        size_t names = 4 + (size_t)count * 4;
        size_t pos = names;
        for (uint32_t k = 0; k < count; k++) {
            // After the last name pos may equal index_size; the test keeps memchr from starting
            // outside the index.
            const void *nul = pos < index_size ? std::memchr(p + pos, 0, index_size - pos) : nullptr;
            if (!nul)
                return fail(error, path, format("symbol index: name %u runs past the index", k));
            std::string sym((const char *)p + pos, (const char *)nul);
            pos = (size_t)((const uint8_t *)nul - p) + 1;
            // Offset k belongs to the k-th name, so both lists are walked in step.
            uint32_t header = get32be(p + 4 + (size_t)k * 4);
            int found = -1;
            // Members are in file order: a binary search by header offset.
            size_t lo = 0, hi = out->members.size();
            while (lo < hi) {
                size_t mid = (lo + hi) / 2;
                if (out->members[mid].header < header)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // The search gives the first header at or after the wanted one; only an exact hit
            // counts. An offset that names the index or the name table fails too, as those are not
            // in members.
            if (lo < out->members.size() && out->members[lo].header == header)
                found = (int)lo;
            if (found < 0)
                return fail(
                    error, path,
                    format("symbol index: '%s' names offset 0x%x, where no member starts", sym.c_str(), header));
            // emplace leaves an existing key alone, which is what makes the first definer win.
            out->symbols.emplace(sym, (uint32_t)found);
        }
    }
    return true;
}

bool ar_read_file(const std::string &path, ArFile *out, std::string *error)
{
    std::vector<uint8_t> bytes;
    if (!file_read_all(path, AR_MAX_BYTES, &bytes, error))
        return false;
    return ar_parse(std::move(bytes), path, out, error);
}

// An archive without an index parses with symbols empty, so every lookup then gives -1.
int ar_find_symbol(const ArFile &a, const std::string &symbol)
{
    auto it = a.symbols.find(symbol);
    return it == a.symbols.end() ? -1 : (int)it->second;
}

// member must be an index below a.members.size() and is not checked here: test the result of
// ar_find_symbol for -1 before passing it on. The range itself was checked by ar_parse.
std::vector<uint8_t> ar_member_bytes(const ArFile &a, uint32_t member)
{
    const ArMember &m = a.members[member];
    return std::vector<uint8_t>(a.bytes.begin() + (ptrdiff_t)m.offset,
                                a.bytes.begin() + (ptrdiff_t)(m.offset + m.size));
}
