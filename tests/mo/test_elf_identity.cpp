// test_elf_identity.cpp - what modfile says a file is, from headers made
// byte by byte, and that kvhost run and kvhost inspect act on the same
// answer: a file run refuses is never one inspect says run loads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modfile/elf_identity.h"
#include "mo/mo_test.h"

namespace {

// A 64-byte ELF header: class, byte order, type and machine, the rest 0.
std::vector<uint8_t> header(uint8_t cls, uint8_t order, uint16_t type, uint16_t machine)
{
    std::vector<uint8_t> h(64, 0);
    h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
    h[4] = cls, h[5] = order, h[6] = 1;
    auto put = [&](size_t at, uint16_t v) {
        h[at + (order == 2 ? 1 : 0)] = (uint8_t)v;
        h[at + (order == 2 ? 0 : 1)] = (uint8_t)(v >> 8);
    };
    put(16, type);
    put(18, machine);
    return h;
}

struct Identified {
    const char *name;
    std::vector<uint8_t> bytes;
    ElfFileKind kind;
    const char *what;
    const char *why;   // a part of it; "" when there is none
};

TEST(ElfIdentity, SaysWhatEachFileIsAndWhyNoLoaderTakesIt)
{
    const Identified cases[] = {
        {"camera module", header(1, 1, 1, 40), ELF_FILE_CAMERA, "ELF32 little-endian ARM relocatable object", ""},
        {"native build", header(2, 1, 3, 62), ELF_FILE_NATIVE, "ELF64 little-endian x86-64 shared object", ""},
        {"x86-64 object file", header(2, 1, 1, 62), ELF_FILE_OTHER, "ELF64 little-endian x86-64 relocatable object",
         "an ELF64 little-endian x86-64 relocatable object, which no loader of this host takes"},
        {"32-bit x86 shared object", header(1, 1, 3, 3), ELF_FILE_OTHER, "ELF32 little-endian x86 shared object",
         "which no loader of this host takes"},
        {"ARM executable", header(1, 1, 2, 40), ELF_FILE_OTHER, "ELF32 little-endian ARM executable",
         "a camera module is an ELF32 ARM relocatable object"},
        {"big-endian ARM object", header(1, 2, 1, 40), ELF_FILE_OTHER, "ELF32 big-endian ARM relocatable object",
         "no loader"},
        {"ARM64 shared object", header(2, 1, 3, 183), ELF_FILE_OTHER, "ELF64 little-endian ARM64 shared object",
         "no loader"},
        {"unknown machine", header(2, 1, 3, 999), ELF_FILE_OTHER, "ELF64 little-endian machine 999 shared object",
         "no loader"},
        {"truncated", {0x7f, 'E', 'L', 'F', 2, 1}, ELF_FILE_OTHER, "a truncated ELF file", "a truncated ELF file"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, ELF_FILE_NOT_ELF, "", "not a module file"},
        {"empty", {}, ELF_FILE_NOT_ELF, "", "not a module file"},
    };
    for (const Identified &c : cases) {
        SCOPED_TRACE(c.name);
        ElfIdentity id = elf_identify(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(id.kind, c.kind);
        EXPECT_EQ(id.what, c.what);
        if (*c.why) {
            EXPECT_NE(id.why.find(c.why), std::string::npos) << id.why;
        } else {
            EXPECT_EQ(id.why, "");
        }
        // A native shared object's bounds are checked; nothing else passes.
        std::string why;
        EXPECT_FALSE(elf_check_native_bounds(c.bytes.data(), c.bytes.size(), &why)) << "a bare header passed";
        EXPECT_FALSE(why.empty());
    }
}

TEST(ElfIdentity, ANativeObjectsHeadersMustLieInsideTheFile)
{
    std::vector<uint8_t> so = mo::read_bytes(DEMO_SO_PATH);
    std::string why;
    ASSERT_TRUE(elf_check_native_bounds(so.data(), so.size(), &why)) << why;
    struct Cut {
        size_t size;
        const char *why;
    };
    for (Cut c : {Cut{40, "ELF header is cut short"}, Cut{64, "program headers lie outside"},
                  Cut{so.size() - 1, "section headers lie outside"}}) {
        EXPECT_FALSE(elf_check_native_bounds(so.data(), c.size, &why)) << c.size;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.size << ": " << why;
    }
}

// inspect used to tell a user that `kvhost run` loads an x86-64 object
// file, which run refuses; both now say why neither takes it.
TEST(ElfIdentity, RunAndInspectAgreeAboutAFileNoLoaderTakes)
{
    std::string dir = mo::scratch_dir();
    std::string obj = dir + "/demo.o";
    mo::write_bytes(obj, header(2, 1, 1, 62));
    const std::string says = "an ELF64 little-endian x86-64 relocatable object, which no loader of this host takes";
    test_files::KvhostRun run = test_files::kvhost({"run", "--headless", obj});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
    test_files::KvhostRun inspect = test_files::kvhost({"inspect", obj});
    EXPECT_EQ(inspect.status, 1) << inspect.output;
    EXPECT_NE(inspect.output.find(says), std::string::npos) << inspect.output;
    EXPECT_EQ(inspect.output.find("which 'kvhost run' loads"), std::string::npos) << inspect.output;
}

}   // namespace
