// loader.cpp - picks the loader for a module file by its first bytes.
#include "loaders/loader.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loaders/arm.h"
#include "loaders/native.h"

// The loaders this host has, most specific first.
static const ModuleLoader *const loaders[] = {
    &native_loader,
    &arm_loader,
};

const ModuleLoader *loader_for_file(const std::string &path, std::string *err)
{
    // O_NONBLOCK: a FIFO given as a module must not hang the host.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = "module '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *err = "module '" + path + "': not a regular file";
        return nullptr;
    }
    uint8_t head[64];
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n < 0) {
        *err = "module '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    for (const ModuleLoader *l : loaders)
        if (l->claims(head, (size_t)n))
            return l;
    bool elf = n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
    *err = "module '" + path + "': " +
           (elf ? "an ELF file of a kind no loader of this host takes (a native module is a shared "
                  "object for this machine; a camera module is an ARM relocatable object)"
                : "not a module file (neither a shared object nor a camera module)");
    return nullptr;
}
