// native_guard.cpp - the handlers, the exit hook and the watchdog that stop
// a native module ending the process or computing for ever (see
// native_guard.h).
//
// Everything the handlers touch is plain memory written before module code
// runs: the module's symbols (sorted at load), a fixed message buffer, the
// temporaries' table of util/outfile. They remove the temporaries first,
// format with their own digits, read a word of the interrupted stack
// through process_vm_readv (a bad stack pointer gives an error, not a
// second fault), find the module's frame with the unwinder and end with
// _exit.
#include "loaders/native_guard.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifndef __EMSCRIPTEN__
#include <execinfo.h>
#include <pthread.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#include "util/outfile.h"

std::atomic<const char *> native_service{nullptr};
const char native_left[] = "(none)";

#ifdef __EMSCRIPTEN__
// The web page links its module in and has no signals to catch.
NativeGuardScope::NativeGuardScope(const NativeCode *, const char *) : prev_code(), prev_what() {}
NativeGuardScope::~NativeGuardScope()
{
    (void)prev_code;
    (void)prev_what;
}
void native_describe(const NativeCode *, uintptr_t, char *buf, size_t size)
{
    if (size)
        buf[0] = 0;
}
#else
namespace {

// The module code running now, and where: set by the scopes on its thread.
std::atomic<const NativeCode *> g_code{nullptr};
std::atomic<const char *> g_what{nullptr};
pthread_t g_thread;
// Set by the watchdog before it signals the module's thread: the wall ms
// the module had computed without a call.
std::atomic<uint32_t> g_fired_ms{0};
constexpr int WATCHDOG_SIGNAL = SIGUSR2;

// A message in a fixed buffer, digits made by hand.
struct Text {
    char b[3072];
    size_t n = 0;
    Text() { b[0] = 0; }
    Text &add(const char *s)
    {
        while (s && *s && n + 1 < sizeof b)
            b[n++] = *s++;
        b[n] = 0;
        return *this;
    }
    Text &hex(uintptr_t v, int min_digits)
    {
        char d[2 + 2 * sizeof v];
        int k = 0;
        do {
            d[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v || k < min_digits);
        add("0x");
        while (k > 0 && n + 1 < sizeof b)
            b[n++] = d[--k];
        b[n] = 0;
        return *this;
    }
    Text &dec(long v)
    {
        char d[24];
        int k = 0;
        unsigned long u = v < 0 ? 0 - (unsigned long)v : (unsigned long)v;
        do {
            d[k++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0)
            add("-");
        while (k > 0 && n + 1 < sizeof b)
            b[n++] = d[--k];
        b[n] = 0;
        return *this;
    }
    void write_out() const
    {
        for (size_t at = 0; at < n;) {
            ssize_t w = write(2, b + at, n - at);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            at += (size_t)w;
        }
    }
};

// The function holding `addr`, or null: the last that starts at or below
// it, when it ends above it (or has no size and the next starts above).
const NativeCode::Function *function_at(const NativeCode *c, uintptr_t addr)
{
    if (!c || addr < c->lo || addr >= c->hi || c->functions.empty())
        return nullptr;
    size_t lo = 0, hi = c->functions.size();
    while (hi - lo > 1) {
        size_t mid = lo + (hi - lo) / 2;
        (c->functions[mid].lo <= addr ? lo : hi) = mid;
    }
    const NativeCode::Function &f = c->functions[lo];
    if (f.lo > addr)
        return nullptr;
    if (f.hi > f.lo)
        return addr < f.hi ? &f : nullptr;
    return lo + 1 == c->functions.size() || c->functions[lo + 1].lo > addr ? &f : nullptr;
}

// `ret`: a return address, which names the function of the call before it
// (a call may be a function's last instruction).
void describe(Text *t, const NativeCode *c, uintptr_t addr, bool ret = false)
{
    t->hex(addr, 8);
    if (const NativeCode::Function *f = function_at(c, addr - ret))
        t->add(" (").add(f->name.c_str()).add("+").hex(addr - f->lo, 1).add(")");
    else if (c && addr >= c->lo && addr < c->hi)
        t->add(" (").add(c->file.c_str()).add("+").hex(addr - c->base, 1).add(")");
    else if (addr < 4096)
        t->add(" (the null page)");
}

// The innermost return address into the module's own code, by the
// unwinder (the C library's backtrace: the tables of every frame, the
// signal's frame included, not a guess from the stack's words); 0 when no
// frame is the module's. backtrace() is called once at install, so the
// unwinder is loaded before a handler needs it.
uintptr_t module_caller(const NativeCode *c)
{
    void *frames[64];
    int n = c ? backtrace(frames, 64) : 0;
    for (int i = 0; i < n; i++)
        if (function_at(c, (uintptr_t)frames[i] - 1))   // a return address is past its call
            return (uintptr_t)frames[i];
    return 0;
}

// The interrupted thread's pc, stack pointer and (x86-64) page fault error code.
struct Regs {
    uintptr_t pc = 0, sp = 0, err = 0;
    bool has_err = false;
};

Regs regs_of(void *uc_)
{
    Regs r;
    ucontext_t *uc = (ucontext_t *)uc_;
    if (!uc)
        return r;
#if defined(__x86_64__)
    r.pc = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
    r.sp = (uintptr_t)uc->uc_mcontext.gregs[REG_RSP];
    r.err = (uintptr_t)uc->uc_mcontext.gregs[REG_ERR];
    r.has_err = true;
#elif defined(__aarch64__)
    r.pc = (uintptr_t)uc->uc_mcontext.pc;
    r.sp = (uintptr_t)uc->uc_mcontext.sp;
#elif defined(__i386__)
    r.pc = (uintptr_t)uc->uc_mcontext.gregs[REG_EIP];
    r.sp = (uintptr_t)uc->uc_mcontext.gregs[REG_ESP];
#endif
    return r;
}

bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP; }

// What the fault was, from the kernel's report; true when that named the
// module code it came from (a jump's return address).
bool fault_text(Text *t, const NativeCode *c, int sig, const siginfo_t *si, const Regs &r)
{
    uintptr_t addr = (uintptr_t)si->si_addr;
    switch (sig) {
    case SIGSEGV: {
        bool fetch = (r.has_err && (r.err & 16)) || (r.pc && addr == r.pc);
        bool write = r.has_err && (r.err & 2);
        bool mapped = si->si_code == SEGV_ACCERR;
        if (fetch) {
            t->add(mapped ? "a jump outside the code, to " : "a jump to unmapped ");
            describe(t, c, addr);
            if (r.sp) {
                uintptr_t ret = 0;
                struct iovec local = {&ret, sizeof ret}, remote = {(void *)r.sp, sizeof ret};
                if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == (ssize_t)sizeof ret &&
                    function_at(c, ret - 1)) {
                    t->add(" (return address ");
                    describe(t, c, ret, true);
                    t->add(")");
                    return true;
                }
            }
            return false;
        }
        t->add(!r.has_err ? "an access to " : write ? "a write to " : "a read of ");
        t->add(mapped ? (write ? "read-only " : "protected ") : "unmapped ");
        describe(t, c, addr);
        t->add(" by the code at ");
        break;
    }
    case SIGBUS:
        t->add("a bus error (an access past the end of a mapped file, or misaligned) at ");
        describe(t, c, addr);
        t->add(" by the code at ");
        break;
    case SIGILL: t->add("an illegal instruction at "); break;
    case SIGFPE:
        t->add(si->si_code == FPE_INTDIV   ? "an integer division by zero at "
               : si->si_code == FPE_INTOVF ? "an integer overflow trap at "
                                           : "an arithmetic fault at ");
        break;
    default: t->add("a trap instruction at "); break;
    }
    describe(t, c, r.pc);
    return false;
}

void on_signal(int sig, siginfo_t *si, void *uc)
{
    const NativeCode *c = g_code.load(std::memory_order_relaxed);
    const char *service = native_service.load(std::memory_order_relaxed);
    bool in_service = native_in_service(service);
    uint32_t fired = sig == WATCHDOG_SIGNAL ? g_fired_ms.exchange(0) : 0;
    bool from_kernel = si && si->si_code > 0;
    bool self_sent = si && (si->si_code == SI_USER || si->si_code == SI_TKILL) && si->si_pid == getpid();
    if (fired && (!c || in_service))
        return;   // it called a service in the meantime
    bool module_did =
        c && (fired || (is_fault(sig) && from_kernel) || ((sig == SIGABRT || sig == SIGQUIT) && self_sent));
    // Not the module's doing: the process ends as it would have, without
    // its temporaries. A fault returns and happens again, unhandled.
    out_abandon_all();
    if (!module_did) {
        signal(sig, SIG_DFL);
        if (!(is_fault(sig) && from_kernel))
            raise(sig);
        return;
    }
    Regs r = regs_of(uc);
    static Text t;
    t = Text();
    t.add(c->program.c_str()).add(": module '").add(c->path.c_str()).add("'");
    bool named = false;
    if (fired) {
        t.add(" computed for ").dec(fired).add(" ms of wall time without calling a service (--max-compute-seconds ");
        t.dec(c->max_compute_ms / 1000).add("); stopped at ");
        describe(&t, c, r.pc);
    } else if (is_fault(sig)) {
        t.add(": ");
        named = fault_text(&t, c, sig, si, r);
        if (in_service)
            t.add(", in the host's service ").add(service);
    } else {
        t.add(sig == SIGABRT ? " called abort() (SIGABRT)" : " raised SIGQUIT");
        if (in_service)
            t.add(" in the host's service ").add(service);
    }
    // Where the module was, when the pc itself is not in its code.
    if (!named && (!function_at(c, r.pc) || in_service))
        if (uintptr_t from = module_caller(c)) {
            t.add(is_fault(sig) || in_service ? ", called from " : " from ");
            describe(&t, c, from, true);
        }
    t.add(", in ").add(g_what.load(std::memory_order_relaxed)).add("; stopped (no output was written)\n");
    t.write_out();
    _exit(1);
}

// exit() while module code runs (not the host's own, inside a service).
void on_exit_hook(int status, void *)
{
    const NativeCode *c = g_code.load(std::memory_order_relaxed);
    if (!c || native_in_service(native_service.load(std::memory_order_relaxed)))
        return;
    out_abandon_all();
    static Text t;
    t = Text();
    t.add(c->program.c_str()).add(": module '").add(c->path.c_str()).add("' called exit(").dec(status).add(")");
    if (uintptr_t from = module_caller(c)) {
        t.add(" from ");
        describe(&t, c, from, true);
    }
    t.add(", in ").add(g_what.load(std::memory_order_relaxed));
    t.add(": a module ends by returning to the host; stopped (no output was written)\n");
    t.write_out();
    _exit(1);
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Wakes a few times a second; module code that has made no call and is
// still running after the limit is signalled.
void *watchdog(void *)
{
    uint64_t since = now_ms();
    for (;;) {
        const NativeCode *c = g_code.load(std::memory_order_relaxed);
        uint32_t limit = c ? c->max_compute_ms : 0;
        uint32_t step = limit ? (limit / 10 < 5 ? 5 : limit / 10 > 100 ? 100 : limit / 10) : 100;
        struct timespec ts = {0, (long)step * 1000000};
        nanosleep(&ts, nullptr);
        c = g_code.load(std::memory_order_relaxed);
        limit = c ? c->max_compute_ms : 0;
        uint64_t now = now_ms();
        // Null: no call has begun or ended since the last look.
        const char *s = native_service.load(std::memory_order_relaxed);
        if (s == native_left)
            native_service.compare_exchange_strong(s, nullptr, std::memory_order_relaxed);
        if (!limit || s) {
            since = now;
            continue;
        }
        if (now - since >= limit) {
            g_fired_ms.store((uint32_t)(now - since));
            pthread_kill(g_thread, WATCHDOG_SIGNAL);
            since = now;
        }
    }
    return nullptr;
}

const int caught[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGQUIT, WATCHDOG_SIGNAL};

void install(bool watch)
{
    static bool handlers = false, watching = false;
    // Each thread that runs module code has its own stack for the
    // handlers: one that overflowed its own stack still gets its message.
    static thread_local bool alt = false;
    if (!alt) {
        alt = true;
        // Kept for the process's life: a few threads at most run module
        // code (one, in every front end).
        static void *stacks[8];
        static std::atomic<int> used{0};
        int i = used.fetch_add(1);
        stack_t ss;
        ss.ss_size = 64 << 10;
        ss.ss_sp = i < 8 ? (stacks[i] = std::malloc(ss.ss_size)) : nullptr;
        ss.ss_flags = 0;
        if (ss.ss_sp)
            sigaltstack(&ss, nullptr);
    }
    static bool unwinder = false;
    if (!unwinder) {
        unwinder = true;
        void *one[1];
        backtrace(one, 1);
    }
    if (!handlers) {
        handlers = true;
        // The outputs' handlers first, so they never replace these.
        out_install_signal_handlers();
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (int sig : caught)
            sigaction(sig, &sa, nullptr);
#ifdef __GLIBC__
        on_exit(on_exit_hook, nullptr);
#endif
    }
    if (watch && !watching) {
        watching = true;
        // The watchdog takes no signal meant for the process.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t t;
        if (pthread_create(&t, nullptr, watchdog, nullptr) == 0)
            pthread_detach(t);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

}   // namespace

NativeGuardScope::NativeGuardScope(const NativeCode *code, const char *what)
{
    prev_code = g_code.load();
    prev_what = g_what.load();
    install(code && code->max_compute_ms);
    g_thread = pthread_self();
    g_what.store(what);
    // A new entry counts as a call for the watchdog.
    native_service.store(native_left);
    g_code.store(code);
}

NativeGuardScope::~NativeGuardScope()
{
    native_service.store(native_left);
    g_code.store(prev_code);
    g_what.store(prev_what);
}

void native_describe(const NativeCode *code, uintptr_t addr, char *buf, size_t size)
{
    Text t;
    describe(&t, code, addr);
    if (size) {
        size_t n = t.n < size - 1 ? t.n : size - 1;
        std::memcpy(buf, t.b, n);
        buf[n] = 0;
    }
}
#endif
