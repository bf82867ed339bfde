// files.cpp - file_read_all: open without waiting, insist on a regular
// file, then read exactly the size fstat gave.
#include "util/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool file_read_all(const std::string &path, size_t max_bytes, std::vector<uint8_t> *bytes,
                   std::string *err)
{
    // O_NONBLOCK keeps open() from waiting for a FIFO's writer; regular
    // files ignore it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = path + ": not a regular file";
        close(fd);
        return false;
    }
    if ((unsigned long long)st.st_size > max_bytes) {
        *err = path + ": " + std::to_string((long long)st.st_size) + " bytes, more than the " +
               std::to_string(max_bytes) + " it may hold";
        close(fd);
        return false;
    }
    std::vector<uint8_t> buf((size_t)st.st_size);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = read(fd, buf.data() + got, buf.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    if (got != buf.size()) {
        *err = path + ": read error";
        return false;
    }
    bytes->swap(buf);
    return true;
}
