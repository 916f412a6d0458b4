// Whole-buffer raw Deflate and gzip over zlib.  zlib writes into a table
// of up to ten output buffers, each twice the size of the one before; the
// result is gathered into one buffer for the caller.  Every allocation is
// made without waiting (the software driver may run where sleeping is not
// allowed), so each of them may fail, and every failure releases all that
// the call allocated.

#include "opencrypto/deflate.h"

#include "lib/libkern/libkern.h"
#include "sys/endian.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "zlib.h"

int window_deflate = -12;
int window_inflate = -15;

const uint8_t gzip_header[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

namespace {

constexpr int kMaxBuffers = 10;
constexpr uint32_t kMaxBufferSize = 1000000;
constexpr uint32_t kGzipHeaderLen = sizeof gzip_header;
constexpr uint32_t kGzipTrailerLen = 8;
constexpr uint32_t kGzipMinLen = kGzipHeaderLen + kGzipTrailerLen + 1;
constexpr int kMemLevel = 8;

void* zalloc(void*, uInt items, uInt size) {
    if (size != 0 && items > SIZE_MAX / size) return nullptr;
    return kern_malloc(static_cast<size_t>(items) * size, M_NONBLOCK);
}

void zfree(void*, void* p) { kern_free(p); }

struct out_buffer {
    uint8_t* p;
    uint32_t size;
};

// The output buffers of one call and the stream writing into them.
class output_chain {
public:
    explicit output_chain(z_stream& z) : z_(z) {}
    output_chain(const output_chain&) = delete;
    output_chain& operator=(const output_chain&) = delete;
    ~output_chain() { release(); }

    bool first(uint32_t size) { return add(size); }

    // Another buffer of twice the newest one's size.
    bool grow() {
        if (n_ == kMaxBuffers) return false;
        const uint32_t prev = buf_[n_ - 1].size;
        if (prev > kMaxBufferSize / 2) return false;
        return add(prev * 2);
    }

    int count() const { return n_; }

    // Hands the only buffer over; the chain no longer owns it.
    uint8_t* take_only() {
        n_ = 0;
        return buf_[0].p;
    }

    // Copies the first len bytes of the chain to dst, releasing each
    // buffer after its copy; crc, when given, runs over the bytes copied.
    void gather(uint8_t* dst, uint32_t len, uLong* crc) {
        uint32_t left = len;
        for (int i = 0; i < n_; i++) {
            const uint32_t k = buf_[i].size < left ? buf_[i].size : left;
            libkern::memcpy(dst, buf_[i].p, k);
            if (crc != nullptr) *crc = crc32(*crc, dst, k);
            dst += k;
            left -= k;
            kern_free(buf_[i].p);
            buf_[i].p = nullptr;
        }
        n_ = 0;
    }

private:
    bool add(uint32_t size) {
        auto* p = static_cast<uint8_t*>(kern_malloc(size, M_NONBLOCK));
        if (p == nullptr) return false;
        buf_[n_++] = {p, size};
        z_.next_out = p;
        z_.avail_out = size;
        return true;
    }

    void release() {
        for (int i = 0; i < n_; i++) kern_free(buf_[i].p);
        n_ = 0;
    }

    z_stream& z_;
    out_buffer buf_[kMaxBuffers] = {};
    int n_ = 0;
};

// One step of zlib's verdict on the stream.
enum class step { again, grow, done, fail };

step after_deflate(const z_stream& z, int rc) {
    if (rc == Z_STREAM_END) return step::done;
    if (rc != Z_OK) return step::fail;
    return z.avail_out == 0 ? step::grow : step::again;
}

// Inflation also ends where the input runs out with room left over: the
// data need not close with a final block.
step after_inflate(const z_stream& z, int rc) {
    if (rc == Z_STREAM_END) return step::done;
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_in == 0 && z.avail_out != 0) return step::done;
    if (rc != Z_OK) return step::fail;
    return z.avail_out == 0 ? step::grow : step::again;
}

// Runs the stream to its end over the chain; false on any failure.
bool run(z_stream& z, output_chain& chain, bool decompress) {
    for (;;) {
        const step s = decompress ? after_inflate(z, inflate(&z, Z_SYNC_FLUSH)) : after_deflate(z, deflate(&z, Z_FINISH));
        switch (s) {
        case step::again: break;
        case step::grow:
            if (!chain.grow()) return false;
            break;
        case step::done: return true;
        case step::fail: return false;
        }
    }
}

int init_stream(z_stream& z, bool decompress) {
    z.zalloc = zalloc;
    z.zfree = zfree;
    z.opaque = nullptr;
    if (decompress) return inflateInit2_(&z, window_inflate, ZLIB_VERSION, static_cast<int>(sizeof z));
    return deflateInit2_(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_deflate, kMemLevel, Z_DEFAULT_STRATEGY,
                         ZLIB_VERSION, static_cast<int>(sizeof z));
}

void end_stream(z_stream& z, bool decompress) {
    if (decompress)
        inflateEnd(&z);
    else
        deflateEnd(&z);
}

}  // namespace

uint32_t deflate_global(uint8_t* data, uint32_t size, int decomp, uint8_t** out, uint32_t size_hint) {
    const bool decompress = decomp != 0;
    z_stream z = {};
    output_chain chain(z);

    uint32_t first = size;
    if (decompress) {
        // Four times the input cannot be a buffer past 4 GiB.
        if (size > UINT32_MAX / 4) return 0;
        first = size * 4 > size_hint ? size * 4 : size_hint;
    }
    if (!chain.first(first)) return 0;
    z.next_in = data;
    z.avail_in = size;
    if (init_stream(z, decompress) != Z_OK) return 0;

    uint32_t result = 0;
    if (run(z, chain, decompress) && z.total_out != 0) {
        result = static_cast<uint32_t>(z.total_out);
        if (chain.count() == 1) {
            *out = chain.take_only();
        } else {
            auto* whole = static_cast<uint8_t*>(kern_malloc(result, M_NONBLOCK));
            if (whole == nullptr) {
                result = 0;
            } else {
                *out = whole;
                chain.gather(whole, result, nullptr);
            }
        }
    }
    end_stream(z, decompress);
    return result;
}

uint32_t gzip_global(uint8_t* data, uint32_t size, int decomp, uint8_t** out, uint32_t) {
    const bool decompress = decomp != 0;
    z_stream z = {};
    output_chain chain(z);
    uint32_t stored_crc = 0, stored_len = 0;
    uLong crc = 0;

    if (decompress) {
        if (size < kGzipMinLen || libkern::memcmp(data, gzip_header, kGzipHeaderLen) != 0) return 0;
        stored_crc = le32dec(data + size - 8);
        stored_len = le32dec(data + size - 4);
        // The trailer is the sender's word: no output it names may exceed
        // the largest buffer growth would make.
        if (stored_len > kMaxBufferSize) return 0;
        if (!chain.first(stored_len)) return 0;
        z.next_in = data + kGzipHeaderLen;
        z.avail_in = size - kGzipHeaderLen - kGzipTrailerLen;
    } else {
        crc = crc32(0, data, size);
        if (!chain.first(size)) return 0;
        z.next_in = data;
        z.avail_in = size;
    }
    if (init_stream(z, decompress) != Z_OK) {
        printf("deflateInit2() failed\n");
        *out = nullptr;
        return 0;
    }

    constexpr uint32_t kWrap = kGzipHeaderLen + kGzipTrailerLen;
    bool ok = run(z, chain, decompress) && z.total_out != 0 && z.total_out <= UINT32_MAX - kWrap;
    const uint32_t total = ok ? static_cast<uint32_t>(z.total_out) : 0;
    uint8_t* whole = nullptr;
    if (ok) {
        whole = static_cast<uint8_t*>(kern_malloc(decompress ? total : total + kWrap, M_NONBLOCK));
        ok = whole != nullptr;
    }
    end_stream(z, decompress);
    if (!ok) {
        *out = nullptr;
        return 0;
    }

    if (decompress) {
        uLong got_crc = crc32(0, nullptr, 0);
        chain.gather(whole, total, &got_crc);
        if (got_crc != stored_crc || total != stored_len) {
            kern_free(whole);
            *out = nullptr;
            return 0;
        }
        *out = whole;
        return total;
    }
    libkern::memcpy(whole, gzip_header, kGzipHeaderLen);
    chain.gather(whole + kGzipHeaderLen, total, nullptr);
    le32enc(whole + kGzipHeaderLen + total, static_cast<uint32_t>(crc));
    le32enc(whole + kGzipHeaderLen + total + 4, size);
    *out = whole;
    return total + kWrap;
}
