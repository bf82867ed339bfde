// source_diff.cpp - the module's sources from .module_hgdiff: gunzip with a
// limit, then the diff parsed line by line with every path checked (see
// source_diff.h).
#include "modfile/source_diff.h"

#include <zlib.h>

#include "util/text.h"

// Turns the compressed source section of a loaded ELF file into a list of paths and texts held in
// memory. source_read finds the section and hands its bytes to source_gunzip, then passes the
// unpacked text to source_parse_diff, which asks source_path_safe about each path before using it.
// Each step returns false with a message and stops the chain. Results are built in locals and
// swapped into the caller's object only on full success, so a failure leaves that object as it
// was.
bool source_gunzip(const uint8_t *data, size_t size, const std::string &who, std::string *out, std::string *error)
{
    if (size > UINT32_MAX) {
        *error = who + ": more than 4 GiB of gzip data";
        return false;
    }
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept only a gzip wrapper and check its trailing
    // CRC and length; raw or zlib-wrapped data fails.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        *error = "zlib: inflateInit2 failed";
        return false;
    }
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = (uInt)size;
    std::string text;
    char buf[65536];
    int rc;
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // A cut-off stream ends here too: once the input is used up, the next call can make no
        // progress and returns Z_BUF_ERROR, usually with no z.msg.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            *error = who + ": not a valid gzip stream (" +
                     (z.msg               ? z.msg
                      : rc == Z_BUF_ERROR ? "truncated"
                                          : "damaged") +
                     ")";
            inflateEnd(&z);
            return false;
        }
        text.append(buf, sizeof buf - z.avail_out);
        // Checked after each chunk, so a small input that expands enormously overshoots the limit
        // by at most one 64 KiB buffer.
        if (text.size() > SOURCE_DIFF_MAX_BYTES) {
            *error = who + ": unpacks to more than 64 MiB";
            inflateEnd(&z);
            return false;
        }
    } while (rc != Z_STREAM_END);
    // Read before inflateEnd; input still unconsumed at Z_STREAM_END is trailing data or a second
    // gzip member.
    uInt left = z.avail_in;
    inflateEnd(&z);
    if (left) {
        *error = who + ": " + std::to_string(left) + " bytes after the gzip stream";
        return false;
    }
    out->swap(text);
    return true;
}

// This is what keeps a hostile module file from writing outside the
// folder. (Extraction writes regular files only, so the file cannot plant a
// symlink to escape through; what the folder already holds is the user's.)
bool source_path_safe(const std::string &path, std::string *why)
{
    if (path.empty()) {
        *why = "empty path";
        return false;
    }
    if (path[0] == '/') {
        *why = "absolute path";
        return false;
    }
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and refused as control characters.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) {
            *why = "control character in path";
            return false;
        }
    size_t start = 0;
    // The <= lets a trailing slash show up as an empty last component: for "a/b/", start reaches
    // 4, the size, and the path is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            *why = part.empty() ? "empty path component" : "'" + part + "' in path";
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool source_parse_diff(const std::string &diff, const std::string &who, std::vector<SourceFile> *files,
                       std::string *error)
{
    std::vector<std::string> lines;
    // A final newline adds no empty line after it, while blank lines in between are kept, so
    // indexes match line numbers.
    for (size_t at = 0; at < diff.size();) {
        size_t nl = diff.find('\n', at);
        if (nl == std::string::npos)
            nl = diff.size();
        lines.push_back(diff.substr(at, nl - at));
        at = nl + 1;
    }
    auto bad = [&](size_t i, const std::string &what) {
        *error = who + ": line " + std::to_string(i + 1) + ": " + what;
        return false;
    };
    std::vector<SourceFile> out;
    size_t i = 0;
    while (i < lines.size()) {
        const std::string &head = lines[i];
        if (head.compare(0, 8, "diff -r ") != 0)
            return bad(i, "expected 'diff -r REVISION PATH'");
        // The first space after the revision ends it, so the path may itself contain spaces: "diff
        // -r abc src/a b.c" gives "src/a b.c". A space right at 8 means an empty revision.
        size_t sp = head.find(' ', 8);
        if (sp == std::string::npos || sp == 8)
            return bad(i, "expected 'diff -r REVISION PATH'");
        SourceFile file;
        file.path = head.substr(sp + 1);
        std::string why;
        if (!source_path_safe(file.path, &why))
            return bad(i, "refusing " + text_quoted(file.path) + ": " + why);
        if (i + 1 >= lines.size() || lines[i + 1] != "--- /dev/null")
            return bad(i + 1, "expected '--- /dev/null'");
        if (i + 2 >= lines.size() || lines[i + 2] != "+++ b/" + file.path)
            return bad(i + 2, "expected '+++ b/" + file.path + "'");
        i += 3;
        // Without a hunk the file is kept with empty text, and the next line must start another
        // file.
        if (i < lines.size() && lines[i].compare(0, 3, "@@ ") == 0) {
            const std::string &h = lines[i];
            static const char start[] = "@@ -0,0 +1";
            if (h.compare(0, sizeof start - 1, start) != 0)
                return bad(i, "expected a hunk '@@ -0,0 +1,N @@' adding the whole file");
            size_t p = sizeof start - 1;
            size_t count = 1;
            if (p < h.size() && h[p] == ',') {
                count = 0;
                size_t digits = 0;
                // "+1,12 @@" gives 12, and a missing ",N" leaves the count at 1. Nine digits at
                // most prevent overflow; a tenth stays unread and fails the " @@" comparison
                // below.
                for (p++; p < h.size() && h[p] >= '0' && h[p] <= '9' && digits < 9; p++, digits++)
                    count = count * 10 + (size_t)(h[p] - '0');
                if (!digits)
                    return bad(i, "hunk without a line count");
            }
            if (h.compare(p, std::string::npos, " @@") != 0 || count == 0)
                return bad(i, "expected a hunk '@@ -0,0 +1,N @@' adding the whole file");
            // Keeps every lines[i + k] below in range; i is a valid index here, so the subtraction
            // cannot wrap.
            if (count > lines.size() - i - 1)
                return bad(i, "hunk of " + std::to_string(count) + " lines runs past the end");
            for (size_t k = 1; k <= count; k++) {
                if (lines[i + k].empty() || lines[i + k][0] != '+')
                    return bad(i + k, "expected an added line starting with '+'");
                file.text.append(lines[i + k], 1, std::string::npos);
                file.text += '\n';
            }
            i += count + 1;
            if (i < lines.size() && lines[i] == "\\ No newline at end of file") {
                // The count is at least 1, so the text ends with the newline just added.
                file.text.pop_back();
                i++;
            }
        }
        out.push_back(std::move(file));
    }
    files->swap(out);
    return true;
}

bool source_read(const ElfFile &f, std::vector<SourceFile> *files, std::string *error)
{
    int index = elf_find_section(f, ".module_hgdiff");
    if (index < 0) {
        *error = f.path + ": no .module_hgdiff section";
        return false;
    }
    const ElfSection &s = f.sections[index];
    // A NOBITS section occupies no bytes in the file, so its offset and size describe nothing to
    // unpack.
    if (s.type == ELF_SHT_NOBITS) {
        *error = f.path + ": " + elf_section_label(f, index) + " has no contents";
        return false;
    }
    std::string who = f.path + ": .module_hgdiff", diff;
    return source_gunzip(f.bytes.data() + s.offset, s.size, who, &diff, error) &&
           source_parse_diff(diff, who, files, error);
}
