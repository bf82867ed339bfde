// test_ar.cpp - the ar reader on small archives made by hand: headers,
// odd-sized members and their padding, GNU long names, the symbol index,
// and archives cut at the byte around each boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "modfile/ar.h"

namespace {

// An archive built member by member, as the GNU tools lay it out: a 60-byte
// header (name 16, dates and modes 32, size 10, "`\n"), the contents, and
// one '\n' after an odd-sized member. `headers` keeps where each header went.
struct Archive {
    std::string bytes = "!<arch>\n";
    std::vector<size_t> headers;

    void add(const std::string &name, const std::string &contents, bool pad = true)
    {
        char h[61];
        std::snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644",
                      contents.size());
        headers.push_back(bytes.size());
        bytes += std::string(h, 60) + contents;
        if (pad && contents.size() % 2)
            bytes += '\n';
    }
    std::vector<uint8_t> data() const { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }
};

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The symbol index, long-name table, then a three-byte member with a short
// name, a member with a long one (the table's second name, at 26), and an
// empty member last. The index's offsets are those of the headers the
// members will get: the index is 28 bytes and the name table 55 and a byte
// of padding, so the first member's header is at 8 + 60 + 28 + 60 + 56.
Archive sample()
{
    const std::string names = "first_long_member_name.o/\na_rather_long_member_name.o/\n";
    const size_t first = 212, second = first + 60 + 4, third = second + 60 + 4;
    Archive a;
    a.add("/", be32(3) + be32((uint32_t)first) + be32((uint32_t)second) + be32((uint32_t)third) +
                   std::string("ab\0cd\0ef\0\0\0\0", 12));
    a.add("//", names);
    a.add("short.o/", "abc");
    a.add("/26", "wxyz");
    a.add("empty.o/", "");
    EXPECT_EQ(a.headers[2], first);
    EXPECT_EQ(a.headers[3], second);
    EXPECT_EQ(a.headers[4], third);
    return a;
}

TEST(Ar, MembersNamesAndIndexOfAHandMadeArchive)
{
    Archive a = sample();
    ArFile f;
    std::string err;
    ASSERT_TRUE(ar_parse(a.data(), "lib.a", &f, &err)) << err;
    ASSERT_EQ(f.members.size(), 3u);
    const struct {
        const char *name;
        const char *bytes;
    } want[] = {{"short.o", "abc"}, {"a_rather_long_member_name.o", "wxyz"}, {"empty.o", ""}};
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(f.members[i].name, want[i].name);
        EXPECT_EQ(f.members[i].header, a.headers[i + 2]);
        std::vector<uint8_t> b = ar_member_bytes(f, i);
        EXPECT_EQ(std::string(b.begin(), b.end()), want[i].bytes) << want[i].name;
    }
    EXPECT_EQ(ar_find_symbol(f, "ab"), 0);
    EXPECT_EQ(ar_find_symbol(f, "cd"), 1);
    EXPECT_EQ(ar_find_symbol(f, "ef"), 2);   // the last member
    EXPECT_EQ(ar_find_symbol(f, "gh"), -1);
}

// Cut at the byte: a file ending with a whole header, or with a member's
// last byte, is an archive; one byte short of either is not, and says where.
TEST(Ar, BoundariesCutAtTheByte)
{
    struct Case {
        const char *what;
        std::string bytes;
        const char *error;   // nullptr: accepted
        size_t members;
    };
    Archive odd;   // an odd-sized member last, its padding left out
    odd.add("one.o/", "xyz", false);
    Archive two;   // a member after an odd-sized one: found past the padding
    two.add("one.o/", "xyz");
    two.add("two.o/", "pq");
    Archive empty_last;   // a header that ends the file exactly
    empty_last.add("one.o/", "xy");
    empty_last.add("empty.o/", "");
    Archive bad_long;
    bad_long.add("//", "name.o/\n");
    bad_long.add("/8", "x");
    const Case cases[] = {
        {"the magic alone", "!<arch>\n", nullptr, 0},
        {"the magic cut", "!<arch>", "not an ar archive (no !<arch> magic)", 0},
        {"a member that ends the file", odd.bytes, nullptr, 1},
        {"a member one byte short", odd.bytes.substr(0, odd.bytes.size() - 1),
         "member 0: size 3 at 0x44 runs past the end of the file (70 bytes)", 0},
        {"two members past an odd size", two.bytes, nullptr, 2},
        {"a header that ends the file", empty_last.bytes, nullptr, 2},
        {"a header one byte short", empty_last.bytes.substr(0, empty_last.bytes.size() - 1),
         "member 1: header at 0x46 runs past the end of the file", 1},
        {"a long name past the table", bad_long.bytes, "member 0: long name '/8' is not in the name table", 0},
    };
    for (const Case &c : cases) {
        ArFile f;
        std::string err;
        bool ok = ar_parse(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()), "cut.a", &f, &err);
        if (!c.error) {
            EXPECT_TRUE(ok) << c.what << ": " << err;
            EXPECT_EQ(f.members.size(), c.members) << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(err, std::string("cut.a: ") + c.error) << c.what;
        }
    }
    // The sample cut anywhere short of its end is refused: a header or a
    // member cut short, or an index naming a member that is not there. The
    // magic alone is an empty archive.
    Archive a = sample();
    for (size_t n = 8; n < a.bytes.size(); n++) {
        ArFile f;
        std::string err;
        EXPECT_EQ(ar_parse(std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + (long)n), "cut.a", &f, &err), n == 8)
            << "cut at " << n << ": " << err;
    }
}

}   // namespace
