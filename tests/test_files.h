// test_files.h - what the host, run and module file tests share: each test's
// own scratch folder, whole files read and written as bytes or text, kvhost
// run as a test runs it (the one way: its arguments as its argv, no shell
// between), and shell commands for the tools around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace test_files {

// The running test's own folder, TEST_TMP_DIR/scratch/SUITE.TEST, made
// empty at the test's first call and kept through its later ones. ctest
// runs every test in a process of its own, many at once, and a killed or
// failed run leaves its files behind: no test reads a folder that another
// test, or an earlier run, writes in. In a suite's set-up or tear-down the
// folder is the suite's, for the tests this process runs (SUITE@FILTER),
// since ctest starts one such process for every test of the suite. A test
// keeps its files for a look after it fails; its next run clears them.
inline std::string scratch_dir()
{
    const ::testing::UnitTest *u = ::testing::UnitTest::GetInstance();
    const ::testing::TestInfo *t = u->current_test_info();
    const ::testing::TestSuite *s = u->current_test_suite();
    std::string name = t   ? std::string(t->test_suite_name()) + "." + t->name()
                       : s ? std::string(s->name()) + "@" + GTEST_FLAG_GET(filter)
                           : std::string("no-test");
    for (char &c : name)
        if (c == '/' || c == '*' || c == ':' || c == '?')
            c = '_';
    std::string dir = std::string(TEST_TMP_DIR) + "/scratch/" + name;
    static std::string made;
    if (made != dir) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        made = dir;
    }
    return dir;
}


// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)data, (std::streamsize)size);
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

inline void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    write_bytes(path, bytes.data(), bytes.size());
}

// `s` as one word for /bin/sh, whatever it holds.
inline std::string shell_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Command {
    int status = -1;        // exit status when the command exited
    bool crashed = false;   // ended by a signal
    std::string output;     // stdout and stderr together
};

// Runs `cmd` through the shell and waits for it.
inline Command run(const std::string &cmd)
{
    Command r;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int st = pclose(p);
    r.crashed = WIFSIGNALED(st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

#ifdef KVHOST_PATH
// How kvhost runs: the environment as it is but for `env` (NAME=VALUE
// sets, NAME alone unsets), from folder `cwd` when given, ended after
// `limit_s` seconds when that is not 0 (it then counts as crashed).
struct KvhostEnv {
    std::vector<std::string> env;
    std::string cwd;
    unsigned limit_s = 0;
};

// The result of one kvhost run: `output` is stdout then stderr.
struct KvhostRun : Command {
    std::string out, err;
    long peak_kb = 0;   // its resident memory at the peak
};

// build/kvhost with `args` as its arguments, exactly as given.
inline KvhostRun kvhost(const std::vector<std::string> &args, const KvhostEnv &how = {})
{
    static int calls;
    std::string base = scratch_dir() + "/kvhost-" + std::to_string(calls++);
    std::string out = base + ".out", err = base + ".err";
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(127);
        for (const std::string &e : how.env) {
            size_t eq = e.find('=');
            if (eq == std::string::npos)
                unsetenv(e.c_str());
            else
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)
            _exit(127);
        if (how.limit_s)
            alarm(how.limit_s);   // kept across exec: SIGALRM ends it
        std::vector<char *> argv = {(char *)KVHOST_PATH};
        for (const std::string &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(KVHOST_PATH, argv.data());
        _exit(127);
    }
    KvhostRun r;
    int ws = 0;
    struct rusage use = {};
    if (pid > 0 && wait4(pid, &ws, 0, &use) == pid) {
        r.crashed = WIFSIGNALED(ws);
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        r.peak_kb = use.ru_maxrss;
    }
    r.out = read_text(out);
    r.err = read_text(err);
    r.output = r.out + r.err;
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// The words of a table's option text ("--work-ms 40 --seed 7"), for
// kvhost's argv; the texts hold no quotes.
inline std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
        size_t end = text.find(' ', at);
        out.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return out;
}

// The parts one after the other, as one argv.
inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const std::vector<std::string> &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
#endif

inline bool have_tool(const std::string &name) { return run("command -v " + name).status == 0; }

// The raw text of field `key` in one trace line, without quotes; "" when
// the line has no such field. Enough for the host's own flat JSON lines.
inline std::string trace_field(const std::string &line, const std::string &key)
{
    std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos)
        return "";
    at += k.size();
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find_first_of(",}", at) - at);
}

}   // namespace test_files
