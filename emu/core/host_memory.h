// Large zeroed host buffers (guest RAM, the decoded-code table) and
// read-only views of input files.  Both come straight from the host's
// virtual memory: a page costs nothing until first touched, a zeroed
// buffer faults in large pages where the host allows them, and a file's
// bytes are read from the page cache only where they are looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace emu {

// `bytes` of zeroed, writable memory, aligned to the host's large page.
class ZeroedMemory {
public:
    ZeroedMemory() = default;
    explicit ZeroedMemory(size_t bytes);  // throws std::bad_alloc
    ~ZeroedMemory();
    ZeroedMemory(ZeroedMemory&& o) noexcept;
    ZeroedMemory& operator=(ZeroedMemory&& o) noexcept;
    ZeroedMemory(const ZeroedMemory&) = delete;
    ZeroedMemory& operator=(const ZeroedMemory&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void release();
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* map_ = nullptr;  // the whole mapping, alignment slack included
    size_t map_bytes_ = 0;
};

// A regular file's bytes, mapped private and read-only.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False with `err` set when the file cannot be opened or mapped, is not
    // a regular file, or is larger than `max_bytes` (then `err` is
    // `too_large`).
    bool open(const std::string& path, size_t max_bytes, const char* too_large, std::string& err);
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace emu
