// fuzz_arm_loader.cpp - libFuzzer target: a camera module file from memory
// through the ARM loader (link against the run-time helpers, relocate,
// map), then, when it loads, its init, first menu entry and deinit run in
// the emulator under a small instruction limit against a host with no card.
// Whatever the bytes, loading refuses with a message or the run ends with
// a result or a fault message; nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/host.h"
#include "loaders/arm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LoaderOptions opt;
    opt.max_instructions = 200000;
    std::string err;
    HostModule *m = arm_load_memory(std::vector<uint8_t>(data, data + size), "fuzz.mo", opt, &err);
    if (!m) {
        if (err.empty())
            __builtin_trap();   // a refusal must say why
        return 0;
    }
    Host *h = new Host();
    HostConfig cfg;
    cfg.shutdown_at = 200;
    cfg.card_dir = "/nonexistent-card";
    if (host_init(h, cfg, m)) {
        host_module_init(h);
        if (m->fault.empty() && !h->menu.empty() && h->menu[0].select)
            host_select(h, h->menu[0]);
        if (m->fault.empty())
            host_module_deinit(h);
        host_release(h);
    }
    host_close(h);
    arm_loader.unload(m);
    delete h;
    return 0;
}
