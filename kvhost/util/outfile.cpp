// outfile.cpp - temporary names, commit by rename, and clean-up of the
// temporaries when a signal ends the process.
#include "util/outfile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Temporaries in progress, for the signal handler. A fixed table of plain
// strings, so the handler touches no allocator.
enum { OUT_MAX = 16, OUT_PATH = 4096 };
static char g_temps[OUT_MAX][OUT_PATH];
static volatile sig_atomic_t g_temp_is_dir[OUT_MAX];

// Removes a flat folder this file made: the files inside, then the folder.
// No allocation, so the signal handler can use it too (the process is on
// its way out then; listing a folder there is the lesser evil against
// leaving a half-written one behind).
static void remove_tree(const char *path)
{
    if (DIR *d = opendir(path)) {
        char p[OUT_PATH + 256];
        size_t n = std::strlen(path);
        while (struct dirent *e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            size_t k = std::strlen(e->d_name);
            if (n + 1 + k >= sizeof p)
                continue;
            std::memcpy(p, path, n);
            p[n] = '/';
            std::memcpy(p + n + 1, e->d_name, k + 1);
            unlink(p);
        }
        closedir(d);
    }
    rmdir(path);
}

void out_abandon_all()
{
    for (int i = 0; i < OUT_MAX; i++) {
        if (!g_temps[i][0])
            continue;
        if (g_temp_is_dir[i])
            remove_tree(g_temps[i]);
        else
            unlink(g_temps[i]);
        g_temps[i][0] = 0;
    }
}

static void on_signal(int sig)
{
    out_abandon_all();
    signal(sig, SIG_DFL);
    raise(sig);
}

static void track(const OutFile *o, bool on)
{
    static bool handlers = false;
    if (!handlers) {
        handlers = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            signal(sig, on_signal);
    }
    for (int i = 0; i < OUT_MAX; i++) {
        if (on && !g_temps[i][0] && o->temp.size() < OUT_PATH) {
            g_temp_is_dir[i] = o->is_dir;
            std::memcpy(g_temps[i], o->temp.c_str(), o->temp.size() + 1);
            return;
        }
        if (!on && o->temp == g_temps[i]) {
            g_temps[i][0] = 0;
            return;
        }
    }
}

static std::string folder_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

static std::string named(const OutFile *o, const std::string &msg)
{
    return (o->option.empty() ? "" : o->option + ": ") + "'" + o->target + "' " + msg;
}

bool out_begin(OutFile *o, const std::string &option, const std::string &target, bool is_dir,
               std::string *err)
{
    *o = OutFile();
    o->option = option;
    o->target = target;
    o->is_dir = is_dir;
    if (target.empty() || target.back() == '/') {
        *err = named(o, is_dir ? "needs a folder name" : "is not a file name");
        return false;
    }
    std::string folder = folder_of(target);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err = named(o, "cannot be written: there is no folder '" + folder + "'");
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *err = named(o, "cannot be written: folder '" + folder + "' is not writable");
        return false;
    }
    if (stat(target.c_str(), &st) == 0) {
        if (is_dir && !S_ISDIR(st.st_mode)) {
            *err = named(o, "is a file, not a folder");
            return false;
        }
        if (!is_dir && !S_ISREG(st.st_mode)) {
            *err = named(o, S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
            return false;
        }
    }
    o->temp = target + ".tmp-" + std::to_string((long)getpid());
    // Making the temporary is the one check that cannot be fooled (a
    // read-only mount, /proc, a full quota): it is made here, empty.
    int made = is_dir ? mkdir(o->temp.c_str(), 0777)
                      : open(o->temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (made < 0) {
        *err = named(o, std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    if (!is_dir)
        close(made);
    o->open = true;
    track(o, true);
    return true;
}

bool out_commit(OutFile *o, std::string *err)
{
    if (!o->open)
        return false;
    o->open = false;
    track(o, false);
    if (!o->is_dir) {
        if (rename(o->temp.c_str(), o->target.c_str()) != 0) {
            *err = named(o, std::string("cannot be written: ") + std::strerror(errno));
            unlink(o->temp.c_str());
            return false;
        }
        return true;
    }
    // A folder: swap the new one with the old in one step where the system
    // can, so no moment shows a mix or nothing; then drop the old one.
    struct stat st;
    if (stat(o->target.c_str(), &st) == 0) {
#ifdef SYS_renameat2
        if (syscall(SYS_renameat2, AT_FDCWD, o->temp.c_str(), AT_FDCWD, o->target.c_str(), 2 /* exchange */) ==
            0) {
            // The temporary name now holds the earlier folder, whatever it held.
            std::error_code ec;
            std::filesystem::remove_all(o->temp, ec);
            return true;
        }
#endif
        std::string old = o->target + ".old-" + std::to_string((long)getpid());
        if (rename(o->target.c_str(), old.c_str()) != 0) {
            *err = named(o, std::string("cannot be replaced: ") + std::strerror(errno));
            remove_tree(o->temp.c_str());
            return false;
        }
        std::error_code ec;
        std::filesystem::remove_all(old, ec);
    }
    if (rename(o->temp.c_str(), o->target.c_str()) != 0) {
        *err = named(o, std::string("cannot be written: ") + std::strerror(errno));
        remove_tree(o->temp.c_str());
        return false;
    }
    return true;
}

void out_abandon(OutFile *o)
{
    if (!o->open)
        return;
    o->open = false;
    track(o, false);
    if (o->is_dir)
        remove_tree(o->temp.c_str());
    else
        unlink(o->temp.c_str());
}

bool out_same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
