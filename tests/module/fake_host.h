// fake_host.h - a recording stand-in for the host, for the module's tests.
//
// Every service of host/kelvane.h is implemented here against one global
// FakeHost record: calls are appended to `calls` in the order they are made,
// time is virtual (only msleep and work_ms_per_present advance it), rand is
// scripted, and the card is an in-memory table of files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelvane.h"

// n bytes whose last one is followed by a PROT_NONE page, so a read past
// them crashes the test: the shape of every card buffer the fake host hands
// out, and of the pictures the renderer tests make themselves.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t n, const uint8_t *bytes = nullptr);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    uint8_t *data() const { return data_; }

private:
    void *base_;
    size_t length_;
    uint8_t *data_;
};

struct FakeCall {
    std::string name;   // the service's name: "msleep", "present", "beep", ...
    int t;              // virtual time when the call was made
    int a, b;           // its int arguments, where it has any
    std::string text;   // its text argument (path, printf text, menu name)
};

struct FakeHost {
    // Script.
    int clock = 0;                      // current virtual time
    int work_ms_per_present = 0;        // added after each bmp_idle_copy(1, *)
    int halfshutter_at = -1;            // pressed once clock >= this (if >= 0)
    int shutdown_at = -1;               // kv_shutdown_requested set once clock >= this
    std::function<int()> rand_source;   // null: the ISO C example generator
    uint32_t rand_state = 1;
    std::map<std::string, std::vector<uint8_t>> card;   // path -> contents;
                                                        // each buffer ends at an unmapped page,
                                                        // so reading past it crashes the test
    std::function<void()> on_present;                   // called at each bmp_idle_copy(1, *)
    std::function<void()> on_route;                     // called at each bmp_draw_to_idle(1)
    std::set<std::string> unreadable;                   // paths whose read returns 0

    // Record.
    std::vector<FakeCall> calls;
    int rand_calls = 0;
    std::vector<uint8_t> idle, displayed;
    bool routed_to_idle = false;
    std::vector<std::string> menus;   // menu name per registered entry
    std::vector<menu_entry *> entries;
    std::map<void *, std::string> live_buffers;                  // returned, not yet freed
    std::map<void *, std::unique_ptr<GuardedBuffer>> mappings;   // buffer -> its pages
    std::vector<std::string> bad_frees;                          // frees of null, unknown or freed buffers
    std::vector<std::string> freed;                              // paths in the order released
    std::vector<std::vector<uint8_t>> presented;                 // idle buffer at each present,
    bool keep_frames = false;                                    // kept only if keep_frames

    FakeHost();
    ~FakeHost();
    void advance(int ms);
    int count(const std::string &name) const;
    std::vector<FakeCall> only(const std::string &name) const;
};

extern "C" struct module_info __module_info_demo;

// The host the services talk to. Each test makes its own with fake_reset().
FakeHost &fake();
void fake_reset();

// Calls hello_init through __module_info_demo and returns the one entry.
menu_entry *fake_load_module();

// rand() yields these values, over and over.
void script_rand(std::vector<int> values);
