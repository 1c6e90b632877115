/*
 * Reads the first five bytes of a file, checks the ELF magic and keeps the class byte; on failure
 * loaded_ stays false.
 */
#include "platform/elf_image.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

elf_image::elf_image(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char ident[5] = {0, 0, 0, 0, 0};
    ssize_t got = 0;
    // A read may return fewer bytes than asked, so it is repeated.
    while (got < static_cast<ssize_t>(sizeof ident)) {
        const ssize_t n = ::read(fd, ident + got, sizeof ident - static_cast<std::size_t>(got));
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof ident)) return;
    if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return;
    loaded_ = true;
    elf_class_ = ident[4];
}

}  // namespace platform
