/*
 * Serves byte-range reads and writes of a disk image, either straight on the host file or through
 * an in-memory overlay of 512-byte granules. A copy-on-write store fills a granule from the file
 * on its first write, and reads then prefer the overlay to the file. Two lengths steer this: size_
 * is what the guest sees, file_size_ is how much of it the file can supply, and what lies between
 * reads as zeros. The file helpers do no range checks, so read and write check first.
 */
#include "board/block_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace emu {

std::unique_ptr<BlockStore> BlockStore::open(const DiskSpec& spec, std::string& err) {
    // A copy-on-write image is opened read-only too, so the host itself would refuse a stray write
    // to it.
    const int flags = (spec.mode == DiskSpec::Mode::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    const int fd = ::open(spec.path.c_str(), flags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // The message is built before close, which could overwrite errno.
        err = spec.path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        err = spec.path + ": not a regular file";
        return nullptr;
    }
    // From here the store owns the descriptor, so the error return below closes it through the
    // destructor.
    std::unique_ptr<BlockStore> s(new BlockStore(spec, fd, static_cast<uint64_t>(st.st_size)));
    if (!spec.write_log.empty() && !(s->write_log_ = std::fopen(spec.write_log.c_str(), "we"))) {
        err = spec.write_log + ": " + std::strerror(errno);
        return nullptr;
    }
    return s;
}

void BlockStore::count_write_command(uint64_t lba, uint32_t sectors) {
    ++write_commands_;
    if (write_log_) {
        // Flushed line by line: a crash harness reads it after any end of the run.
        std::fprintf(write_log_, "%" PRIu64 " %" PRIu64 " %" PRIu32 "\n", write_commands_, lba, sectors);
        std::fflush(write_log_);
    }
}

BlockStore::~BlockStore() {
    close(fd_);
    if (write_log_) std::fclose(write_log_);
}

namespace {

// pread/pwrite until the whole range is done: a short transfer or an
// interruption is not an error, end of file or a failure is.
template <typename Buf, typename Op>
bool file_transfer(int fd, uint64_t offset, Buf* buf, size_t n, Op op) {
    // A length of zero succeeds without touching the file; callers rely on this when the file has
    // nothing to supply for a granule.
    while (n) {
        const ssize_t r = op(fd, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        offset += static_cast<uint64_t>(r);
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool BlockStore::file_read(uint64_t offset, uint8_t* buf, size_t n) {
    return file_transfer(fd_, offset, buf, n, ::pread);
}

bool BlockStore::file_write(uint64_t offset, const uint8_t* buf, size_t n) {
    return file_transfer(fd_, offset, buf, n, ::pwrite);
}

BlockStore::Status BlockStore::read(uint64_t offset, void* buf, size_t n) {
    // Written as a subtraction because offset + n could wrap. With size 1000, offset 900 and n
    // 200, 200 exceeds the 100 left, so the request is refused.
    if (offset > size_ || n > size_ - offset) return Status::OutOfRange;
    auto* out = static_cast<uint8_t*>(buf);
    // With no overlay and the whole range in the file, one transfer does it. Testing n first keeps
    // the subtraction from wrapping.
    if (overlay_.empty() && n <= file_size_ && offset <= file_size_ - n)
        return file_read(offset, out, n) ? Status::Ok : Status::IoError;
    // Each pass stays within one granule. Offset 700 with n 1000 takes 324 bytes from granule 1,
    // 512 from granule 2 and 164 from granule 3.
    while (n) {
        const uint64_t chunk = offset / kChunk;
        const size_t at = static_cast<size_t>(offset % kChunk);
        const size_t len = std::min(n, kChunk - at);
        auto it = overlay_.find(chunk);
        if (it != overlay_.end()) {
            std::memcpy(out, it->second.data() + at, len);
        } else if (offset + len > file_size_) {
            // Grown past the file (resize): what the file lacks reads zeros.
            const size_t have = offset < file_size_ ? static_cast<size_t>(file_size_ - offset) : 0;
            if (!file_read(offset, out, have)) return Status::IoError;
            std::memset(out + have, 0, len - have);
        } else if (!file_read(offset, out, len)) {
            return Status::IoError;
        }
        out += len;
        offset += len;
        n -= len;
    }
    return Status::Ok;
}

BlockStore::Status BlockStore::write(uint64_t offset, const void* buf, size_t n) {
    if (!writable()) return Status::ReadOnly;
    if (offset > size_ || n > size_ - offset) return Status::OutOfRange;
    // Refused calls are not counted. With drop_writes_after at 3, calls 1 to 3 are stored, and the
    // fourth and later ones report Ok but change nothing.
    ++writes_;
    if (spec_.drop_writes_after && writes_ > *spec_.drop_writes_after) {
        ++dropped_;
        return Status::Ok;
    }
    const auto* in = static_cast<const uint8_t*>(buf);
    if (spec_.mode == DiskSpec::Mode::ReadWrite) return file_write(offset, in, n) ? Status::Ok : Status::IoError;
    while (n) {
        const uint64_t chunk = offset / kChunk;
        const size_t at = static_cast<size_t>(offset % kChunk);
        const size_t len = std::min(n, kChunk - at);
        auto it = overlay_.find(chunk);
        if (it == overlay_.end()) {
            // First write to the granule: start from the image's bytes (the
            // last granule may be short).
            std::vector<uint8_t> data(kChunk, 0);
            const uint64_t start = chunk * kChunk;
            const size_t have = start >= file_size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(kChunk, file_size_ - start));
            // Reading before the emplace keeps a half-filled granule out of the overlay on
            // failure. Granules this call has already changed stay changed.
            if (!file_read(start, data.data(), have)) return Status::IoError;
            it = overlay_.emplace(chunk, std::move(data)).first;
        }
        std::memcpy(it->second.data() + at, in, len);
        in += len;
        offset += len;
        n -= len;
    }
    return Status::Ok;
}

}  // namespace emu

namespace emu {

BlockStore::Status BlockStore::resize(uint64_t n) {
    if (!writable()) return Status::ReadOnly;
    if (spec_.mode == DiskSpec::Mode::ReadWrite) {
        // The sizes follow only once the host has changed the file, so a failure leaves the store
        // as it was.
        if (::ftruncate(fd_, static_cast<off_t>(n)) != 0) return Status::IoError;
        size_ = file_size_ = n;
        return Status::Ok;
    }
    // Copy-on-write: the file stays; granules past the new end are dropped,
    // and a shrunken file's tail reads as zeros once it grows again.
    for (auto it = overlay_.begin(); it != overlay_.end();)
        it = it->first * kChunk >= n ? overlay_.erase(it) : std::next(it);
    if (n < file_size_) {
        const uint64_t last = n / kChunk;
        // The new end falls inside a granule not yet in the overlay. For n = 1000 its first 488
        // bytes come from the file and the other 24 stay zero.
        if (n % kChunk && !overlay_.count(last)) {
            std::vector<uint8_t> data(kChunk, 0);
            const uint64_t start = last * kChunk;
            if (!file_read(start, data.data(), static_cast<size_t>(n - start))) return Status::IoError;
            overlay_.emplace(last, std::move(data));
        } else if (n % kChunk) {
            auto& d = overlay_[last];
            std::fill(d.begin() + static_cast<std::ptrdiff_t>(n % kChunk), d.end(), 0);
        }
        // In this mode file_size_ only ever goes down, which hides the cut-off bytes of the
        // untouched file for good.
        file_size_ = n;
    }
    // Growing needs no more than this: read supplies zeros for the added range until it is
    // written.
    size_ = n;
    return Status::Ok;
}

}  // namespace emu
