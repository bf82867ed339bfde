// outfile.cpp - temporary names, commit by rename, the marks of the folders
// kvhost writes, the checks that keep outputs apart from inputs, and
// clean-up of the temporaries when a signal ends the process.
#include "util/outfile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "util/files.h"

// Temporaries in progress (and their side files), for the signal handler.
// A fixed table of plain strings, so the handler touches no allocator.
enum { OUT_MAX = 32, OUT_PATH = 4096 };
static char g_temps[OUT_MAX][OUT_PATH];
static volatile sig_atomic_t g_temp_is_dir[OUT_MAX];

// Removes `path[0..n)` and, when it is a folder, everything in it, with
// one buffer for every level. The folders removed are temporaries this
// file made, or an earlier output of ours that out_begin checked; links are
// removed, never followed. Used by the signal handler too, which may have
// stopped the process inside the allocator, so a folder is listed with
// plain system calls (getdents64 into a buffer on the stack), read again
// from its start until a pass removes nothing.
struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

static void remove_at(char *path, size_t n)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path);
        return;
    }
#ifdef __EMSCRIPTEN__
    // The web page's files live in memory and no signal ends it.
    if (DIR *d = opendir(path)) {
        while (struct dirent *e = readdir(d)) {
            size_t k = std::strlen(e->d_name);
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") || n + 1 + k >= OUT_PATH)
                continue;
            path[n] = '/';
            std::memcpy(path + n + 1, e->d_name, k + 1);
            remove_at(path, n + 1 + k);
            path[n] = 0;
        }
        closedir(d);
    }
#else
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (bool removed = fd >= 0; removed;) {
        removed = false;
        lseek(fd, 0, SEEK_SET);
        alignas(8) char buf[4096];
        for (long got; (got = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
            for (long at = 0; at < got;) {
                const Dirent64 *e = (const Dirent64 *)(buf + at);
                at += e->reclen;
                if (!std::strcmp(e->name, ".") || !std::strcmp(e->name, ".."))
                    continue;
                size_t k = std::strlen(e->name);
                if (n + 1 + k >= OUT_PATH)
                    continue;
                path[n] = '/';
                std::memcpy(path + n + 1, e->name, k + 1);
                remove_at(path, n + 1 + k);
                struct stat left;
                removed |= lstat(path, &left) != 0;   // one that stays ends the passes
                path[n] = 0;
            }
        }
    }
    if (fd >= 0)
        close(fd);
#endif
    rmdir(path);
}

static void remove_tree(const char *path)
{
    static char buf[OUT_PATH];
    size_t n = std::strlen(path);
    if (n >= OUT_PATH)
        return;
    std::memcpy(buf, path, n + 1);
    remove_at(buf, n);
}

// Async-signal-safe: plain system calls on the fixed table, which track()
// fills so that a handler never sees a name half written.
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

const int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Set before the first temporary is made, so no moment has one the
// handler would not remove.
void out_install_signal_handlers()
{
    static bool handlers = false;
    if (handlers)
        return;
    handlers = true;
    for (int sig : ending_signals)
        signal(sig, on_signal);
    // Past a file size limit (ulimit -f) a write should fail with
    // EFBIG and be reported, not end the process with its temporaries.
    signal(SIGXFSZ, SIG_IGN);
}

// The ending signals held off while a temporary is made and entered in
// the table, so none ends the process between the two; the old mask.
static sigset_t hold_signals()
{
    sigset_t hold, old;
    sigemptyset(&hold);
    for (int sig : ending_signals)
        sigaddset(&hold, sig);
    sigprocmask(SIG_BLOCK, &hold, &old);
    return old;
}

static void release_signals(const sigset_t &old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

// Enters a temporary in the handler's table (on), or takes it out, once
// it is gone or renamed (a signal between the two finds nothing to remove).
// A slot's first byte is written last and cleared first: a signal that
// comes in between (a fault, which cannot be held off) finds either the
// whole name or none, never a prefix of it (which could be the target's).
static void track(const std::string &path, bool is_dir, bool on)
{
    for (int i = 0; i < OUT_MAX; i++) {
        if (on && !g_temps[i][0] && !path.empty() && path.size() < OUT_PATH) {
            g_temp_is_dir[i] = is_dir;
            std::memcpy(g_temps[i] + 1, path.c_str() + 1, path.size());
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_temps[i][0] = path[0];
            return;
        }
        if (!on && g_temps[i][0] && path == g_temps[i]) {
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

// The first thing in folder `dir` that its mark does not list ("" when
// every entry is listed); *marked says whether there is a mark at all.
static std::string unlisted_entry(const std::string &dir, bool *marked)
{
    namespace fs = std::filesystem;
    std::set<std::string> files, folders;
    std::vector<uint8_t> mark;
    std::string why;
    *marked = file_read_all(dir + "/" OUT_MARK, size_t(64) << 20, &mark, &why);
    if (*marked) {
        std::string text(mark.begin(), mark.end());
        size_t at = text.find('\n');   // past the line of explanation
        while (at != std::string::npos && at + 1 < text.size()) {
            size_t end = text.find('\n', at + 1);
            std::string name = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            if (!name.empty())
                files.insert(name);
            for (size_t s = name.find('/'); s != std::string::npos; s = name.find('/', s + 1))
                folders.insert(name.substr(0, s));
            at = end;
        }
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec)
        return "(it cannot be listed: " + ec.message() + ")";
    for (; it != end; it.increment(ec)) {
        if (ec)
            return "(it cannot be listed: " + ec.message() + ")";
        std::string rel = fs::path(it->path()).lexically_relative(dir).generic_string();
        if (rel == OUT_MARK)
            continue;
        fs::file_status st = it->symlink_status(ec);
        bool listed = fs::is_directory(st) ? folders.count(rel) > 0 : fs::is_regular_file(st) && files.count(rel);
        if (!listed)
            return rel;
    }
    return "";
}

// The name of a file beside `target`: its name with `suffix` added, cut
// short where that would pass the longest name its folder takes (so a
// target of 250 characters still gets a temporary), with room left for a
// side file's suffix (out_side).
static std::string beside(const std::string &target, const std::string &suffix)
{
    const size_t side_room = 8;
    size_t slash = target.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    long name_max = pathconf(folder.c_str(), _PC_NAME_MAX);
    size_t most = name_max > 0 ? (size_t)name_max : 255;
    if (base.size() + suffix.size() + side_room > most && most > suffix.size() + side_room)
        base.resize(most - suffix.size() - side_room);
    return target.substr(0, slash == std::string::npos ? 0 : slash + 1) + base + suffix;
}

// Temporaries, and earlier folders being replaced, are named TARGET +
// mark + "PID-RANDOM": kvhost's mark, so a leftover is known for one;
// the process, so a live run's are told from a dead one's; 64 random bits,
// so no other user can plant something at the name beforehand.
#define OUT_TEMP_MARK ".kvhost-tmp-"
#define OUT_OLD_MARK ".kvhost-old-"

static std::string temp_suffix(const char *mark)
{
    uint64_t r = 0;
    if (getentropy(&r, sizeof r) != 0) {
        // No entropy to be had (a very old kernel): the name is still new
        // (O_EXCL), only guessable.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        r = (uint64_t)ts.tv_nsec * 0x9e3779b97f4a7c15ull ^ (uint64_t)ts.tv_sec;
    }
    char b[64];
    std::snprintf(b, sizeof b, "%s%ld-%016llx", mark, (long)getpid(), (unsigned long long)r);
    return b;
}

static mode_t user_mask()
{
    static mode_t mask = [] {
        mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

// A temporary (or an earlier folder being replaced) of `target` that a run
// which ended without removing it left behind (killed, or ended by _exit):
// it carries the mark, its process is gone and it is the user's own. Each
// is removed, with a note; one of a live process is left alone.
static void remove_leftovers(const std::string &target)
{
    std::string folder = folder_of(target);
    DIR *d = opendir(folder.c_str());
    if (!d)
        return;
    std::vector<std::string> found;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        for (const char *mark : {OUT_TEMP_MARK, OUT_OLD_MARK}) {
            size_t at = name.rfind(mark);
            if (at == std::string::npos)
                continue;
            size_t p = at + std::strlen(mark), digits = p;
            while (p < name.size() && name[p] >= '0' && name[p] <= '9')
                p++;
            if (p == digits || p - digits > 9 || p + 17 > name.size() || name[p] != '-')
                continue;
            size_t hex = p + 1, k = 0;
            while (k < 16 && std::isxdigit((unsigned char)name[hex + k]))
                k++;
            if (k < 16)
                continue;
            std::string suffix = name.substr(at, hex + 16 - at), rest = name.substr(hex + 16);
            std::string own = beside(target, suffix);
            size_t slash = own.find_last_of('/');
            if ((slash == std::string::npos ? own : own.substr(slash + 1)) + rest != name)
                continue;
            long pid = std::strtol(name.c_str() + digits, nullptr, 10);
            if (pid <= 0 || pid == (long)getpid() || kill((pid_t)pid, 0) == 0 || errno != ESRCH)
                continue;
            found.push_back(name);
        }
    }
    closedir(d);
    for (const std::string &name : found) {
        std::string path = folder == "." && target.find('/') == std::string::npos ? name : folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid())
            continue;
        remove_tree(path.c_str());
        if (lstat(path.c_str(), &st) != 0)
            std::fprintf(stderr,
                         "kvhost: note: removed '%s', which an earlier run writing '%s' left behind when it "
                         "ended without finishing (its process is gone)\n",
                         path.c_str(), target.c_str());
    }
}

// True when `path` itself (not what a link there points to) is where a
// file system, or a file bound in place, is mounted.
static bool is_mount_point(const std::string &path, const std::string &folder)
{
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    struct stat self, parent;
    return lstat(path.c_str(), &self) == 0 && stat(folder.c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

// Why the existing folder `o->target` may not be replaced, or "".
static std::string folder_refusal(const OutFile *o)
{
    bool marked = false;
    std::string first = unlisted_entry(o->target, &marked);
    if (first.empty())
        return "";
    if (!marked)
        return named(o, "is a folder kvhost did not make, and it is not empty (it holds '" + first +
                            "'): an output folder is replaced whole, so kvhost takes only a new or empty "
                            "folder or one an earlier run wrote; give another folder, or empty this one");
    return named(o, "was written by kvhost, but it now also holds '" + first +
                        "', which kvhost did not write: an output folder is replaced whole; move that out, "
                        "or give another folder");
}

bool out_begin(OutFile *o, const std::string &option, const std::string &target, bool is_dir, std::string *err)
{
    *o = OutFile();
    o->option = option;
    o->target = target;
    o->is_dir = is_dir;
    // "out/" names the folder out.
    while (is_dir && o->target.size() > 1 && o->target.back() == '/')
        o->target.pop_back();
    const std::string &t = o->target;
    size_t slash = t.find_last_of('/');
    std::string base = slash == std::string::npos ? t : t.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        *err = named(o, is_dir ? "needs a folder name of its own (not '.' or '..')" : "is not a file name");
        return false;
    }
    std::string folder = folder_of(t);
    struct stat st;
    bool found = stat(folder.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        *err = named(o, "cannot be written: " + (found ? "'" + folder + "' is a file, not a folder"
                                                       : "there is no folder '" + folder + "'"));
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *err = named(o, "cannot be written: folder '" + folder + "' is not writable");
        return false;
    }
    if (stat(t.c_str(), &st) == 0) {
        if (is_dir && !S_ISDIR(st.st_mode)) {
            *err = named(o, "is a file, not a folder");
            return false;
        }
        if (!is_dir && !S_ISREG(st.st_mode)) {
            *err = named(o, S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
            return false;
        }
        // A mount point cannot be renamed over (EBUSY): say so now, not
        // after the whole run.
        if (is_mount_point(t, folder)) {
            *err = named(o, std::string("is a mount point, which kvhost cannot replace (it writes an output "
                                        "beside its target and renames it into place); give a ") +
                                (is_dir ? "new folder inside it ('" + t + "/out')" : "name of its own"));
            return false;
        }
        if (is_dir) {
            std::string why = folder_refusal(o);
            if (!why.empty()) {
                *err = why;
                return false;
            }
        }
    }
    // Making the temporary is the one check that cannot be fooled (a
    // read-only mount, /proc, a full quota): it is made here, new and
    // empty. Whatever already has its name (a file of the user's, a link
    // planted in a shared folder) is left alone and the next name taken.
    out_install_signal_handlers();
    user_mask();
    remove_leftovers(t);
    sigset_t held = hold_signals();
    int made = -1;
    for (int n = 0; n < 100 && made < 0; n++) {
        o->temp = beside(t, temp_suffix(OUT_TEMP_MARK));
        // A folder is the user's alone until it is complete, so nothing
        // can be put into it meanwhile; out_commit gives it its mode.
        made = is_dir ? mkdir(o->temp.c_str(), 0700)
                      : open(o->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (made < 0 && errno != EEXIST)
            break;
    }
    if (made < 0) {
        int e = errno;
        release_signals(held);
        o->temp.clear();
        *err = named(o, std::string("cannot be written: ") + std::strerror(e));
        return false;
    }
    if (!is_dir)
        close(made);
    o->open = true;
    track(o->temp, is_dir, true);
    release_signals(held);
    return true;
}

void out_dir_add(OutFile *o, const std::string &name) { o->names.push_back(name); }

bool out_dir_write(OutFile *o, const std::string &name, const void *data, size_t size, std::string *err)
{
    std::string path = o->temp + "/" + name;
    auto fail = [&](int e) {
        *err = path + ": " + std::strerror(e);
        return false;
    };
    int dir = open(o->temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return fail(errno);
    size_t at = 0;
    for (size_t slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1) {
        std::string part = name.substr(at, slash - at);
        if (mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
            int e = errno;
            close(dir);
            return fail(e);
        }
        int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(dir);
        if (next < 0)
            return fail(e);
        dir = next;
    }
    int fd = openat(dir, name.c_str() + at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int e = errno;
    if (fd < 0) {
        close(dir);
        return fail(e);
    }
    e = file_write_fd(fd, data, size);
    if (e)
        unlinkat(dir, name.c_str() + at, 0);
    close(dir);
    if (e)
        return fail(e);
    out_dir_add(o, name);
    return true;
}

std::string out_side(OutFile *o, const std::string &suffix, std::string *err)
{
    std::string p = o->temp + suffix;
    sigset_t held = hold_signals();
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int e = errno;
        release_signals(held);
        *err = named(o, "cannot be written: " + p + ": " + std::strerror(e));
        return "";
    }
    close(fd);
    o->side = p;
    track(p, false, true);
    release_signals(held);
    return p;
}

static void drop_side(OutFile *o)
{
    if (o->side.empty())
        return;
    unlink(o->side.c_str());
    track(o->side, false, false);
    o->side.clear();
}

// The folder's mark, listing what this run wrote in it.
static bool write_mark(OutFile *o, std::string *err)
{
    std::string text = "kvhost wrote this folder and may replace it whole; these are its files:\n";
    for (const std::string &n : o->names)
        text += n + "\n";
    std::string path = o->temp + "/" OUT_MARK;
    std::string why;
    if (file_write_all(path, text.data(), text.size(), &why))
        return true;
    *err = out_user_text(*o, why);
    return false;
}

bool out_commit(OutFile *o, std::string *err)
{
    if (!o->open)
        return false;
    drop_side(o);
    if (!o->is_dir) {
        o->open = false;
        bool moved = rename(o->temp.c_str(), o->target.c_str()) == 0;
        if (!moved) {
            *err = named(o, std::string("cannot be written: ") + std::strerror(errno));
            unlink(o->temp.c_str());
        }
        track(o->temp, false, false);
        return moved;
    }
    // A folder: marked, and the one it replaces checked again (a user may
    // have put something in it while the run went on).
    struct stat st;
    bool replaces = stat(o->target.c_str(), &st) == 0;
    std::string why = replaces ? folder_refusal(o) : "";
    if (!why.empty() || !write_mark(o, &why)) {
        *err = why;
        out_abandon(o);
        return false;
    }
    o->open = false;
    chmod(o->temp.c_str(), 0777 & ~user_mask());
    // Swap the new one with the old in one step where the system can, so
    // no moment shows a mix or nothing; then drop the old one.
    if (replaces) {
#ifdef SYS_renameat2
        if (syscall(SYS_renameat2, AT_FDCWD, o->temp.c_str(), AT_FDCWD, o->target.c_str(), 2 /* exchange */) == 0) {
            // The temporary name now holds the earlier folder.
            remove_tree(o->temp.c_str());
            track(o->temp, true, false);
            return true;
        }
#endif
    }
    track(o->temp, true, false);
    if (replaces) {
        std::string old = beside(o->target, temp_suffix(OUT_OLD_MARK));
        if (rename(o->target.c_str(), old.c_str()) != 0) {
            *err = named(o, std::string("cannot be replaced: ") + std::strerror(errno));
            remove_tree(o->temp.c_str());
            return false;
        }
        remove_tree(old.c_str());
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
    drop_side(o);
    o->open = false;
    if (o->is_dir)
        remove_tree(o->temp.c_str());
    else
        unlink(o->temp.c_str());
    track(o->temp, o->is_dir, false);
}

bool out_same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string out_user_text(const OutFile &o, std::string msg)
{
    if (o.temp.empty())
        return msg;
    for (size_t at = 0; (at = msg.find(o.temp, at)) != std::string::npos; at += o.target.size())
        msg.replace(at, o.temp.size(), o.target);
    return msg;
}

// ---- outputs apart from inputs ----------------------------------------------

// The absolute path with links resolved, or "" when it cannot be found.
static std::string real(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Where an output will be: its folder resolved, its own name as given (a
// rename replaces a link at that name, not what it points to).
static std::string where_out(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.find_last_of('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        return real(p);
    std::string folder = folder_of(p);
    std::string dir = real(folder);
    // A folder not made yet lies where its own folder is.
    if (dir.empty() && folder != p && folder != "." && folder != "/")
        dir = where_out(folder);
    if (dir.empty())
        return "";
    return dir == "/" ? "/" + base : dir + "/" + base;
}

static std::string where_in(const std::string &p)
{
    std::string r = real(p);
    return r.empty() ? where_out(p) : r;
}

// `a` lies inside folder `b`.
static bool inside(const std::string &a, const std::string &b)
{
    if (a.empty() || b.empty())
        return false;
    if (b == "/")
        return a.size() > 1;
    return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
}

static std::string label(const OutPath &p) { return p.what + " '" + p.path + "'"; }

bool out_check_apart(const std::vector<OutPath> &outputs, const std::vector<OutPath> &inputs, std::string *err)
{
    for (size_t i = 0; i < outputs.size(); i++) {
        const OutPath &o = outputs[i];
        if (o.path.empty())
            continue;
        std::string wo = where_out(o.path);
        for (const OutPath &in : inputs) {
            if (in.path.empty())
                continue;
            std::string wi = where_in(in.path);
            if ((!wo.empty() && wo == wi) || out_same_file(o.path, in.path)) {
                *err = label(o) + " is " + label(in) + ", which it would overwrite; give another " +
                       (o.is_dir ? "folder" : "name");
                return false;
            }
            if (o.is_dir && inside(wi, wo)) {
                *err = label(o) + " holds " + label(in) +
                       ": an output folder is replaced whole; give a folder "
                       "that does not hold it";
                return false;
            }
            if (in.is_dir && inside(wo, wi)) {
                *err = label(o) + " lies inside " + label(in) + ", which the run reads; write it elsewhere";
                return false;
            }
        }
        for (size_t j = 0; j < i; j++) {
            const OutPath &p = outputs[j];
            if (p.path.empty())
                continue;
            std::string wp = where_out(p.path);
            if ((!wo.empty() && wo == wp) || out_same_file(o.path, p.path)) {
                // Two spellings of one name, or two names of one file (a link).
                *err = o.path == p.path || wo == wp
                           ? "'" + o.path + "' is given for two outputs, " + p.what + " and " + o.what
                           : label(o) + " is the same file as " + label(p) + " (a link); give two separate files";
                return false;
            }
            const OutPath *folder = p.is_dir && inside(wo, wp) ? &p : o.is_dir && inside(wp, wo) ? &o : nullptr;
            if (folder) {
                const OutPath &file = folder == &p ? o : p;
                *err = label(file) + " lies inside the " + folder->what + " folder '" + folder->path +
                       "', which is replaced whole when the run ends; write it elsewhere";
                return false;
            }
        }
    }
    return true;
}
