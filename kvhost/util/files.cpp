// files.cpp - the whole-file and file-head readers: open without waiting,
// insist on a regular file, then read what fstat said is there.
#include "util/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens `path` without waiting and insists on a regular file. The fd, or -1
// with *err set.
static int open_regular(const std::string &path, struct stat *st, std::string *err)
{
    // O_NONBLOCK keeps open() from waiting for a FIFO's writer; regular
    // files ignore it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = path + ": cannot open: " + std::strerror(errno);
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        *err = path + ": not a regular file";
        close(fd);
        return -1;
    }
    return fd;
}

// Reads n bytes into p, or fewer at the end of the file; how many, or -1.
static ssize_t read_full(int fd, uint8_t *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

bool file_read_all(const std::string &path, size_t max_bytes, std::vector<uint8_t> *bytes, std::string *err)
{
    struct stat st;
    int fd = open_regular(path, &st, err);
    if (fd < 0)
        return false;
    if ((unsigned long long)st.st_size > max_bytes) {
        *err = path + ": " + std::to_string((long long)st.st_size) + " bytes, more than the " +
               std::to_string(max_bytes) + " it may hold";
        close(fd);
        return false;
    }
    std::vector<uint8_t> buf((size_t)st.st_size);
    ssize_t got = read_full(fd, buf.data(), buf.size());
    close(fd);
    if (got != (ssize_t)buf.size()) {
        *err = path + ": read error";
        return false;
    }
    bytes->swap(buf);
    return true;
}

bool file_read_head(const std::string &path, size_t n, std::vector<uint8_t> *bytes, std::string *err)
{
    struct stat st;
    int fd = open_regular(path, &st, err);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buf(n);
    ssize_t got = read_full(fd, buf.data(), n);
    close(fd);
    if (got < 0) {
        *err = path + ": read error";
        return false;
    }
    buf.resize((size_t)got);
    bytes->swap(buf);
    return true;
}

// A file to write, emptied, never opened through a link: a link planted
// at an output's temporary name must not send the output elsewhere.
static int open_to_write(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

FILE *file_open_write(const std::string &path)
{
    int fd = open_to_write(path);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

int file_write_fd(int fd, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    int e = 0;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            e = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n;
        size -= (size_t)n;
    }
    // A full disk may show only at the close (NFS, some FUSE file systems).
    if (close(fd) != 0 && !e)
        e = errno;
    return e;
}

bool file_write_all(const std::string &path, const void *data, size_t size, std::string *err)
{
    int fd = open_to_write(path);
    if (fd < 0) {
        *err = path + ": " + std::strerror(errno);
        return false;
    }
    if (int e = file_write_fd(fd, data, size)) {
        *err = path + ": " + std::strerror(e);
        unlink(path.c_str());
        return false;
    }
    return true;
}
