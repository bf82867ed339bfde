// records.h - what a camera module file declares to the host, read from an
// ElfFile in memory: the build attributes, the module info record, the
// menu entries, the config variables and their list, and the metadata
// texts. Nothing here prints; kvhost inspect shows what mod_read_records
// finds.
//
// The file is untrusted: every record goes through the checks of elf.h,
// and a record that points where it cannot makes mod_read_records return
// false with a message naming the file, section and offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvane_layout.h"
#include "modfile/elf.h"

// Record layouts as the camera stores them, in bytes, from the one list
// of word offsets (host/kelvane_layout.h).
constexpr uint32_t MOD_INFO_SIZE = KV_INFO_WORDS * KV_CAMERA_WORD;
constexpr uint32_t MOD_MENU_ENTRY_SIZE = KV_MENU_ENTRY_WORDS * KV_CAMERA_WORD;
constexpr uint32_t MOD_MENU_NAME = KV_MENU_ENTRY_NAME * KV_CAMERA_WORD;
constexpr uint32_t MOD_MENU_SELECT = KV_MENU_ENTRY_SELECT * KV_CAMERA_WORD;
constexpr uint32_t MOD_MENU_HELP = KV_MENU_ENTRY_HELP * KV_CAMERA_WORD;
constexpr uint32_t MOD_CONFIG_VAR_SIZE = KV_CONFIG_VAR_CAMERA_BYTES;
constexpr uint32_t MOD_PAIR_SIZE = KV_PAIR_WORDS * KV_CAMERA_WORD;

// A place in the file: a section and an offset in it.
struct ModPlace {
    uint32_t section = 0, offset = 0;
};

// A record's pointer to a text: null, or the text it points at.
struct ModText {
    bool null = true;
    std::string text;
};

// A record's pointer to code or data.
struct ModPointer {
    enum Kind { Null, Undefined, Defined } kind = Null;
    // Undefined: the symbol, and in place.offset the addend. Defined: the
    // best symbol at the place (elf_symbol_at), "" when none is.
    std::string symbol;
    ModPlace place;
};

// The public "aeabi" attributes of .ARM.attributes this host reads.
struct ModAttributes {
    bool present = false;
    uint64_t cpu_arch = 0;            // Tag_CPU_arch: 4 is v5T, 5 v5TE
    bool arm_code_permitted = true;   // Tag_ARM_ISA_use
    bool fp_used = false;             // Tag_FP_arch
};

struct ModInfo {
    std::string symbol;   // __module_info_<name>
    ModPlace place;
    uint32_t size = 0;   // of the symbol
    uint32_t magic = 0, flags = 0;
    ModText name;
    ModPointer init, deinit;
};

struct ModMenuEntry {
    std::string array;   // the symbol of the entries' array
    uint32_t index = 0;
    ModPlace place;
    ModText name, help;
    ModPointer select;
};

// One record of .config_vars: key, pointer to the int, two reserved words.
struct ModConfigVar {
    ModPlace place;
    ModText key;
    ModPointer value;
    bool has_default = false;   // the int is readable in the file
    int32_t initial = 0;
    uint32_t reserved[2] = {0, 0};
};

struct ModConfig {
    bool present = false;   // __module_config_<name> exists
    std::string symbol;
    ModPlace place;
    struct Listed {
        ModText key;
        ModConfigVar var;
    };
    std::vector<Listed> listed;           // in list order
    std::vector<ModConfigVar> unlisted;   // records of .config_vars no entry names
};

struct ModMetadata {
    bool present = false;   // __module_strings_<name> exists
    std::string symbol;
    ModPlace place;
    std::vector<std::pair<ModText, ModText>> pairs;
};

struct ModRecords {
    std::string name;   // <name> of __module_info_<name>
    bool soft_float = false;
    ModAttributes attributes;
    ModInfo info;
    std::vector<ModMenuEntry> menu;
    ModConfig config;
    ModMetadata metadata;
};

// Reads and checks every record of the module in `f`. False with *error
// naming the file and the place at fault.
bool mod_read_records(const ElfFile &f, ModRecords *out, std::string *error);
