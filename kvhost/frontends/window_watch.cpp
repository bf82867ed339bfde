// window_watch.cpp - sources watched, builds run (see window_watch.h).
#include "frontends/window_watch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A steady clock, so a change to the system time cannot stretch or cut the quiet period.
typedef std::chrono::steady_clock Clock;
constexpr int QUIET_MS = 60;   // a save is whole once its folder is quiet this long

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The absolute path with links resolved, or "" when it does not resolve; errno is then still
// realpath's, and watch_start reports it.
std::string real(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// "/a/b" gives "/a", "/a" gives "/", a bare name gives ".". "/" gives itself, so a walk upwards
// must stop there on its own.
std::string parent(const std::string &p)
{
    size_t slash = p.find_last_of('/');
    return slash == 0 ? "/" : slash == std::string::npos ? "." : p.substr(0, slash);
}

// A child running argv with its stdout (and stderr) on a pipe; the pipe's
// read end in *out. The pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, bool and_stderr, int *out)
{
    int p[2];
    // Close-on-exec keeps both pipe ends out of the program that is run; the copies dup2 makes on
    // 1 and 2 do not carry the flag and stay open.
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        if (and_stderr)
            dup2(p[1], 2);
        // With empty input, a tool that asks a question gets end of file instead of waiting on the
        // terminal.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back((char *)s.c_str());
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when execvp fails. With and_stderr the message lands in the pipe, so it
        // shows up as build output.
        std::fprintf(stderr, "cannot run %s: %s\n", a[0], std::strerror(errno));
        // _exit, not exit: the forked copy must not run the parent's exit handlers or flush its
        // stdio buffers.
        _exit(127);
    }
    // The parent's write end must go, or reading would never come to end of file.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    *out = p[0];
    return pid;
}

// Names editors use for swap, backup and autosave files, such as ".a.c.swp", "a.c~" and "#a.c#";
// they must not start a build.
bool ignored_name(const char *name)
{
    size_t n = std::strlen(name);
    return n == 0 || name[0] == '.' || name[n - 1] == '~' || name[0] == '#';
}

}   // namespace

// Blocks until the child ends and appends to *out. Returns the exit status, or -1 if it could not
// be started or a signal ended it. The pipe is read to its end before waiting, as a child with a
// full pipe would never exit.
int watch_run(const std::vector<std::string> &argv, bool and_stderr, std::string *out)
{
    int fd = -1;
    pid_t pid = spawn(argv, and_stderr, &fd);
    if (pid < 0)
        return -1;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        out->append(buf, (size_t)n);
    }
    close(fd);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string watch_first_error(const std::string &output)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t nl = output.find('\n', at);
        std::string l = output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        lines.push_back(l);
        at = nl == std::string::npos ? output.size() : nl + 1;
    }
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        // A "FAILED:" line names what was being built, and "error" may be part of a file name
        // there, so it is only the second choice.
        if (l.rfind("FAILED:", 0) == 0 || l.find("error") == std::string::npos)
            continue;
        std::string e = l;
        // gcc and clang follow with the source line and a caret line.
        if (i + 2 < lines.size() && lines[i + 2].find('^') != std::string::npos)
            e += "\n" + lines[i + 1] + "\n" + lines[i + 2];
        return e;
    }
    for (const std::string &l : lines)
        if (l.rfind("FAILED:", 0) == 0)
            return l;
    // With neither kind of line, the last one that is not empty has to do.
    for (size_t i = lines.size(); i-- > 0;)
        if (!lines[i].empty())
            return lines[i];
    return "the build failed and said nothing";
}

// On false, *err says why. The module must already exist, because its real path is where the
// search for the build folder starts.
bool watch_start(Watch *w, const std::string &module, const std::string &dir, std::string *err)
{
    std::string mod = real(module);
    if (mod.empty()) {
        *err = "--watch: module '" + module + "': " + std::strerror(errno);
        return false;
    }
    w->module = module;
    std::string build;
    // Upwards from the module's folder; the nearest cache wins.
    for (std::string d = parent(mod);; d = parent(d)) {
        if (access((d + "/CMakeCache.txt").c_str(), R_OK) == 0) {
            build = d;
            break;
        }
        if (d == "/")
            break;
    }
    if (build.empty()) {
        *err = "--watch: no build folder holds '" + module +
               "' (no CMakeCache.txt in a folder above it); --watch "
               "rebuilds the module with `cmake --build` of the CMake build that makes it";
        return false;
    }
    bool ninja = false;
    std::ifstream cache(build + "/CMakeCache.txt");
    for (std::string l; std::getline(cache, l);)
        if (l.rfind("CMAKE_GENERATOR:INTERNAL=", 0) == 0)
            ninja = l.find("Ninja") != std::string::npos;
    // The path relative to the build folder: "/p/build/m/a.so" in "/p/build" becomes "m/a.so". The
    // + 1 skips the slash.
    std::string target = mod.substr(build.size() + 1);
    // Without Ninja no target is named, so the default build runs.
    w->build = {"cmake", "--build", build};
    if (ninja) {
        w->build.push_back("--target");
        w->build.push_back(target);
    }

    // A set, since many sources share a folder and each needs one watch.
    std::set<std::string> folders;
    if (!dir.empty()) {
        if (!is_dir(dir)) {
            *err = "--watch: '" + dir + "' is not a folder";
            return false;
        }
        folders.insert(real(dir));
    } else {
        std::string out;
        if (!ninja || watch_run({"ninja", "-C", build, "-t", "inputs", target}, false, &out) != 0) {
            *err = "--watch: cannot ask the build in '" + build + "' what '" + target +
                   "' is made from (that needs Ninja); name the sources' folder: --watch DIR";
            return false;
        }
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            std::string f = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            at = nl == std::string::npos ? out.size() : nl + 1;
            if (f.empty())
                continue;
            std::string path = f[0] == '/' ? f : build + "/" + f;
            std::string r = real(path);
            // Files inside the build folder are left out, since a build writing there would set
            // off the next one. The slash in the comparison keeps "/p/build2" from counting as
            // inside "/p/build".
            if (r.empty() || r.compare(0, build.size() + 1, build + "/") == 0 || r.find("/.") != std::string::npos)
                continue;
            folders.insert(parent(r));
        }
        if (folders.empty()) {
            *err = "--watch: the build names no source file of '" + target + "'; name the sources' folder: --watch DIR";
            return false;
        }
    }
    w->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->inotify < 0) {
        *err = std::string("--watch: inotify: ") + std::strerror(errno);
        return false;
    }
    for (const std::string &f : folders) {
        // Folders are watched, not files, because many editors save by renaming a new file over
        // the old one. Subfolders are not covered by the watch.
        if (inotify_add_watch(w->inotify, f.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
            *err = "--watch: cannot watch '" + f + "': " + std::strerror(errno);
            watch_stop(w);
            return false;
        }
        w->folders.push_back(f);
    }
    return true;
}

// Meant to be called again and again; it never waits for the build. One build runs at a time, and
// *first_error is set only with WATCH_FAILED.
WatchEvent watch_poll(Watch *w, std::string *first_error)
{
    alignas(struct inotify_event) char buf[8192];
    for (ssize_t n; w->inotify >= 0 && (n = read(w->inotify, buf, sizeof buf)) > 0;)
        for (char *p = buf; p < buf + n;) {
            struct inotify_event *e = (struct inotify_event *)p;
            // Records vary in length: the name, with its padding, follows the fixed part.
            p += sizeof *e + e->len;
            if (e->len && ignored_name(e->name))
                continue;
            Clock::time_point now = Clock::now();
            // `saved` keeps the first change of a burst, last_change the latest.
            if (!w->dirty)
                w->saved = now;
            w->dirty = true;
            w->last_change = now;
        }
    // Changes read above during a build leave `dirty` set, so another build follows this one.
    if (w->child > 0) {
        char b[4096];
        for (ssize_t n; (n = read(w->out, b, sizeof b)) > 0;)
            w->output.append(b, (size_t)n);
        int ws = 0;
        pid_t r = waitpid(w->child, &ws, WNOHANG);
        if (r == 0)
            return WATCH_NOTHING;
        // Once more, for what the child wrote between the read above and its exit.
        for (ssize_t n; (n = read(w->out, b, sizeof b)) > 0;)
            w->output.append(b, (size_t)n);
        close(w->out);
        w->out = -1;
        w->child = -1;
        if (r > 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0)
            return WATCH_BUILT;
        *first_error = watch_first_error(w->output);
        return WATCH_FAILED;
    }
    // Each change restarts the wait: with changes seen at 0, 40 and 80 ms, the build can start
    // from 140 ms.
    if (!w->dirty || std::chrono::duration<double, std::milli>(Clock::now() - w->last_change).count() < QUIET_MS)
        return WATCH_NOTHING;
    // Cleared before the start, so a build that fails is not retried until something changes
    // again.
    w->dirty = false;
    w->output.clear();
    w->build_started = Clock::now();
    int fd = -1;
    pid_t pid = spawn(w->build, true, &fd);
    if (pid < 0) {
        *first_error = "cannot start the build (" + w->build[0] + "): " + std::strerror(errno);
        return WATCH_FAILED;
    }
    // Non-blocking, so that draining the pipe returns when it is empty for now.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    w->child = pid;
    w->out = fd;
    return WATCH_BUILDING;
}

// Ends a running build and waits for it, leaving no zombie. Each handle is set to -1, so a second
// call does nothing.
void watch_stop(Watch *w)
{
    if (w->child > 0) {
        kill(w->child, SIGTERM);
        waitpid(w->child, nullptr, 0);
        w->child = -1;
    }
    if (w->out >= 0)
        close(w->out);
    w->out = -1;
    if (w->inotify >= 0)
        close(w->inotify);
    w->inotify = -1;
}
