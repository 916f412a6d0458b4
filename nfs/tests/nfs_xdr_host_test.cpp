// XDR over mbuf chains on the host: dissecting from chains cut at every
// size and alignment against a flat copy of the message, running off the
// end, strings at and past the name limit, file data to and from a uio,
// trimming and padding a chain, handles, and the server's attribute and
// weak-cache-consistency records.

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "nfs/nfs.h"
#include "nfs/nfsm_subs.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "nfs/xdr_subs.h"
#include "sys/mbuf.h"
#include "sys/uio.h"
#include "sys/vattr.h"

namespace {

using nfs_test::Bytes;
using nfs_test::chain_bytes;
using nfs_test::chain_of;
using nfs_test::flat;
using nfs_test::Words;
using nfs_test::words_of;

class NfsXdr : public nfs_test::MsgTest {};

// The same size and seed give the same bytes, so a failing trial can be repeated.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

// What the cursor has not yet passed, as bytes.
Bytes rest_of(const struct nfsm_parse& pc) {
    // Takes what is left of the current mbuf from the cursor on, then every mbuf after it.
    Bytes b(pc.dpos, mtod(pc.md, char*) + pc.md->m_len);
    Bytes tail = flat(pc.md->m_next);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Dissects of sizes 4..84 from chains cut into pieces of 1..11 bytes
// (plain and cluster mbufs alternating) hand out the message's bytes, in
// order, aligned, and leave the rest of the message as it was.
TEST_F(NfsXdr, DissectMatchesFlatCopy) {
    std::mt19937 rng(89);
    for (int trial = 0; trial < 300; trial++) {
        SCOPED_TRACE(trial);
        Bytes msg = pattern(600, static_cast<unsigned>(trial));
        int piece = 1 + static_cast<int>(rng() % 11);
        struct mbuf* m = chain_bytes(msg, trial % 7 == 0 ? 0 : piece);
        struct nfsm_parse pc = {m, mtod(m, char*)};
        size_t off = 0;
        while (true) {
            int n = 4 * (1 + static_cast<int>(rng() % 21));
            uint8_t* p = nullptr;
            int error = nfsm_dissect(&pc, n, &p);
            // The first request past the end finishes the trial. With 560 of the 600 bytes read, a
            // request for 44 would reach 604 and must give EBADRPC.
            if (off + static_cast<size_t>(n) > msg.size()) {
                EXPECT_EQ(error, EBADRPC);
                break;
            }
            ASSERT_EQ(error, 0) << "at " << off << " size " << n;
            // Callers read the result through uint32_t pointers, so it has to be aligned even when
            // the bytes lay at an odd place in the chain.
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) & 3, 0u);
            ASSERT_EQ(memcmp(p, &msg[off], static_cast<size_t>(n)), 0) << "at " << off;
            off += static_cast<size_t>(n);
            // Checked after every step because gathering split bytes may rearrange the chain, and
            // an error there would otherwise only show up in a later dissect.
            ASSERT_EQ(rest_of(pc), Bytes(msg.begin() + static_cast<long>(off), msg.end()));
        }
        m_freem(m);
    }
}

TEST_F(NfsXdr, WordAcrossMbufs) {
    // 1 | 2 3 4 5 | 6 ...: the second word straddles the first two mbufs.
    Bytes msg = nfs_test::bytes_of_words({0x11223344, 0x55667788, 0x99aabbcc});
    // Cuts 1 to 3 split the first word and 5 to 7 the second; 4 is left out because it falls
    // between words. With a cut of 5 the first mbuf ends in 0x55 and the second begins with 0x66.
    for (int cut : {1, 2, 3, 5, 6, 7}) {
        SCOPED_TRACE(cut);
        struct mbuf* m = chain_bytes(Bytes(msg.begin(), msg.begin() + cut), 0);
        m->m_next = chain_bytes(Bytes(msg.begin() + cut, msg.end()), 0);
        struct nfsm_parse pc = {m, mtod(m, char*)};
        uint32_t* tl;
        for (uint32_t want : {0x11223344u, 0x55667788u, 0x99aabbccu}) {
            ASSERT_EQ(nfsm_dissect(&pc, 4, &tl), 0);
            EXPECT_EQ(fxdr_unsigned(*tl), want);
        }
        EXPECT_EQ(nfsm_dissect(&pc, 4, &tl), EBADRPC);
        m_freem(m);
    }
}

TEST_F(NfsXdr, AdvanceAndEnd) {
    Bytes msg = pattern(40, 3);
    struct mbuf* m = chain_bytes(msg, 6);
    struct nfsm_parse pc = {m, mtod(m, char*)};
    // With pieces of 6 bytes, 17 passes two whole mbufs and stops 5 bytes into the third. The next
    // 23 land exactly on byte 40, which is allowed; one more byte is not.
    ASSERT_EQ(nfsm_adv(&pc, 17), 0);
    EXPECT_EQ(rest_of(pc), Bytes(msg.begin() + 17, msg.end()));
    ASSERT_EQ(nfsm_adv(&pc, 23), 0);
    EXPECT_TRUE(rest_of(pc).empty());
    EXPECT_EQ(nfsm_adv(&pc, 1), EBADRPC);
    uint32_t* tl;
    EXPECT_EQ(nfsm_dissect(&pc, 4, &tl), EBADRPC);
    m_freem(m);
}

// A name of 255 bytes goes (in the build mbuf or spilling over), 256 is
// refused with nothing appended.
TEST_F(NfsXdr, NamesAtTheLimit) {
    for (int used : {0, 100, 200, 220}) {
        for (uint32_t len : {0u, 1u, 4u, 255u, 256u}) {
            SCOPED_TRACE(::testing::Message() << "used " << used << " len " << len);
            std::string name(len, 'x');
            for (uint32_t i = 0; i < len; i++) name[i] = static_cast<char>('a' + i % 26);
            struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
            // The mbuf already holds this many bytes, so that the name starts at different
            // distances from its end. The values are multiples of 4, which the length check on
            // each mbuf below relies on.
            m->m_len = used;
            memset(mtod(m, char*), 0x5a, static_cast<size_t>(used));
            struct nfsm_build bc = {m, mtod(m, char*) + used};
            int error = nfsm_strtom(&bc, name.data(), len, NFS_MAXNAMLEN);
            Bytes got = flat(m);
            if (len > NFS_MAXNAMLEN) {
                EXPECT_EQ(error, ENAMETOOLONG);
                // A refused name must not leave its length word behind either, or the request
                // would go on from a half-written string.
                EXPECT_EQ(got.size(), static_cast<size_t>(used));
            } else {
                EXPECT_EQ(error, 0);
                Bytes want(static_cast<size_t>(used), 0x5a);
                Bytes w = nfs_test::bytes_of_words({len});
                want.insert(want.end(), w.begin(), w.end());
                want.insert(want.end(), name.begin(), name.end());
                // XDR pads a string with zeros to a multiple of 4, and the length word does not
                // count them: 255 gets one zero, 1 gets three, 0 and 4 get none.
                want.resize(want.size() + nfsm_rndup(len) - len, 0);
                EXPECT_EQ(got, want);
                // The build cursor has to end up behind the padding in the last mbuf, where the
                // next item will be appended.
                EXPECT_EQ(bc.bpos, mtod(bc.mb, char*) + bc.mb->m_len);
                for (struct mbuf* p = m; p != nullptr; p = p->m_next) EXPECT_EQ(p->m_len % 4, 0);
            }
            m_freem(m);
        }
    }
}

// n bytes into a two-segment uio, the padding skipped; a uio too small is
// EFBIG and a chain too short EBADRPC.
TEST_F(NfsXdr, MbufToUio) {
    struct row {
        // n is the number of bytes asked for, seg0 and seg1 are the sizes of the two uio segments,
        // and avail is the number of message bytes with padding. In the first row 10 bytes go 4
        // and 6 into the segments, and 2 bytes of padding make up the 12.
        int n, seg0, seg1, avail, error;
    } rows[] = {
        {10, 4, 20, 12, 0}, {100, 60, 60, 100, 0}, {301, 1, 400, 304, 0},
        {50, 20, 20, 52, EFBIG}, {60, 40, 40, 56, EBADRPC},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.n);
        Bytes msg = pattern(static_cast<size_t>(r.avail), 9);
        Bytes after = nfs_test::bytes_of_words({0xfeedf00d});
        Bytes all = msg;
        all.insert(all.end(), after.begin(), after.end());
        // The short row leaves out the trailing word. With it the chain would hold 56 + 4 = 60
        // bytes, just enough for the request, and no error would come.
        struct mbuf* m = chain_bytes(r.error == EBADRPC ? msg : all, 7);
        struct nfsm_parse pc = {m, mtod(m, char*)};
        std::vector<uint8_t> b0(static_cast<size_t>(r.seg0)), b1(static_cast<size_t>(r.seg1));
        struct iovec iov[2] = {{b0.data(), b0.size()}, {b1.data(), b1.size()}};
        struct uio uio = {};
        uio.uio_iov = iov;
        uio.uio_iovcnt = 2;
        uio.uio_resid = b0.size() + b1.size();
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int error = nfsm_mbuftouio(&pc.md, &uio, r.n, &pc.dpos);
        EXPECT_EQ(error, r.error);
        // After an error only the code is checked; how much was copied and where the cursor stands
        // are left open.
        if (error == 0) {
            Bytes got(b0);
            got.insert(got.end(), b1.begin(), b1.end());
            // The segments may be larger than the transfer, so the unfilled end is cut off: 24
            // bytes down to 10 in the first row.
            got.resize(static_cast<size_t>(r.n));
            EXPECT_EQ(got, Bytes(msg.begin(), msg.begin() + r.n));
            EXPECT_EQ(uio.uio_offset, r.n);
            uint32_t* tl;
            ASSERT_EQ(nfsm_dissect(&pc, 4, &tl), 0);
            // Finding the marker shows that the cursor stepped over the padding, for example three
            // bytes after 301.
            EXPECT_EQ(fxdr_unsigned(*tl), 0xfeedf00du);
        }
        m_freem(m);
    }
}

TEST_F(NfsXdr, UioToMbuf) {
    // 3 needs one byte of padding and 225 needs three; the other sizes are multiples of 4 and need
    // none.
    for (int n : {3, 224, 225, 1000, 5000}) {
        SCOPED_TRACE(n);
        Bytes data = pattern(static_cast<size_t>(n), 5);
        struct iovec iov = {data.data(), data.size()};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_resid = data.size();
        uio.uio_rw = UIO_WRITE;
        uio_setup_sysspace(&uio);
        struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
        // Eight bytes are already in the chain, so the call has to append after them and not
        // overwrite them.
        m->m_len = 8;
        memset(mtod(m, char*), 0, 8);
        struct mbuf* mb = m;
        // Starts as null, so the end position checked below can only come from the call.
        char* bpos = nullptr;
        EXPECT_EQ(nfsm_uiotombuf(&uio, &mb, n, &bpos), 0);
        Bytes want(8, 0);
        want.insert(want.end(), data.begin(), data.end());
        want.resize(8 + nfsm_rndup(static_cast<uint32_t>(n)), 0);
        EXPECT_EQ(flat(m), want);
        EXPECT_EQ(bpos, mtod(mb, char*) + mb->m_len);
        EXPECT_EQ(mb->m_next, nullptr);
        EXPECT_EQ(uio.uio_resid, 0u);
        // The iovec itself is used up as well as the uio's count, so the caller cannot reuse it
        // for a second pass.
        EXPECT_EQ(iov.iov_len, 0u);
        m_freem(m);
    }
}

TEST_F(NfsXdr, ZeroPad) {
    struct row {
        // remove bytes are cut from the end of the 64, then pad zero bytes are added. For 25 and
        // 2, 39 data bytes stay and the chain ends up 41 long.
        int remove, pad;
    } rows[] = {{0, 0}, {3, 3}, {10, 0}, {25, 2}, {60, 4}, {64, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.remove);
        Bytes msg = pattern(64, 1);
        struct mbuf* m = chain_bytes(msg, 16);  // four mbufs of 16
        nfs_zeropad(m, r.remove, r.pad);
        Bytes want(msg.begin(), msg.end() - r.remove);
        want.resize(want.size() + static_cast<size_t>(r.pad), 0);
        EXPECT_EQ(flat(m), want);
        int mbufs = 0;
        for (struct mbuf* p = m; p != nullptr; p = p->m_next) mbufs++;
        // Emptied tail mbufs are freed: none after the one the data ends in.
        int keep = (64 - r.remove + 15) / 16;
        // Removing all 64 bytes gives 0 here, but the head mbuf stays, because the caller still
        // holds it and frees it.
        if (keep == 0) keep = 1;
        // The bound is one above keep, so a separate mbuf for the padding is accepted too.
        EXPECT_LE(mbufs, keep + 1);
        m_freem(m);
    }
}

TEST_F(NfsXdr, FileHandles) {
    // A version 3 handle comes after its own length, which must be 1 to 64. A version 2 handle is
    // a fixed 32 bytes with no length word.
    struct row {
        int v3;
        uint32_t len;
        int error;
    } rows[] = {{1, 0, EBADRPC}, {1, 65, EBADRPC}, {1, 64, 0}, {1, 28, 0}, {1, 1, 0}, {0, 32, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.len);
        Words w;
        if (r.v3) w.push_back(r.len);
        // Rounds up to whole words, which also supplies the padding: a handle of 1 byte takes one
        // word, one of 65 takes 17.
        for (uint32_t i = 0; i < (r.len + 3) / 4; i++) w.push_back(0x01010101 * (i + 1));
        w.push_back(0xabcdabcd);
        struct mbuf* m = nfs_test::chain_ragged(w, 3);
        struct nfsm_parse pc = {m, mtod(m, char*)};
        uint8_t* fh;
        int size;
        EXPECT_EQ(nfsm_getfh(&pc, r.v3, &fh, &size), r.error);
        if (r.error == 0) {
            EXPECT_EQ(size, static_cast<int>(r.len));
            uint32_t* tl;
            ASSERT_EQ(nfsm_dissect(&pc, 4, &tl), 0);
            // The marker is found only if the cursor passed the handle together with its padding,
            // three bytes for a length of 1.
            EXPECT_EQ(fxdr_unsigned(*tl), 0xabcdabcdu);
        }
        m_freem(m);
    }
}

// Several values are picked to show how they are narrowed or converted: a size and an fsid wider
// than 32 bits, and a nanosecond field of -1.
struct vattr sample_attrs(enum vtype t) {
    struct vattr va = {};
    va.va_type = t;
    va.va_mode = 0644;
    va.va_nlink = 2;
    va.va_uid = 1000;
    va.va_gid = 100;
    va.va_size = 0x123456789ull;
    va.va_bytes = 8192;
    va.va_blocksize = 4096;
    va.va_rdev = 0x00345607;  // major 0x456, minor 0x3 << 8 | 0x07
    va.va_fsid = 0x1111222233334444ull;
    va.va_fileid = 0x55556666ull;
    va.va_atime = {100, 999999999};
    va.va_mtime = {200, -1};
    va.va_ctime = {300, 1000};
    return va;
}

TEST_F(NfsXdr, Version2Attributes) {
    // No flag is set, which selects the version 2 layout; the version 3 test sets ND_NFSV3.
    struct nfsrv_request nd = {};
    struct row {
        enum vtype t;
        // The mode carries the file type in its upper bits, as version 2 has it. A FIFO goes out
        // as a character device whose rdev is all ones.
        uint32_t type, mode, rdev;
    } rows[] = {
        {VFIFO, NFCHR, 0020644, 0xffffffffu},
        {VREG, NFREG, 0100644, 0x00345607},
        {VDIR, NFDIR, 0040644, 0x00345607},
        {VSOCK, NFNON, 0140644, 0x00345607},
    };
    for (const row& r : rows) {
        struct vattr va = sample_attrs(r.t);
        uint32_t fa[17];
        nfsm_srvfattr(&nd, &va, fa);
        Words w;
        for (uint32_t x : fa) w.push_back(ntohl(x));
        // The size keeps its low 32 bits, 8192 bytes become 16 blocks of 512, and only the low
        // half of the fsid is sent. Nanoseconds become microseconds, 999999999 giving 999999 and
        // 1000 giving 1, while -1 passes through as all ones.
        Words want = {r.type, r.mode, 2, 1000, 100, 0x23456789, 4096, r.rdev, 16, 0x33334444, 0x55556666,
                      100, 999999, 200, 0xffffffffu, 300, 1};
        EXPECT_EQ(w, want) << r.t;
    }
}

TEST_F(NfsXdr, Version3AttributesPostOpAndWcc) {
    struct nfsrv_request nd = {};
    nd.nd_flag = ND_NFSV3;
    struct vattr va = sample_attrs(VFIFO);
    struct vattr before = sample_attrs(VREG);
    before.va_size = 7;
    struct mbuf* m = m_get(MBUF_WAIT, MT_DATA);
    m->m_len = 0;
    struct mbuf* mb = m;
    char* bpos = mtod(m, char*);
    // The 0 and 1 arguments are error codes for the attributes from before and after the
    // operation. The first call therefore sends both records, the second sends two zero flags, and
    // the last call sends one record.
    nfsm_srvwcc(&nd, 0, &before, 0, &va, &mb, &bpos);
    nfsm_srvwcc(&nd, 1, &before, 1, &va, &mb, &bpos);
    nfsm_srvpostopattr(&nd, 0, &va, &mb, &bpos);
    // These are 21 words. Size, space used, fsid and fileid take two words each, the upper fsid
    // word being 0, and nanoseconds are sent unconverted.
    Words attrs = {NFFIFO, 0644, 2, 1000, 100, 1, 0x23456789, 0, 8192, 0x456, 0x307, 0, 0x33334444, 0,
                   0x55556666, 100, 999999999, 200, 0xffffffffu, 300, 1000};
    // The earlier state is a flag, the size in two words, and the modification and change times.
    // The closing 1 announces the full attributes that follow.
    Words want = {1, 0, 7, 200, 0xffffffffu, 300, 1000, 1};
    want.insert(want.end(), attrs.begin(), attrs.end());
    want.insert(want.end(), {0, 0, 1});
    want.insert(want.end(), attrs.begin(), attrs.end());
    EXPECT_EQ(words_of(m), want);
    // 28 bytes of earlier state and 88 of flag and attributes, then 8 for the two zero flags, then
    // 88 again.
    EXPECT_EQ(flat(m).size(), (28 + 88) + 8 + 88u);
    EXPECT_EQ(bpos, mtod(mb, char*) + mb->m_len);
    m_freem(m);
}

}  // namespace
