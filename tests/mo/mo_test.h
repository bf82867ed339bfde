// mo_test.h - what the module file tests share: the file and command helpers
// of test_files.h, gzip in memory, and the raw little-endian edits that turn
// the real module file into a malformed one.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace mo {

using test_files::Command;
using test_files::have_tool;
using test_files::read_bytes;
using test_files::read_text;
using test_files::run;
using test_files::shell_quote;
using test_files::write_bytes;

// The running test's own folder (test_files.h), emptied at every call, so
// each case of a table starts from nothing.
inline std::string scratch_dir()
{
    std::string dir = test_files::scratch_dir();
    for (const auto &e : std::filesystem::directory_iterator(dir))
        std::filesystem::remove_all(e.path());
    return dir;
}

// A case's description as a gtest parameter name: letters and digits stay,
// anything else becomes '_'.
inline std::string param_name(const char *description)
{
    std::string n;
    for (const char *p = description; *p; p++)
        n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
}

inline uint16_t le16(const std::vector<uint8_t> &b, size_t at) { return (uint16_t)(b.at(at) | b.at(at + 1) << 8); }

inline uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b.at(at) | (uint32_t)b.at(at + 1) << 8 | (uint32_t)b.at(at + 2) << 16 |
           (uint32_t)b.at(at + 3) << 24;
}

inline void put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
    b.at(at) = (uint8_t)v;
    b.at(at + 1) = (uint8_t)(v >> 8);
}

inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.at(at + i) = (uint8_t)(v >> (8 * i));
}

// Raw ELF32 layout, read straight from the bytes so the edits do not lean
// on the reader under test.
inline size_t shdr(const std::vector<uint8_t> &b, uint32_t index) { return le32(b, 32) + (size_t)index * 40; }

inline uint32_t section_count(const std::vector<uint8_t> &b) { return le16(b, 48); }

inline std::string raw_section_name(const std::vector<uint8_t> &b, uint32_t index)
{
    size_t names = le32(b, shdr(b, le16(b, 50)) + 16);
    return std::string((const char *)&b.at(names + le32(b, shdr(b, index))));
}

inline uint32_t raw_section_index(const std::vector<uint8_t> &b, const std::string &name)
{
    for (uint32_t i = 1; i < section_count(b); i++)
        if (raw_section_name(b, i) == name)
            return i;
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// The same file with section `name`'s contents replaced: the new bytes go
// at the end of the file and the header points there.
inline std::vector<uint8_t> with_section_contents(std::vector<uint8_t> b, const std::string &name,
                                                  const std::string &contents)
{
    uint32_t index = raw_section_index(b, name);
    put32(b, shdr(b, index) + 16, (uint32_t)b.size());
    put32(b, shdr(b, index) + 20, (uint32_t)contents.size());
    b.insert(b.end(), contents.begin(), contents.end());
    return b;
}

inline std::string gzip(const std::string &data)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = (Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string gunzip(const std::string &data)
{
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = (Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    std::string out;
    char buf[65536];
    int rc;
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END) << "not one whole gzip stream";
    return out;
}

// The files of a module directory as the source diff holds them: every
// regular file but hidden and backup ones, by path relative to `root`.
inline std::vector<std::string> module_files(const std::string &root, const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root + "/" + dir)) {
        std::string rel = std::filesystem::relative(e.path(), root).string();
        std::string base = e.path().filename().string();
        if (!e.is_regular_file() || base[0] == '.' || base.back() == '~' || rel.find("/.") != std::string::npos)
            continue;
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}   // namespace mo
