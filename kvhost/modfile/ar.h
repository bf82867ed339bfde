// ar.h - a reader for ar archives as the GNU tools write them (a static
// library such as the run-time helpers' libgcc.a).
//
// ar_parse checks every header, size and name offset before it reads what
// is behind them, and fills in the member list and the archive's symbol
// index ("/" member: which member defines which global symbol). Members'
// bytes stay in ArFile.bytes; ArMember gives their place.
//
// Functions return false (or -1) on failure; those taking `error` set it to
// a message naming the file and the member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct ArMember {
    std::string name;   // "_divsi3.o": the trailing '/' of the GNU form removed
    size_t header;      // offset of its 60-byte header, as the symbol index names it
    size_t offset;      // of its contents
    size_t size;
};

struct ArFile {
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<ArMember> members;                       // in file order, index and name table excluded
    std::unordered_map<std::string, uint32_t> symbols;   // global symbol -> index into members (first definer)
};

bool ar_parse(std::vector<uint8_t> bytes, const std::string &path, ArFile *out, std::string *error);
bool ar_read_file(const std::string &path, ArFile *out, std::string *error);

// The member that defines `symbol` by the archive's index, or -1.
int ar_find_symbol(const ArFile &a, const std::string &symbol);

// A member's bytes, copied.
std::vector<uint8_t> ar_member_bytes(const ArFile &a, uint32_t member);
