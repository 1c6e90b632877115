#pragma once
#include <string>

namespace platform {

// The identification bytes of an executable image, read once and released at once.
class elf_image {
public:
    explicit elf_image(const std::string& path);

    // The file could be read and starts with the ELF magic.
    bool loaded() const { return loaded_; }
    // ELF class byte says 64 bits.
    bool is_64bit() const { return loaded_ && elf_class_ == 2; }
    int elf_class() const { return elf_class_; }

private:
    bool loaded_ = false;
    int elf_class_ = 0;
};

}  // namespace platform
