// test_arm_hostile.cpp - camera modules the ARM loader must refuse, or stop
// while they run, with a message naming the section, index or address and
// exit status 1, never a crash: small fixtures that each show one fault
// (tests/fixtures/arm_*.cpp), and the camera build of the tiny fixture
// edited byte by byte. The unedited tiny module runs as its native build.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "mo/mo_test.h"

namespace fs = std::filesystem;

namespace {

using mo::le32;
using mo::put32;
using mo::shdr;

using test_files::scratch_dir;
const std::string fixtures = FIXTURE_DIR;

test_files::KvhostRun kvhost_run(const std::vector<std::string> &args)
{
    return test_files::kvhost(test_files::concat({{"run", "--headless", "--card", scratch_dir()}, args}));
}

void expect_refused(const test_files::Command &r, const std::string &what, const std::vector<std::string> &needles)
{
    EXPECT_FALSE(r.crashed) << what << ": kvhost crashed\n" << r.output;
    EXPECT_EQ(r.status, 1) << what << "\n" << r.output;
    for (const std::string &n : needles)
        EXPECT_NE(r.output.find(n), std::string::npos) << what << ": no '" << n << "' in\n" << r.output;
}

// ---- faults while the module runs ------------------------------------------

struct RunFault {
    const char *entry;                  // of arm_faults.mo's menu "Faults"
    std::vector<std::string> message;   // parts the message must hold
};

const RunFault run_faults[] = {
    {"NullWrite", {"a write to unmapped 0x00000000 (the null page)", "null_write"}},
    {"Forever", {"no return after 20000000 instructions", "forever", "--max-instructions"}},
    {"JumpToData", {"a jump outside the code, to 0x", "(data)"}},
    {"ThumbJump", {"not ARM code on a word boundary", "Thumb"}},
    {"UnalignedJump", {"not ARM code on a word boundary", "unaligned"}},
    {"Undefined", {"Invalid instruction", "undefined"}},
    {"StackOverflow", {"the stack overflowed", "in a stack of 8192 bytes (--stack-bytes)", "deep(int)"}},
    {"WriteCode", {"a write to read-only 0x", "null_write", "write_code"}},
    {"IntoTrampolines", {"trampolines", "which is no service"}},
};

TEST(ArmHostile, FaultsStopTheRunAndNameThePlace)
{
    for (const RunFault &c : run_faults) {
        test_files::KvhostRun r = kvhost_run({"--max-instructions", "20000000", "--select",
                                              "Faults/" + std::string(c.entry), fixtures + "/arm_faults.mo"});
        expect_refused(r, c.entry, c.message);
    }
}

// ---- what the camera does differently -------------------------------------

// arm_camera.mo's menu "Camera": accesses the emulator makes as later ARM
// cores do and the camera's ARMv5 core does not, a recursion past the
// camera task's stack and card buffers past the memory a module may use,
// each stopped with the instruction, the function and the values (the
// fixture's bytes are 11 22 33 44 55 66 77 88 from a word boundary).
struct CameraCase {
    const char *entry;
    std::string options;
    std::vector<std::string> message;
};

const CameraCase camera_cases[] = {
    {"WordLoad",
     "",
     {"an unaligned word load (LDR) at 0x", "(word_load(void*, int)+0x", "the emulator gives 0x55443322",
      "the camera's ARMv5 core gives 0x11443322", "rotated right by 8 bits"}},
    {"WordStore",
     "",
     {"an unaligned word store (STR) at 0x", "(word_store(void*, int)+0x", "the emulator writes 0xa1b2c3d4 to 0x",
      "the camera's ARMv5 core writes it to the word at 0x"}},
    {"HalfwordLoad",
     "",
     {"an unaligned halfword load (LDRH) at 0x", "(halfword_load(void*, int)+0x", "the emulator gives 0x5544",
      "a halfword at an odd address is unpredictable"}},
    {"DoublewordLoad",
     "",
     {"an unaligned doubleword load (LDRD) at 0x", "(doubleword_load(void*, int)+0x",
      "the emulator gives 0x88776655 and 0x00000000", "a doubleword off an 8-byte boundary is unpredictable"}},
    {"LoadMultiple",
     "",
     {"an unaligned load multiple (LDM, POP) at 0x", "(load_multiple(void*, int)+0x", "the emulator gives 0x55443322",
      "the camera's ARMv5 core gives 0x44332211", "it ignores the low bits"}},
    {"DeepRecursion",
     "",
     {"the stack overflowed: a write to 0x", "in a stack of 8192 bytes (--stack-bytes)", "(recurse(int)+0x"}},
    {"DeepRecursion", "--stack-bytes 16384", {"in a stack of 16384 bytes (--stack-bytes)", "(recurse(int)+0x"}},
    {"HoldMemory",
     "",
     {"more than the 2097152 a camera module may use (--memory-bytes)", "4 card buffers 2400000",
      "the last read KV/hog.raw"}},
    {"HoldMemory", "--memory-bytes 1000000", {"more than the 1000000", "the module ", "(text ", ", bss "}},
};

// `kvhost run` of one entry of arm_camera.mo, on a card of KV/hog.raw
// (600,000 bytes).
test_files::KvhostRun camera_run(const std::string &entry, const std::string &options)
{
    std::string card = scratch_dir() + "/camera-card";
    fs::create_directories(card + "/KV");
    test_files::write_bytes(card + "/KV/hog.raw", std::vector<uint8_t>(600000, 1));
    return test_files::kvhost(test_files::concat({{"run", "--headless", "--card", card},
                                                  test_files::words(options),
                                                  {"--select", "Camera/" + entry, fixtures + "/arm_camera.mo"}}));
}

TEST(ArmCamera, WhatTheCameraDoesDifferentlyStopsTheRun)
{
    for (const CameraCase &c : camera_cases)
        expect_refused(camera_run(c.entry, c.options), std::string(c.entry) + " " + c.options, c.message);
}

// Given the room, the same modules run, and the summary shows how much of
// it they took and which function went deepest; with the alignment check
// skipped, it says so.
TEST(ArmCamera, WithRoomTheSummaryShowsTheDeepestAndThePeak)
{
    const struct {
        const char *entry;
        std::string options;
        std::vector<std::string> summary;
    } cases[] = {
        {"DeepRecursion", "--stack-bytes 65536", {" of 65536 bytes at the deepest, by recurse(int) (--stack-bytes)"}},
        {"HoldMemory",
         "--memory-bytes 4000000",
         {" of 4000000 bytes at the peak (--memory-bytes)", "and 4 card buffers 2400000 (the last read KV/hog.raw"}},
        {"WordLoad", "--skip-alignment-check", {"  alignment      not checked (--skip-alignment-check)"}},
    };
    for (const auto &c : cases) {
        test_files::Command r = camera_run(c.entry, c.options);
        ASSERT_EQ(r.status, 0) << c.entry << "\n" << r.output;
        for (const std::string &n : c.summary)
            EXPECT_NE(r.output.find(n), std::string::npos) << c.entry << ": no '" << n << "' in\n" << r.output;
    }
}

// ---- files refused at load -------------------------------------------------

// Raw ELF32 edits of the camera build of tiny.mo, made without the reader
// under test.
struct Raw {
    std::vector<uint8_t> b;

    uint32_t section(const std::string &name) const { return mo::raw_section_index(b, name); }
    size_t sh(uint32_t i) const { return shdr(b, i); }
    uint32_t offset(uint32_t i) const { return le32(b, sh(i) + 16); }
    uint32_t size(uint32_t i) const { return le32(b, sh(i) + 20); }
    // Entry k of a REL section: its file position.
    size_t rel(const std::string &name, uint32_t k) const { return offset(section(name)) + 8 * (size_t)k; }
    // The symbol `name`: its file position in .symtab.
    size_t symbol(const std::string &name) const
    {
        uint32_t st = section(".symtab"), strtab = le32(b, sh(st) + 24);
        for (uint32_t at = offset(st); at < offset(st) + size(st); at += 16)
            if (std::string((const char *)&b.at(offset(strtab) + le32(b, at))) == name)
                return at;
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    // Index of the first relocation of a REL section with this type.
    uint32_t first_rel_of_type(const std::string &name, uint32_t type) const
    {
        for (uint32_t k = 0; 8 * k < size(section(name)); k++)
            if ((le32(b, rel(name, k) + 4) & 0xff) == type)
                return k;
        ADD_FAILURE() << "no relocation of type " << type << " in " << name;
        return 0;
    }
    // The word of __module_info_tiny at word `w`, in the file.
    size_t info_word(int w) const
    {
        size_t s = symbol("__module_info_tiny");
        uint16_t shndx = mo::le16(b, s + 14);
        return offset(shndx) + le32(b, s + 4) + 4 * (size_t)w;
    }
};

struct LoadFault {
    const char *name;
    std::function<void(Raw &)> edit;
    std::vector<std::string> message;
};

const LoadFault load_faults[] = {
    {"text past the end of the file",
     [](Raw &r) { put32(r.b, r.sh(r.section(".text")) + 16, 0xfffff000u); },
     {"section 2", "run past the end of the file"}},
    {"relocation past its section",
     [](Raw &r) { put32(r.b, r.rel(".rel.text", 0), 0x7ffffff0u); },
     {".rel.text", "relocation 0", "past the end of"}},
    {"relocation of a known type the loader does not apply",
     [](Raw &r) {
         size_t e = r.rel(".rel.text", r.first_rel_of_type(".rel.text", 28)) + 4;
         put32(r.b, e, (le32(r.b, e) & ~0xffu) | 3);
     },
     {"R_ARM_REL32 is not one this loader applies", ".rel.text"}},
    {"relocation of an unknown type",
     [](Raw &r) {
         size_t e = r.rel(".rel.text", 0) + 4;
         put32(r.b, e, (le32(r.b, e) & ~0xffu) | 10);
     },
     {".rel.text", "relocation 0", "unknown type 10"}},
    {"relocation's symbol out of range",
     [](Raw &r) {
         size_t e = r.rel(".rel.text", 0) + 4;
         put32(r.b, e, (le32(r.b, e) & 0xffu) | 0xffff00u);
     },
     {".rel.text", "symbol index", "out of range"}},
    {"a call into data",
     [](Raw &r) {
         size_t e = r.rel(".rel.text", r.first_rel_of_type(".rel.text", 28)) + 4;
         uint32_t entries = (uint32_t)((r.symbol("_ZL7entries") - r.offset(r.section(".symtab"))) / 16);
         put32(r.b, e, entries << 8 | 28);
     },
     {"R_ARM_CALL", "branch target 0x", "is outside the code"}},
    {"data over the code's bytes",
     [](Raw &r) {
         uint32_t text = r.section(".text"), data = r.section(".data");
         put32(r.b, r.sh(data) + 16, r.offset(text));
     },
     {"section [", ".data", "overlaps section", ".text"}},
    {"wrong magic", [](Raw &r) { put32(r.b, r.info_word(0), 0x1234); }, {"__module_info_tiny has magic 0x1234"}},
    {"Thumb init",
     [](Raw &r) { put32(r.b, r.info_word(3), le32(r.b, r.info_word(3)) + 1); },
     {"init routine at 0x", "Thumb code"}},
    {"unaligned deinit",
     [](Raw &r) { put32(r.b, r.info_word(4), le32(r.b, r.info_word(4)) + 2); },
     {"deinit routine at 0x", "not word-aligned"}},
    {"record renamed away",
     [](Raw &r) {
         r.b.at(r.offset(le32(r.b, r.sh(r.section(".symtab")) + 24)) + le32(r.b, r.symbol("__module_info_tiny")) + 14) =
             'X';
     },
     {"has no record __module_info_tiny"}},
};

TEST(ArmHostile, DamagedFilesAreRefusedByName)
{
    std::vector<uint8_t> tiny = test_files::read_bytes(fixtures + "/tiny.mo");
    ASSERT_FALSE(tiny.empty()) << "no camera build of the tiny fixture";
    for (const LoadFault &c : load_faults) {
        Raw r{tiny};
        c.edit(r);
        ASSERT_NE(r.b, tiny) << c.name << ": the edit changed nothing";
        std::string path = scratch_dir() + "/tiny.mo";
        test_files::write_bytes(path, r.b);
        expect_refused(kvhost_run({path}), c.name, c.message);
    }
}

TEST(ArmHostile, ModulesTheHostCannotRunAreRefused)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> message;
    } cases[] = {
        {"a Thumb function", {fixtures + "/arm_thumb.mo"}, {"Thumb code", "$t", ".text"}},
        {"a routine the host lacks",
         {fixtures + "/arm_unknown.mo"},
         {"no_such_service", "neither a host service nor a run-time helper"}},
        {"no run-time helpers",
         {"--libgcc", scratch_dir() + "/no-libgcc.a", DEMO_MO_PATH},
         {"__aeabi_", "no-libgcc.a", "gcc-arm-none-eabi", "--libgcc"}},
        {"helpers that are no archive", {"--libgcc", fixtures + "/tiny.mo", DEMO_MO_PATH}, {"not an ar archive"}},
    };
    for (const auto &c : cases)
        expect_refused(kvhost_run(c.args), c.name, c.message);
}

// The tiny module's camera build makes every kind of service call (stack
// arguments, variable arguments, texts, buffers, the host variables) the
// way its native build does.
TEST(ArmHostile, TinyModuleRunsAsItsNativeBuild)
{
    std::string card = scratch_dir() + "/card";
    fs::create_directories(card + "/KV");
    test_files::write_bytes(card + "/KV/tiny.raw", std::vector<uint8_t>(100, 7));
    std::string traces[2];
    const std::string modules[2] = {fixtures + "/tiny.so", fixtures + "/tiny.mo"};
    for (int i = 0; i < 2; i++) {
        traces[i] = scratch_dir() + "/tiny" + std::to_string(i) + ".jsonl";
        test_files::KvhostRun r = test_files::kvhost({"run", "--headless", "--seed", "5", "--shutdown-at", "500",
                                                      "--card", card, "--trace", traces[i], modules[i]});
        ASSERT_EQ(r.status, 0) << modules[i] << "\n" << r.output;
    }
    std::string native = test_files::read_text(traces[0]);
    EXPECT_NE(native.find("\"ev\":\"read\""), std::string::npos) << native;
    EXPECT_EQ(native, test_files::read_text(traces[1]));
}

}   // namespace
