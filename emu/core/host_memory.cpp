/*
 * Wraps two kinds of mmap() mapping in owning objects: zeroed anonymous memory aligned to 2 MiB,
 * and a whole file mapped for reading. The destructors unmap, so a pointer or span taken from an
 * object is dead once that object is gone. An empty object has a null pointer and size 0, and
 * destroying it does nothing.
 */
#include "core/host_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace emu {

namespace {
constexpr size_t kLargePage = size_t{2} << 20;
}  // namespace

ZeroedMemory::ZeroedMemory(size_t bytes) {
    if (bytes == 0) return;
    // Over-map by one large page and use its aligned part, so the host can
    // back every 2 MiB of it with one page and one fault instead of 512.
    const size_t len = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    // For 3 MiB asked, len is 4 MiB and total 6 MiB. If the base lies 1 MiB past a 2 MiB boundary,
    // the first and the last 1 MiB are unmapped below and the aligned 4 MiB between them stay.
    const size_t total = len + kLargePage;
    void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (base + kLargePage - 1) & ~(kLargePage - 1);
    if (aligned > base) munmap(m, aligned - base);
    const uintptr_t end = aligned + len, map_end = base + total;
    if (map_end > end) munmap(reinterpret_cast<void*>(end), map_end - end);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    map_ = reinterpret_cast<void*>(aligned);
    map_bytes_ = len;
    data_ = static_cast<uint8_t*>(map_);
    // size_ is the size asked for, while map_bytes_ holds the rounded length that munmap() needs.
    size_ = bytes;
}

ZeroedMemory::~ZeroedMemory() { release(); }

ZeroedMemory::ZeroedMemory(ZeroedMemory&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      map_(std::exchange(o.map_, nullptr)),
      map_bytes_(std::exchange(o.map_bytes_, 0)) {}

ZeroedMemory& ZeroedMemory::operator=(ZeroedMemory&& o) noexcept {
    // Without this test, a self-move would unmap the very memory it is about to take over.
    if (this != &o) {
        release();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        map_ = std::exchange(o.map_, nullptr);
        map_bytes_ = std::exchange(o.map_bytes_, 0);
    }
    return *this;
}

void ZeroedMemory::release() {
    if (map_) munmap(map_, map_bytes_);
    map_ = data_ = nullptr;
    map_bytes_ = size_ = 0;
}

MappedFile::~MappedFile() {
    if (size_) munmap(const_cast<uint8_t*>(data_), size_);
}

bool MappedFile::open(const std::string& path, size_t max_bytes, const char* too_large, std::string& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        err = "not a regular file";
        return false;
    }
    if (uint64_t(st.st_size) > max_bytes) {
        close(fd);
        err = too_large;
        return false;
    }
    // mmap() refuses a zero length, so an empty file succeeds here with an empty view.
    if (st.st_size == 0) {
        close(fd);
        return true;
    }
    void* m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close() can change it. The mapping itself outlives the descriptor.
    const int e = errno;
    close(fd);
    if (m == MAP_FAILED) {
        err = std::strerror(e);
        return false;
    }
    data_ = static_cast<const uint8_t*>(m);
    size_ = size_t(st.st_size);
    return true;
}

}  // namespace emu
