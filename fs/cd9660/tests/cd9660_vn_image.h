// Small ISO 9660 images built byte by byte for the node, vnode and lookup
// tests: records no image maker writes (versions of one name, associated
// files, extended attribute records, short records, extents past the
// volume) placed where a test wants them.
//
//   isoimg::image im(64);                    // 64 logical blocks of 2048
//   im.dir(20, {isoimg::dot(20), isoimg::dotdot(20), isoimg::file("README.;1", 30, 5)});
//   im.pvd(20, 2048);                        // root at 20, one block
//   im.data(30, "hello");
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace isoimg {

using bytes = std::vector<uint8_t>;

inline void put733(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
        b[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline void put723(uint8_t* b, uint16_t v) {
    b[0] = b[3] = static_cast<uint8_t>(v);
    b[1] = b[2] = static_cast<uint8_t>(v >> 8);
}

// 2020-06-15 12:00:00 UTC.
constexpr uint8_t kDate[7] = {120, 6, 15, 12, 0, 0, 0};
constexpr int64_t kDateSecs = 1592222400;

struct rec {
    bytes id;
    uint32_t extent = 0;
    uint32_t size = 0;
    uint8_t flags = 0;
    uint8_t ealen = 0;
    bytes su;        // system use area
    int length = 0;  // nonzero: the record length byte as given (a damaged record)
};

inline bytes record(const rec& r) {
    bytes b(33);
    b[1] = r.ealen;
    put733(&b[2], r.extent);
    put733(&b[10], r.size);
    memcpy(&b[18], kDate, 7);
    b[25] = r.flags;
    put723(&b[28], 1);
    b[32] = static_cast<uint8_t>(r.id.size());
    b.insert(b.end(), r.id.begin(), r.id.end());
    if (b.size() % 2 != 0) b.push_back(0);
    b.insert(b.end(), r.su.begin(), r.su.end());
    b[0] = static_cast<uint8_t>(r.length != 0 ? r.length : static_cast<int>(b.size()));
    return b;
}

inline rec named(const std::string& id, uint32_t extent, uint32_t size, uint8_t flags = 0) {
    rec r;
    r.id.assign(id.begin(), id.end());
    r.extent = extent;
    r.size = size;
    r.flags = flags;
    return r;
}
inline rec file(const std::string& id, uint32_t extent, uint32_t size) { return named(id, extent, size); }
inline rec subdir(const std::string& id, uint32_t extent, uint32_t size = 2048) {
    return named(id, extent, size, 0x02);
}
inline rec dot(uint32_t extent, uint32_t size = 2048) {
    rec r = named("", extent, size, 0x02);
    r.id = {0};
    return r;
}
inline rec dotdot(uint32_t extent, uint32_t size = 2048) {
    rec r = named("", extent, size, 0x02);
    r.id = {1};
    return r;
}

class image {
   public:
    explicit image(int blocks, int bsize = 2048) : bsize_(bsize), blocks_(blocks) {
        img.assign(static_cast<size_t>(blocks) * static_cast<size_t>(bsize), 0);
    }
    uint8_t* at(uint32_t block, int off = 0) { return &img[static_cast<size_t>(block) * bsize_ + off]; }

    // Primary descriptor (2048-byte sector 16) and terminator (17).
    void pvd(uint32_t root_extent, uint32_t root_size) {
        uint8_t* vd = &img[16 * 2048];
        vd[0] = 1;
        memcpy(vd + 1, "CD001", 5);
        vd[6] = 1;
        put733(vd + 80, static_cast<uint32_t>(blocks_));
        put723(vd + 128, static_cast<uint16_t>(bsize_));
        rec root = dot(root_extent, root_size);
        const bytes r = record(root);
        memcpy(vd + 156, r.data(), 34);
        uint8_t* term = &img[17 * 2048];
        term[0] = 255;
        memcpy(term + 1, "CD001", 5);
        term[6] = 1;
    }

    // Records packed from block on, none across a block end; returns the
    // directory's size (whole blocks).
    uint32_t dir(uint32_t block, const std::vector<rec>& recs) {
        std::vector<bytes> raw;
        for (const rec& r : recs) raw.push_back(record(r));
        return dir_raw(block, raw);
    }
    uint32_t dir_raw(uint32_t block, const std::vector<bytes>& raw) {
        uint32_t b = block;
        int off = 0;
        for (const bytes& r : raw) {
            if (off + static_cast<int>(r.size()) > bsize_) {
                b++;
                off = 0;
            }
            memcpy(at(b, off), r.data(), r.size());
            off += static_cast<int>(r.size());
        }
        return (b - block + 1) * static_cast<uint32_t>(bsize_);
    }
    void data(uint32_t block, const std::string& s) { memcpy(at(block), s.data(), s.size()); }

    bytes img;

   private:
    int bsize_;
    int blocks_;
};

}  // namespace isoimg
