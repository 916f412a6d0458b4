// Kernel-memory sizing and cross-space copies on the host.  uvm_io runs
// over an extraction double: a window of "user" pages at a chosen address,
// whose extraction into the kernel map hands out the host pages themselves
// and can be made to fail above a chunk size, as under address-space
// pressure.

#include <gtest/gtest.h>
#include <string.h>

#include <stdexcept>
#include <vector>

#include "sys/errno.h"
#include "sys/uio.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"

int physmem;

namespace {

struct extract_call {
    vaddr_t start;
    vsize_t len;
    int flags;
};
struct unmap_call {
    vaddr_t start, end;
};

struct user_window {
    vaddr_t base = 0x10000000;
    std::vector<uint8_t> bytes;
    vsize_t fail_above = SIZE_MAX;  // ENOMEM for longer extractions
    int fail_with = 0;              // other error on every extraction
    std::vector<extract_call> extracts;
    std::vector<unmap_call> unmaps;
    std::vector<int> detach_flags;
    int locked = 0;
    int uiomove_error = 0;
    int uiomove_fail_at = -1;  // which uiomove call fails
    int uiomove_calls = 0;
} w;

struct vm_map kernel_map_double;
struct vm_map user_map_double;

}  // namespace

extern "C" {
struct vm_map* kernel_map = &kernel_map_double;

int uvm_map_extract(struct vm_map* src, vaddr_t start, vsize_t len, struct vm_map* dst, vaddr_t* dstaddrp,
                    int flags) {
    EXPECT_EQ(src, &user_map_double);
    EXPECT_EQ(dst, kernel_map);
    EXPECT_EQ(start % 4096, 0u);
    EXPECT_EQ(len % 4096, 0u);
    EXPECT_EQ(w.locked, 0) << "the kernel map is locked during an extraction";
    w.extracts.push_back({start, len, flags});
    if (w.fail_with != 0) return w.fail_with;
    if (len > w.fail_above) return ENOMEM;
    if (start < w.base || start + len > w.base + w.bytes.size()) return EINVAL;  // a hole
    *dstaddrp = reinterpret_cast<vaddr_t>(w.bytes.data() + (start - w.base));
    return 0;
}

void vm_map_lock(struct vm_map* map) {
    EXPECT_EQ(map, kernel_map);
    w.locked++;
}
void vm_map_unlock(struct vm_map* map) {
    EXPECT_EQ(map, kernel_map);
    w.locked--;
}

void uvm_unmap_remove(struct vm_map* map, vaddr_t start, vaddr_t end, struct vm_map_entry** deadp, int flags) {
    EXPECT_EQ(map, kernel_map);
    EXPECT_EQ(w.locked, 1) << "removal without the kernel map's write lock";
    w.unmaps.push_back({start, end});
    *deadp = nullptr;
}

void uvm_unmap_detach(struct vm_map_entry*, int flags) {
    EXPECT_EQ(w.locked, 0) << "entries released under the map lock";
    w.detach_flags.push_back(flags);
}
}

// One-segment uiomove: enough for these tests.
int uiomove(void* buf, size_t n, struct uio* uio) {
    EXPECT_EQ(w.locked, 0) << "copy under the map lock";
    if (w.uiomove_calls++ == w.uiomove_fail_at) return w.uiomove_error;
    if (n > uio->uio_resid) n = uio->uio_resid;
    auto* seg = static_cast<uint8_t*>(uio->uio_iov->iov_base);
    if (uio->uio_rw == UIO_READ)
        memcpy(seg, buf, n);
    else
        memcpy(buf, seg, n);
    uio->uio_iov->iov_base = seg + n;
    uio->uio_iov->iov_len -= n;
    uio->uio_resid -= n;
    uio->uio_offset += static_cast<int64_t>(n);
    return 0;
}

namespace {

struct io_fixture : ::testing::Test {
    std::vector<uint8_t> kbuf;
    struct iovec iov {};
    struct uio uio {};

    void SetUp() override {
        w = user_window{};
        w.bytes.resize(256 * 1024);
        for (size_t i = 0; i < w.bytes.size(); i++) w.bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    // A read of len bytes at user address at into a fresh kernel buffer.
    int read(uint64_t at, size_t len) {
        kbuf.assign(len, 0);
        iov = {kbuf.data(), len};
        uio = {&iov, 1, static_cast<int64_t>(at), len, UIO_READ, nullptr};
        return uvm_io(&user_map_double, &uio);
    }
    // Every chunk extracted was removed again, and its entries released
    // with all their amap references.
    void expect_balanced() {
        size_t ok = 0;
        for (const auto& e : w.extracts) {
            if (w.fail_with != 0 || e.len > w.fail_above) continue;
            ASSERT_LT(ok, w.unmaps.size());
            EXPECT_EQ(w.unmaps[ok].end - w.unmaps[ok].start, e.len);
            ok++;
        }
        EXPECT_EQ(w.unmaps.size(), ok);
        EXPECT_EQ(w.detach_flags.size(), ok);
        for (int f : w.detach_flags) EXPECT_EQ(f, AMAP_REFALL);
        EXPECT_EQ(w.locked, 0);
    }
    void expect_copied(uint64_t at, size_t len) {
        ASSERT_LE(at - w.base + len, w.bytes.size());
        EXPECT_EQ(memcmp(kbuf.data(), w.bytes.data() + (at - w.base), len), 0);
    }
};

TEST_F(io_fixture, copies_100k_from_an_offset_in_64k_chunks) {
    const uint64_t at = w.base + 100;
    ASSERT_EQ(read(at, 100 * 1024), 0);
    expect_copied(at, 100 * 1024);
    EXPECT_EQ(uio.uio_resid, 0u);
    ASSERT_EQ(w.extracts.size(), 2u);
    EXPECT_EQ(w.extracts[0].start, w.base);
    EXPECT_EQ(w.extracts[0].len, 65536u);
    EXPECT_EQ(w.extracts[1].start, w.base + 65536);
    EXPECT_EQ(w.extracts[1].len, 65536u);
    for (const auto& e : w.extracts)
        EXPECT_EQ(e.flags, UVM_EXTRACT_QREF | UVM_EXTRACT_CONTIG | UVM_EXTRACT_FIXPROT);
    expect_balanced();
}

TEST_F(io_fixture, halves_the_chunk_on_address_space_pressure) {
    struct {
        vsize_t fail_above;
        std::vector<vsize_t> first_lens;  // extraction lengths up to the first success
    } cases[] = {
        {32768, {65536, 32768}},
        {16384, {65536, 32768, 16384}},
        {4096, {65536, 32768, 16384, 8192, 4096}},
    };
    for (const auto& c : cases) {
        SetUp();
        w.fail_above = c.fail_above;
        const uint64_t at = w.base + 100;
        ASSERT_EQ(read(at, 100 * 1024), 0) << c.fail_above;
        expect_copied(at, 100 * 1024);
        ASSERT_GE(w.extracts.size(), c.first_lens.size());
        for (size_t i = 0; i < c.first_lens.size(); i++) EXPECT_EQ(w.extracts[i].len, c.first_lens[i]) << c.fail_above;
        // After the first success the chunk stays small and the addresses
        // advance by it.
        vaddr_t next = w.base;
        for (const auto& e : w.extracts) {
            if (e.len > w.fail_above) continue;
            EXPECT_EQ(e.start, next);
            EXPECT_EQ(e.len, c.fail_above);
            next += e.len;
        }
        EXPECT_GE(next, at + 100 * 1024);
        expect_balanced();
    }
}

TEST_F(io_fixture, gives_enomem_at_one_page_and_other_errors_at_once) {
    w.fail_above = 0;
    EXPECT_EQ(read(w.base + 100, 100 * 1024), ENOMEM);
    ASSERT_EQ(w.extracts.size(), 5u);
    EXPECT_EQ(w.extracts.back().len, 4096u);
    EXPECT_EQ(uio.uio_resid, 100u * 1024);

    SetUp();
    w.fail_with = EFAULT;
    EXPECT_EQ(read(w.base, 8192), EFAULT);
    EXPECT_EQ(w.extracts.size(), 1u);
    expect_balanced();
}

TEST_F(io_fixture, stops_at_the_top_of_user_space) {
    w.base = 0xEFFFF000 - 2 * 4096;
    w.bytes.resize(2 * 4096);
    EXPECT_EQ(read(0xEFFFF000, 100), 0);  // at the top: nothing moved
    EXPECT_EQ(read(0xF0000000, 100), 0);
    EXPECT_TRUE(w.extracts.empty());
    EXPECT_EQ(uio.uio_resid, 100u);

    // A range across the top is cut there.
    ASSERT_EQ(read(0xEFFFF000 - 4096 + 16, 3 * 4096), 0);
    EXPECT_EQ(uio.uio_resid, 3 * 4096u - (4096 - 16));
    expect_copied(0xEFFFF000 - 4096 + 16, 4096 - 16);
    ASSERT_EQ(w.extracts.size(), 1u);
    EXPECT_EQ(w.extracts[0].len, 4096u);
    expect_balanced();
}

TEST_F(io_fixture, a_wrapping_range_is_eio) {
    EXPECT_EQ(read(0xFFFFF000, 0x2000), EIO);
    EXPECT_EQ(read(uint64_t{1} << 32, 16), EIO);  // beyond the 32-bit address space
    EXPECT_EQ(read(~uint64_t{0} - 100, 16), EIO);  // a negative offset
    EXPECT_TRUE(w.extracts.empty());
    EXPECT_EQ(read(w.base, 0), 0);
    EXPECT_TRUE(w.extracts.empty());
}

TEST_F(io_fixture, a_copy_error_ends_the_loop_after_unmapping) {
    w.uiomove_fail_at = 1;
    w.uiomove_error = EFAULT;
    EXPECT_EQ(read(w.base, 200 * 1024), EFAULT);
    EXPECT_EQ(w.extracts.size(), 2u);
    expect_balanced();
    EXPECT_EQ(uio.uio_resid, 200u * 1024 - 65536);  // the first chunk stays moved
}

TEST_F(io_fixture, writes_go_to_the_other_space) {
    std::vector<uint8_t> src(5000);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i ^ 0x5a);
    iov = {src.data(), src.size()};
    uio = {&iov, 1, static_cast<int64_t>(w.base + 4000), src.size(), UIO_WRITE, nullptr};
    ASSERT_EQ(uvm_io(&user_map_double, &uio), 0);
    EXPECT_EQ(memcmp(w.bytes.data() + 4000, src.data(), src.size()), 0);
    ASSERT_EQ(w.extracts.size(), 1u);
    EXPECT_EQ(w.extracts[0].len, 3 * 4096u);  // pages 0-2: 4000 + 5000 bytes
}

// The kmem region's size from physical memory, and the kva arena's
// quantum-cache limit from that.
TEST(kmem_sizing, nkmempages_follows_physical_memory) {
    struct {
        int mbytes;
        int want_pages;
        vsize_t want_qcache_pages;
    } cases[] = {
        {96, 16384, 16}, {48, 8192, 4}, {3, 2048, 4}, {256, 32768, 16}, {0, 2048, 4},
    };
    for (const auto& c : cases) {
        physmem = c.mbytes * 256;
        nkmempages = 0;
        kmeminit_nkmempages();
        EXPECT_EQ(nkmempages, c.want_pages) << c.mbytes << " MB";
        EXPECT_EQ(uvm_km_va_qcache_max(static_cast<vsize_t>(nkmempages) * 4096), c.want_qcache_pages * 4096)
            << c.mbytes << " MB";
    }
    // A size the board chose stays.
    physmem = 96 * 256;
    nkmempages = 5000;
    kmeminit_nkmempages();
    EXPECT_EQ(nkmempages, 5000);
}

}  // namespace
