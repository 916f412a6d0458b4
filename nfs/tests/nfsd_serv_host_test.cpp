// The server's procedure frame and attribute procedures on the host: calls
// built with the client's call header, admitted by nfs_getreq, answered by
// the handler of nfsrv3_procs over a tmpfs root, and the replies read back
// word by word.

#include "vfs/tests/syscalls_test_env.h"

#include <string>
#include <vector>

#include "fs/tmpfs/tests/tmpfs_test_nodes.h"
#include "nfs/nfs.h"
#include "nfs/nfs_export.h"
#include "nfs/nfs_serv.h"
#include "nfs/nfsm_subs.h"
#include "nfs/nfsmount.h"
#include "nfs/nfsrv_socket.h"
#include "nfs/rpcv2.h"
#include "nfs/tests/nfs_msg_test_util.h"
#include "nfs/tests/nfsd_serv_test_env.h"
#include "nfs/xdr_subs.h"
#include "sys/socketvar.h"

namespace {

using nfs_test::Bytes;
using nfs_test::Words;
using nfsd_test::reply;
using nfsd_test::NfsdServ;
using nfsd_test::with;

// Words of a version 3 attribute record.
constexpr int kType = 0, kMode = 1, kUid = 3, kSizeLo = 6, kFileidLo = 14;

// ---- The frame: handle arguments.

struct fh_row {
    // Sent as the handle's count word, whatever the handle's real length is, so the count and the
    // words behind it can disagree.
    uint32_t len;
    uint32_t accept;  // RPC accept status
    int status;       // NFS status, when accepted; -1: none sent
};

// The range is tested from both ends: 27 and 65 sit just outside the accepted lengths 28 and 64.
// Length 0 is a case of its own: the RPC layer accepts the call and the NFS status reports a stale
// handle.
TEST_F(NfsdServ, HandleLengthsOutsideTheirRangeAreGarbage) {
    ASSERT_EQ(create("/f"), 0);
    Words fh = fh_words("/f", true);  // the 28-byte handle, counted
    // 0xfffffffb is -5 when taken as a signed int, so a signed comparison with the upper limit
    // alone would let it pass.
    const std::vector<fh_row> rows = {
        {27, RPC_GARBAGE, -1},
        {65, RPC_GARBAGE, -1},
        {0xfffffffbu, RPC_GARBAGE, -1},
        {0, RPC_SUCCESS, NFSERR_STALE},
        {28, RPC_SUCCESS, 0},
        {64, RPC_SUCCESS, 0},  // the file's handle, zeros behind it
    };
    for (const fh_row& row : rows) {
        // 1, 3 and 5 are not multiples of four, so with these sizes XDR words straddle the pieces
        // and the decoder has to join them.
        for (int piece : {0, 1, 3, 5}) {
            SCOPED_TRACE(::testing::Message() << "length " << row.len << ", pieces of " << piece);
            Words body = {row.len};
            // The body carries the count rounded up to whole words: 27 gives 7 words, 64 gives 16
            // and 65 gives 17. The bound of 17 stops the huge count from building gigabytes, while
            // 65 still gets its full data, so it is refused for its length and not for missing
            // bytes. fh[0] is the count word, hence the handle's own words start at fh[1].
            for (uint32_t i = 0; i < 17 && i * 4 < nfsm_rndup64(row.len); i++)
                body.push_back(i < 7 ? fh[1 + i] : 0);
            reply r = call(NFSPROC_GETATTR, true, body, piece);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.accept(), row.accept);
            // Six words are the xid, the direction, the acceptance, the two verifier words and the
            // accept status. An NFS status would be the seventh, so it may only be read when the
            // call was accepted.
            if (row.status < 0) {
                EXPECT_EQ(r.w.size(), 6u) << "a garbage reply has no body";
            } else {
                EXPECT_EQ(r.status(), static_cast<uint32_t>(row.status));
            }
        }
    }
}

// An argument list cut short is dropped: no reply, every mbuf given back
// (the fixture counts them).
TEST_F(NfsdServ, ArgumentsEndingEarlyAreDroppedUnanswered) {
    ASSERT_EQ(create("/f"), 0);
    Words fh = fh_words("/f", true);
    struct cut {
        int proc;
        bool v3;
        Words body;
    };
    // The first handle promises 28 bytes and brings 8; the version 2 one has no count word and
    // stops after 12. In the half sent mtime, five zeros leave mode, uid, gid, size and atime
    // alone, 2 announces a client time, and 7 is its seconds with no nanoseconds behind. ACCESS
    // lacks its mask word.
    const std::vector<cut> cuts = {
        {NFSPROC_GETATTR, true, {28, fh[1], fh[2]}},
        {NFSPROC_GETATTR, false, {fh[1], fh[2], fh[3]}},
        {NFSPROC_SETATTR, true, Words(fh.begin(), fh.end())},  // no attributes
        {NFSPROC_SETATTR, true, with(fh, {1})},                // a mode promised, not sent
        {NFSPROC_SETATTR, true, with(fh, {0, 0, 0, 0, 0, 2, 7})},  // a client mtime half sent
        {NFSPROC_ACCESS, true, Words(fh.begin(), fh.end())},
    };
    for (const cut& c : cuts) {
        SCOPED_TRACE(::testing::Message() << "procedure " << c.proc << " words " << c.body.size());
        reply r = call(c.proc, c.v3, c.body, 3);
        // The two checks belong together: the handler path returns EBADRPC and leaves no reply
        // chain, which differs from a garbage-arguments reply, where ret is 0 and six words come
        // back.
        EXPECT_EQ(r.ret, EBADRPC);
        EXPECT_TRUE(r.w.empty());
    }
}

// Every complete argument list of these procedures cut at every byte: a
// cut list is dropped and nothing past the data is read (the sanitizer
// watches), whatever the piece sizes of the chain.
TEST_F(NfsdServ, EveryCutOfTheArgumentsIsDropped) {
    ASSERT_EQ(create("/f"), 0);
    const Words fh3 = fh_words("/f", true), fh2 = fh_words("/f", false);
    struct proc_args {
        int proc;
        bool v3;
        Words args;
    };
    // The version 3 SETATTR list turns on each optional field, so no conditional read is skipped:
    // mode 0644, uid 0, gid 0, size 5 in two words, client atime and mtime of 9 s 9 ns, and a
    // guard of 9 s 9 ns. That is 18 words behind the 8 of the counted handle, 104 bytes and so 104
    // cuts.
    const std::vector<proc_args> full = {
        {NFSPROC_GETATTR, true, fh3},
        {NFSPROC_GETATTR, false, fh2},
        {NFSPROC_SETATTR, true, with(fh3, {1, 0644, 1, 0, 1, 0, 1, 0, 5, 2, 9, 9, 2, 9, 9, 1, 9, 9})},
        {NFSPROC_SETATTR, false, with(fh2, {0644, 0, 0, 5, 9, 9, 9, 9})},
        {NFSPROC_ACCESS, true, with(fh3, {0x3f})},
        {NFSPROC_READLINK, true, fh3},
        {NFSPROC_FSSTAT, false, fh2},
        {NFSPROC_FSINFO, true, fh3},
        {NFSPROC_PATHCONF, true, fh3},
    };
    for (const proc_args& p : full) {
        // Cutting the byte string and not the word list puts most cuts inside an XDR word, where a
        // decoder that checks only whole words would read too far.
        const Bytes whole = nfs_test::bytes_of_words(p.args);
        // n starts at 0, the call with no arguments, and stops one byte short of the whole list,
        // which is sent separately after the loop.
        for (size_t n = 0; n < whole.size(); n++) {
            for (int piece : {0, 1, 5}) {
                SCOPED_TRACE(::testing::Message() << "procedure " << p.proc << (p.v3 ? " v3" : " v2") << ", " << n
                                                  << " bytes, pieces of " << piece);
                reply r = call_bytes(p.proc, p.v3, Bytes(whole.begin(), whole.begin() + n), piece);
                ASSERT_EQ(r.ret, EBADRPC);
            }
        }
        // The counterpart of the cuts: it shows that they were dropped for their length and not
        // for some other fault in the list. Only ret is compared because a complete list may still
        // earn an NFS error, as READLINK of the regular file /f does.
        reply r = call(p.proc, p.v3, p.args);
        EXPECT_EQ(r.ret, 0) << "the whole list is answered";
    }
}

// ---- NULL and the numbers without a procedure.

TEST_F(NfsdServ, NullAnswersSuccessWithoutStatus) {
    reply r = call(NFSPROC_NULL, true, {});
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.accept(), RPC_SUCCESS);
    // The reply ends with the accept status. NULL has no NFS status word, so status() has nothing
    // to read here.
    EXPECT_EQ(r.w.size(), 6u);
}

// The other tests pass the same NFSPROC_ numbers for both versions. These two exist only in
// version 2's numbering, so they are sent through call_raw_v2. The refusal comes from the RPC
// layer and has no NFS status behind it.
TEST_F(NfsdServ, Version2RootAndWritecacheAreUnavailable) {
    for (uint32_t v2proc : {NFSV2PROC_ROOT, NFSV2PROC_WRITECACHE}) {
        SCOPED_TRACE(v2proc);
        reply r = call_raw_v2(v2proc, {1, 2, 3});
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.accept(), RPC_PROCUNAVAIL);
        EXPECT_EQ(r.w.size(), 6u);
    }
}

// ---- GETATTR.

TEST_F(NfsdServ, GetattrReturnsTheFilesAttributes) {
    ASSERT_EQ(create("/f", 0640), 0);
    // 70000 needs more than 16 bits, so a size cut to a short would show up as 4464.
    ASSERT_EQ(truncate("/f", 70000), 0);
    reply r3 = call(NFSPROC_GETATTR, true, fh_words("/f", true));
    ASSERT_EQ(r3.status(), 0u);
    Words a = r3.body();
    // The size is checked before the record is indexed. 64-bit fields take two words, high word
    // first, so the size is words 5 and 6 and the file id words 13 and 14; the k...Lo constants
    // name the low halves.
    ASSERT_EQ(a.size(), NFSX_V3FATTR / 4u);
    EXPECT_EQ(a[kType], static_cast<uint32_t>(NFREG));
    EXPECT_EQ(a[kMode], 0640u);
    EXPECT_EQ(a[kUid], 0u);
    EXPECT_EQ(a[kSizeLo], 70000u);
    EXPECT_EQ(a[kFileidLo], static_cast<uint32_t>(fileid("/f")));

    reply r2 = call(NFSPROC_GETATTR, false, fh_words("/f", false));
    ASSERT_EQ(r2.status(), 0u);
    Words b = r2.body();
    // The version 2 record has 32-bit fields and another layout, so the version 3 constants do not
    // apply: size is word 5 and file id word 10.
    ASSERT_EQ(b.size(), NFSX_V2FATTR / 4u);
    EXPECT_EQ(b[0], static_cast<uint32_t>(NFREG));
    // Version 2 carries the file type bits inside the mode word as well as in the type word;
    // version 3 sends the permission bits alone, as the comparison with plain 0640 above shows.
    EXPECT_EQ(b[1], fscalls_test::kIfReg | 0640u);
    EXPECT_EQ(b[5], 70000u);
    EXPECT_EQ(b[10], static_cast<uint32_t>(fileid("/f")));
}

// The status of a failed handle lookup, per version, carried alone: a
// removed file is stale in both; a file system exported to nobody is
// EACCES, which version 3 GETATTR may not send (5 instead).
TEST_F(NfsdServ, HandleLookupErrorsMapPerVersion) {
    ASSERT_EQ(create("/gone"), 0);
    // The handles must be taken while the file still exists, since they are made from its path.
    // The array is indexed by the v3 flag, so the version 2 handle comes first.
    const Words gone[2] = {fh_words("/gone", false), fh_words("/gone", true)};
    ASSERT_EQ(unlink("/gone"), 0);
    ASSERT_EQ(create("/f"), 0);
    struct row {
        const char* name;
        bool v3;
        bool unexported;
        uint32_t status;
    };
    const std::vector<row> rows = {
        {"removed", false, false, NFSERR_STALE},
        {"removed", true, false, NFSERR_STALE},
        {"not exported", false, true, EACCES},
        {"not exported", true, true, NFSERR_IO},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(::testing::Message() << rw.name << (rw.v3 ? " v3" : " v2"));
        if (rw.unexported) {
            // A null argument list withdraws the export, so the lookup fails although /f and its
            // handle are good.
            ASSERT_EQ(netexport_set(mp, nullptr), 0);
        }
        reply r = call(NFSPROC_GETATTR, rw.v3, rw.unexported ? fh_words("/f", rw.v3) : gone[rw.v3]);
        // The export is put back before the assertions, which may leave the test early, and before
        // the next row, which expects an exported root.
        if (rw.unexported) export_root(false);
        ASSERT_EQ(r.accept(), RPC_SUCCESS);
        EXPECT_EQ(r.status(), rw.status);
        EXPECT_EQ(r.w.size(), 7u) << "the status alone";
    }
}

// Version 2 has a status of its own for a few errors only: every other
// error, 83..96 among them, goes out as 5.
TEST_F(NfsdServ, Version2ErrorsWithoutAStatusAreIo) {
    // The zeroed request has no version 3 flag set, so nfs_rephead translates the error by version
    // 2's rules. No call is decoded here; the reply header is built directly from the error
    // number.
    struct nfsrv_request nd = {};
    nd.nd_procnum = NFSPROC_GETATTR;
    std::vector<std::pair<int, uint32_t>> rows = {{NFSERR_STALE, NFSERR_STALE}, {ENAMETOOLONG, NFSERR_NAMETOL},
                                                  {ENOTEMPTY, NFSERR_NOTEMPTY}, {EDQUOT, NFSERR_DQUOT},
                                                  {82, NFSERR_IO},             {97, NFSERR_IO}};
    // 82 and 97 in the table above are the neighbours of this range, so an error table that ends
    // one entry early or late is noticed on either side.
    for (int e = 83; e <= 96; e++) rows.push_back({e, NFSERR_IO});
    for (const auto& [error, status] : rows) {
        SCOPED_TRACE(error);
        struct mbuf* mrq = nullptr;
        struct mbuf* mb;
        char* bpos;
        (void)nfs_rephead(0, &nd, &slp, error, 0, nullptr, &mrq, &mb, &bpos);
        // The words are copied out before the chain is freed, so the size and status checks below
        // do not touch the mbufs.
        Words w = nfs_test::words_of(mrq);
        m_freem(mrq);
        ASSERT_EQ(w.size(), 7u);
        EXPECT_EQ(w[6], status);
    }
}

// A port or Kerberos refusal of the export check is an RPC
// authentication error: the denial alone, never an NFS status or a
// procedure's error body behind it.
TEST_F(NfsdServ, HandleLookupAuthErrorIsAnRpcDenialAlone) {
    ASSERT_EQ(create("/f"), 0);
    // The calls go to a symbolic link so that READLINK, too, would have succeeded but for the
    // export check.
    ASSERT_EQ(symlink("f", "/l"), 0);
    Words fh3 = fh_words("/l", true);
    // The seven zeros for SETATTR are a complete argument list that changes nothing: no mode, uid,
    // gid, size, atime or mtime, and no guard. A short list would be dropped before the refusal
    // under test could show.
    const std::vector<std::pair<int, Words>> calls = {
        {NFSPROC_GETATTR, fh3},
        {NFSPROC_SETATTR, with(fh3, {0, 0, 0, 0, 0, 0, 0})},
        {NFSPROC_ACCESS, with(fh3, {0x3f})},
        {NFSPROC_READLINK, fh3},
        {NFSPROC_FSSTAT, fh3},
        {NFSPROC_FSINFO, fh3},
        {NFSPROC_PATHCONF, fh3},
    };
    // The fixture's client address is replaced, so the old mbuf is freed first; otherwise the
    // fixture's mbuf count would not balance.
    m_freem(nam);
    // 1024 is the first port above the reserved range, the closest one that must be refused.
    nam = client(1024);  // the export wants a reserved port
    for (const auto& [proc, args] : calls) {
        SCOPED_TRACE(proc);
        reply r = call(proc, true, args);
        ASSERT_EQ(r.ret, 0);
        // Comparing the whole vector also rejects anything after the fifth word. The xid is copied
        // from the reply itself because its value is not under test, and the empty() check keeps a
        // missing reply from being indexed.
        EXPECT_EQ(r.w, (Words{r.w.empty() ? 0 : r.w[0], 1, RPC_MSGDENIED, RPC_AUTHERR, 5}));
    }
}

// ---- SETATTR.

// Version 2 attribute words: mode, uid, gid, size, atime, mtime.
Words sattr2(uint32_t mode, uint32_t size = ~0u, uint32_t msec = ~0u, uint32_t musec = ~0u) {
    // All ones means "leave this field alone", so uid, gid and atime are never changed through
    // this helper, and the other fields only when the caller names a value. The result is eight
    // words, each time being seconds and microseconds.
    return {mode, ~0u, ~0u, size, ~0u, ~0u, msec, musec};
}

TEST_F(NfsdServ, SetattrVersion2AllOnesLeavesFieldsAlone) {
    struct row {
        const char* name;
        Words sattr;
        uint32_t mode;  // afterwards
        uint64_t size;
        // -1 marks a row that does not compare the modification time, as truncating and changing
        // the file move it anyway.
        int64_t mtime_sec;
        int32_t mtime_nsec;
    };
    // A mode counts as unset when its low 16 bits are all ones, whatever stands above them:
    // 0x0000ffff, 0x0001ffff and ~0 all keep 0640. Type bits are dropped, so 0100751 sets 0751.
    // Seconds with all-ones microseconds still set the time, with a zero fraction, and 7
    // microseconds become 7000 nanoseconds.
    const std::vector<row> rows = {
        {"mode 0x0000ffff", sattr2(0x0000ffff), 0640, 10, -1, 0},
        {"mode all ones", sattr2(~0u), 0640, 10, -1, 0},
        {"mode 0x0001ffff", sattr2(0x0001ffff), 0640, 10, -1, 0},
        {"mode with type bits", sattr2(0100751), 0751, 10, -1, 0},
        {"size", sattr2(~0u, 3), 0640, 3, -1, 0},
        {"mtime without microseconds", sattr2(~0u, ~0u, 5000, ~0u), 0640, 10, 5000, 0},
        {"mtime", sattr2(~0u, ~0u, 5000, 7), 0640, 10, 5000, 7000},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.name);
        (void)unlink("/f");
        // The file is made anew for each row with mode 0640 and 10 bytes, so a change by one row
        // cannot pass for the result of the next. The unlink before it finds nothing in the first
        // round.
        ASSERT_EQ(create("/f", 0640), 0);
        ASSERT_EQ(truncate("/f", 10), 0);
        struct vattr before;
        ASSERT_EQ(attr("/f", &before), 0);
        reply r = call(NFSPROC_SETATTR, false, with(fh_words("/f", false), rw.sattr));
        ASSERT_EQ(r.status(), 0u);
        struct vattr va;
        ASSERT_EQ(attr("/f", &va), 0);
        EXPECT_EQ(va.va_mode & 07777, rw.mode);
        EXPECT_EQ(va.va_size, rw.size);
        EXPECT_EQ(va.va_uid, before.va_uid);
        if (rw.mtime_sec >= 0) {
            EXPECT_EQ(va.va_mtime.tv_sec, rw.mtime_sec);
            EXPECT_EQ(va.va_mtime.tv_nsec, rw.mtime_nsec);
        }
        Words a = r.body();
        ASSERT_EQ(a.size(), NFSX_V2FATTR / 4u) << "the new attributes";
        // The mode word of the version 2 record includes the type bits, hence the mask before the
        // comparison.
        EXPECT_EQ(a[1] & 07777, rw.mode);
        EXPECT_EQ(a[5], static_cast<uint32_t>(rw.size));
    }
}

// sattr3 words: set mode 0600, then no uid, gid or size, then the times.
Words sattr3(Words times = {0, 0}) {
    // Each optional field is a flag word, followed by its value only if the flag is 1. The guard
    // is not part of the result; callers append it, or the argument list ends early.
    Words w = {1, 0600, 0, 0, 0};
    w.insert(w.end(), times.begin(), times.end());
    return w;
}

// The arguments also arrive cut into small pieces, every word split.
TEST_F(NfsdServ, SetattrGuardOffByOneNanosecondIsNotSync) {
    ASSERT_EQ(create("/f", 0640), 0);
    for (int piece : {0, 1, 3}) {
        for (uint32_t off : {1u, 0u}) {
            SCOPED_TRACE(::testing::Message() << "pieces of " << piece << ", off by " << off);
            // The round without an offset leaves the file at 0600, so the mode is reset here. This
            // must come before the attributes are read, because chmod also moves the change time
            // that the guard has to match.
            ASSERT_EQ(chmod("/f", 0640), 0);
            struct vattr va;
            ASSERT_EQ(attr("/f", &va), 0);
            const uint32_t sec = static_cast<uint32_t>(va.va_ctime.tv_sec);
            const uint32_t nsec = static_cast<uint32_t>(va.va_ctime.tv_nsec);
            Words args = with(fh_words("/f", true), sattr3());
            // The guard is a flag word and the change time the client believes in. With off 0 it
            // matches exactly and the change goes ahead; with off 1 only the nanoseconds differ.
            args.insert(args.end(), {1, sec, nsec + off});
            reply r = call(NFSPROC_SETATTR, true, args, piece);
            ASSERT_EQ(r.accept(), RPC_SUCCESS);
            Words b = r.body();
            // Both answers have at least eight words: the flag for the earlier attributes, then
            // size, mtime and ctime in two words each, then the flag for the later ones. ctime is
            // therefore b[5] and b[6], and b[7] decides whether an attribute record follows at
            // b[8].
            ASSERT_GE(b.size(), 8u);
            EXPECT_EQ(b[0], 1u) << "pre-operation attributes";
            // These are the values from before the change even when it succeeds, which lets a
            // client tell whether its cached copy was current.
            EXPECT_EQ(b[5], sec);
            EXPECT_EQ(b[6], nsec);
            struct vattr now;
            ASSERT_EQ(attr("/f", &now), 0);
            if (off != 0) {
                EXPECT_EQ(r.status(), static_cast<uint32_t>(NFSERR_NOT_SYNC));
                EXPECT_EQ(b.size(), 8u);
                EXPECT_EQ(b[7], 0u) << "no post-operation attributes";
                EXPECT_EQ(now.va_mode & 07777, 0640u);
            } else {
                EXPECT_EQ(r.status(), 0u);
                ASSERT_EQ(b.size(), 7u + 1 + NFSX_V3FATTR / 4);
                EXPECT_EQ(b[7], 1u);
                EXPECT_EQ(b[8 + kMode], 0600u);
                EXPECT_EQ(now.va_mode & 07777, 0600u);
            }
        }
    }
}

// A read-only export refuses every change, a size given with it or not,
// whatever the file's type (a FIFO's mode is the file system's too); a
// size is a write, refused for a directory.  Version 3 has no status of
// its own for EISDIR.
TEST_F(NfsdServ, SetattrRefusals) {
    ASSERT_EQ(create("/f", 0644), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(mkfifo("/p"), 0);
    struct row {
        const char* path;
        bool rdonly;
        bool size;
        bool v3;
        uint32_t status;
    };
    // The "/d" row without a size is the control: with a writable export the same mode change
    // succeeds, so the two refusals above it are due to the size alone.
    const std::vector<row> rows = {
        {"/f", true, false, false, EROFS}, {"/f", true, false, true, EROFS}, {"/p", true, false, true, EROFS},
        {"/f", true, true, true, EROFS},   {"/d", false, true, false, EISDIR}, {"/d", false, true, true, NFSERR_IO},
        {"/d", false, false, true, 0},     {"/p", true, true, true, EROFS},   {"/p", true, true, false, EROFS},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(::testing::Message() << rw.path << (rw.rdonly ? " read-only" : "") << (rw.size ? " size" : "")
                                          << (rw.v3 ? " v3" : " v2"));
        export_root(rw.rdonly);
        Words args = fh_words(rw.path, rw.v3);
        if (rw.v3) {
            // The size flag must agree with what follows: when it is 1, two words for the 64-bit
            // size come next, and when it is 0 the time flags do.
            Words s = {1, 0700, 0, 0, rw.size ? 1u : 0u};
            if (rw.size) s.insert(s.end(), {0, 0});
            s.insert(s.end(), {0, 0, 0});  // times unchanged, no guard
            args = with(args, s);
        } else {
            // Version 2 has no flag words, so 0 is a real request to truncate and only all ones
            // means no size.
            args = with(args, sattr2(0700, rw.size ? 0 : ~0u));
        }
        // Read straight from the file system, not through the server, so the comparison after the
        // call catches a change that was made although the reply reports an error.
        uint32_t mode_before = mode(rw.path);
        reply r = call(NFSPROC_SETATTR, rw.v3, args);
        EXPECT_EQ(r.status(), rw.status);
        if (rw.status != 0) {
            EXPECT_EQ(mode(rw.path), mode_before);
        }
        if (rw.v3) {
            // Weak-cache-consistency data on success and on error; the
            // refused change has no attributes after it.
            Words b = r.body();
            // Seven words of earlier attributes and the flag for the later ones come in either
            // case; only a success adds the record behind that flag.
            ASSERT_EQ(b.size(), rw.status == 0 ? 7u + 1 + NFSX_V3FATTR / 4 : 8u);
            EXPECT_EQ(b[0], 1u);
            EXPECT_EQ(b[7], rw.status == 0 ? 1u : 0u);
        } else if (rw.status != 0) {
            EXPECT_EQ(r.w.size(), 7u);
        }
    }
}

// "Now" lets a writer who is not the owner set the times; a client's
// modification time is an owner's change even when the access time is
// "now".
TEST_F(NfsdServ, SetattrClientMtimeIsNotNow) {
    ASSERT_EQ(create("/f"), 0);
    // Mode 0666 gives the calling user write permission but not ownership; the file belongs to uid
    // 0.
    ASSERT_EQ(chmod("/f", 0666), 0);
    struct row {
        Words times;
        uint32_t status;
    };
    // The first word of each time is 1 for the server's clock or 2 for a client time, which brings
    // seconds and nanoseconds. The second row gives a client atime and a "now" mtime and passes;
    // the third swaps them and is refused, so the mtime is what decides.
    const std::vector<row> rows = {
        {{1, 1}, 0},
        {{2, 100, 0, 1}, 0},
        {{1, 2, 100, 0}, NFSERR_PERM},
        {{2, 100, 0, 2, 100, 0}, NFSERR_PERM},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(::testing::Message() << "times " << rw.times.size() << " words, first " << rw.times[0]);
        // Four zero flags leave mode, uid, gid and size unset, so that only the times can cause a
        // refusal.
        Words args = with(fh_words("/f", true), Words{0, 0, 0, 0});
        args = with(args, rw.times);
        args.push_back(0);  // no guard
        reply r = call(NFSPROC_SETATTR, true, args, 0, kauth_test::kUser);
        EXPECT_EQ(r.status(), rw.status);
    }
}

// Every answer, the refusals after the vnode was found among them, gives
// the vnode back unlocked with the references it had.
TEST_F(NfsdServ, EveryAnswerReleasesTheVnode) {
    ASSERT_EQ(create("/f", 0644), 0);
    ASSERT_EQ(symlink("f", "/l"), 0);
    struct vnode* vp = nullptr;
    // The test keeps its own reference, so the vnode stays valid and its count can still be read
    // after the server has dropped what it took.
    ASSERT_EQ(namei_simple_kernel("/f", NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
    const Words fh3 = fh_words("/f", true), fh2 = fh_words("/f", false);
    struct row {
        const char* name;
        int proc;
        bool v3;
        Words args;
        bool rdonly;
    };
    // The rows leave the handlers at different points: the read-only export, a guard of 1 s 1 ns
    // that the file's change time does not match, and READLINK of a regular file all fail once the
    // vnode is in hand, where a forgotten release would remain.
    const std::vector<row> rows = {
        {"getattr", NFSPROC_GETATTR, true, fh3, false},
        {"setattr", NFSPROC_SETATTR, false, with(fh2, sattr2(0600)), false},
        {"setattr read-only", NFSPROC_SETATTR, true, with(fh3, {1, 0600, 0, 0, 0, 0, 0, 0}), true},
        {"setattr guard", NFSPROC_SETATTR, true, with(fh3, {0, 0, 0, 0, 0, 0, 1, 1, 1}), false},
        {"access", NFSPROC_ACCESS, true, with(fh3, {0x3f}), false},
        {"readlink of a file", NFSPROC_READLINK, true, fh3, false},
        {"readlink of a file v2", NFSPROC_READLINK, false, fh2, false},
        {"fsstat", NFSPROC_FSSTAT, true, fh3, false},
        {"fsinfo", NFSPROC_FSINFO, true, fh3, false},
        {"pathconf", NFSPROC_PATHCONF, true, fh3, false},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.name);
        export_root(rw.rdonly);
        // The count is taken afresh before each call, so a reference lost in one row is reported
        // there and not again in the rows after it.
        const unsigned refs = vp->v_usecount;
        reply r = call(rw.proc, rw.v3, rw.args);
        // A dropped call would also leave the count alone, so the row is only worth something if a
        // reply was made.
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(vp->v_usecount, refs);
        EXPECT_EQ(VOP_ISLOCKED(vp), 0);
    }
    vrele(vp);
}

// ---- The access check.

TEST_F(NfsdServ, AccessCheck) {
    ASSERT_EQ(create("/f", 0644), 0);
    ASSERT_EQ(create("/mine", 0444), 0);
    ASSERT_EQ(chown("/mine", kauth_test::kUser, kauth_test::kUser), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(symlink("f", "/l"), 0);
    ASSERT_EQ(mkfifo("/p"), 0);
    ASSERT_EQ(create("/prog", 0755), 0);
    struct row {
        const char* path;
        int flags;
        uid_t uid;
        int rdonly;
        // Lets the file's owner through where the mode bits refuse: /mine is 0444, and its owner
        // may write it with override 1 but not with 0. It does nothing for others.
        int override;
        bool text;
        int error;
    };
    // The rows with uid 0 show that neither the read-only export nor a running program's text is
    // waived for the superuser. Both stop writes only; the matching reads pass.
    const std::vector<row> rows = {
        {"/f", VREAD, kauth_test::kUser, 0, 0, false, 0},
        {"/f", VWRITE, kauth_test::kUser, 0, 0, false, EACCES},
        {"/f", VWRITE, kauth_test::kUser, 0, 1, false, EACCES},  // not the owner
        {"/mine", VWRITE, kauth_test::kUser, 0, 0, false, EACCES},
        {"/mine", VWRITE, kauth_test::kUser, 0, 1, false, 0},  // the owner
        {"/f", VWRITE, 0, 1, 0, false, EROFS},
        {"/d", VWRITE, 0, 1, 0, false, EROFS},
        {"/l", VWRITE, 0, 1, 0, false, EROFS},
        {"/p", VWRITE, 0, 1, 0, false, 0},  // a FIFO writes nothing to the file system
        {"/f", VREAD, 0, 1, 0, false, 0},
        {"/prog", VWRITE, 0, 0, 0, true, ETXTBSY},
        {"/prog", VREAD, 0, 0, 0, true, 0},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(::testing::Message() << rw.path << " flags " << rw.flags << " uid " << rw.uid);
        struct vnode* vp = nullptr;
        // The link itself is wanted for "/l", not the file it points to, so the lookup does not
        // follow it.
        ASSERT_EQ(namei_simple_kernel(rw.path, NSM_NOFOLLOW_NOEMULROOT, &vp), 0);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        if (rw.text) set_text(vp, true);
        kauth_cred_t cr = kauth_test::cred_of(rw.uid);
        EXPECT_EQ(nfsrv_access(vp, rw.flags, cr, rw.rdonly, curlwp, rw.override), rw.error);
        kauth_cred_free(cr);
        // The text mark is taken off again before the vnode is given up, because /prog is used by
        // the next row as well.
        if (rw.text) set_text(vp, false);
        vput(vp);
    }
}

// ---- ACCESS.

TEST_F(NfsdServ, AccessGrantsOnlyBitsOfTheType) {
    ASSERT_EQ(create("/x", 0755), 0);
    ASSERT_EQ(create("/f", 0644), 0);
    ASSERT_EQ(mkdir("/d", 0755), 0);
    struct row {
        const char* path;
        uid_t uid;
        bool rdonly;
        uint32_t want;
        uint32_t granted;
    };
    // The bits are read 0x01, lookup 0x02, modify 0x04, extend 0x08, delete 0x10 and execute 0x20.
    // For a file, 0x3f without lookup and delete is 0x2d; for a directory, without execute, it is
    // 0x1f. A read-only export also takes modify and extend from /x, leaving 0x21, and a plain
    // user gets read and lookup, 0x03, on a 0755 directory.
    const std::vector<row> rows = {
        {"/x", 0, false, 0x3f, 0x2d},                  // no delete, no lookup
        {"/d", 0, false, 0x3f, 0x1f},                  // no execute
        {"/d", 0, false, NFSV3ACCESS_DELETE, 0x10},    // only what was asked
        {"/x", 0, false, 0xffffffc0u | 0x01, 0x01},   // unknown bits never
        {"/f", kauth_test::kUser, false, 0x3f, 0x01},
        {"/x", 0, true, 0x3f, 0x21},
        {"/d", kauth_test::kUser, false, 0x3f, 0x03},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(::testing::Message() << rw.path << " uid " << rw.uid << " want " << rw.want);
        export_root(rw.rdonly);
        reply r = call(NFSPROC_ACCESS, true, with(fh_words(rw.path, true), {rw.want}), 0, rw.uid);
        ASSERT_EQ(r.status(), 0u);
        Words b = r.body();
        // The flag for the attributes, the attribute record, then the granted mask as the last
        // word.
        ASSERT_EQ(b.size(), 1u + NFSX_V3FATTR / 4 + 1);
        EXPECT_EQ(b[0], 1u) << "post-operation attributes";
        EXPECT_EQ(b.back(), rw.granted);
    }
    // A handle of length 0 passes decoding and fails the lookup as stale. The body is then just a
    // zero flag: no attributes, and no mask either.
    reply stale = call(NFSPROC_ACCESS, true, {0, 0x3f});
    EXPECT_EQ(stale.status(), static_cast<uint32_t>(NFSERR_STALE));
    EXPECT_EQ(stale.body(), Words{0});
}

// ---- FSSTAT, FSINFO, PATHCONF.

TEST_F(NfsdServ, FsstatReportsTheFileSystemsStatistics) {
    ASSERT_EQ(create("/f"), 0);
    struct statvfs sf = {};
    ASSERT_EQ(VFS_STATVFS(mp, &sf), 0);
    reply r3 = call(NFSPROC_FSSTAT, true, fh_words("/f", true));
    ASSERT_EQ(r3.status(), 0u);
    Words b = r3.body();
    ASSERT_EQ(b.size(), 1u + NFSX_V3FATTR / 4 + NFSX_V3FSSTAT / 4);
    const uint32_t* s = &b[1 + NFSX_V3FATTR / 4];
    // Joins two words, high half first. The widening to 64 bits has to come before the shift, as
    // shifting a 32-bit value by 32 is undefined.
    auto hyper = [](const uint32_t* w) { return (uint64_t{w[0]} << 32) | w[1]; };
    // Version 3 reports space in bytes, so the block counts are multiplied by the fragment size,
    // in 64 bits to avoid overflow. The file counts go out as they are.
    EXPECT_EQ(hyper(s), uint64_t{sf.f_frsize} * sf.f_blocks);
    EXPECT_EQ(hyper(s + 2), uint64_t{sf.f_frsize} * sf.f_bfree);
    EXPECT_EQ(hyper(s + 4), uint64_t{sf.f_frsize} * sf.f_bavail);
    EXPECT_EQ(hyper(s + 6), sf.f_files);
    EXPECT_EQ(hyper(s + 8), sf.f_ffree);
    EXPECT_EQ(hyper(s + 10), sf.f_ffree) << "available files are the free files";
    EXPECT_EQ(s[12], 0u);

    reply r2 = call(NFSPROC_FSSTAT, false, fh_words("/f", false));
    ASSERT_EQ(r2.status(), 0u);
    // Version 2 sends the block size and plain block counts instead, each cut to 32 bits, after
    // its transfer size.
    EXPECT_EQ(r2.body(), (Words{61440, sf.f_frsize, static_cast<uint32_t>(sf.f_blocks),
                                static_cast<uint32_t>(sf.f_bfree), static_cast<uint32_t>(sf.f_bavail)}));
}

TEST_F(NfsdServ, FsinfoSizesFollowTheSocketType) {
    ASSERT_EQ(create("/f"), 0);
    struct statvfs sf = {};
    ASSERT_EQ(VFS_STATVFS(mp, &sf), 0);
    // The last byte offset within 2^31 blocks of the file system's fragment size. With a size of
    // 4096 that is 2^43 - 1, sent as the words 0x7ff and 0xffffffff.
    const uint64_t maxsize = 0x80000000ull * sf.f_frsize - 1;
    for (short type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type);
        // The handler learns the transport from the socket shared by the fixture, so changing the
        // type here is enough to switch the answer.
        so.so_type = type;
        reply r = call(NFSPROC_FSINFO, true, fh_words("/f", true));
        ASSERT_EQ(r.status(), 0u);
        Words b = r.body();
        ASSERT_EQ(b.size(), 1u + NFSX_V3FATTR / 4 + NFSX_V3FSINFO / 4);
        Words info(b.begin() + 1 + NFSX_V3FATTR / 4, b.end());
        // A datagram must hold the data and the headers within 64 KB, so 65536 bytes of data can
        // only be offered on a stream.
        const uint32_t p = type == SOCK_DGRAM ? 61440 : 65536;
        // Three words each for reads and writes (maximum, preferred, multiple), the preferred
        // directory size, the largest file size in two words, a time step of 0 s 1 ns, and the
        // property bits: 0x1b is hard links 1, symbolic links 2, uniform limits 8 and settable
        // times 0x10.
        EXPECT_EQ(info, (Words{p, p, 512, p, p, 512, p, static_cast<uint32_t>(maxsize >> 32),
                               static_cast<uint32_t>(maxsize), 0, 1, 0x1b}));
    }
    ASSERT_EQ(create("/gone"), 0);
    Words gone = fh_words("/gone", true);
    ASSERT_EQ(unlink("/gone"), 0);
    reply stale = call(NFSPROC_FSINFO, true, gone);
    EXPECT_EQ(stale.status(), static_cast<uint32_t>(NFSERR_STALE));
    EXPECT_EQ(stale.body(), Words{0});
}

TEST_F(NfsdServ, PathconfReportsTheFileSystemsLimits) {
    ASSERT_EQ(mkdir("/d"), 0);
    reply r = call(NFSPROC_PATHCONF, true, fh_words("/d", true));
    ASSERT_EQ(r.status(), 0u);
    Words b = r.body();
    ASSERT_EQ(b.size(), 1u + NFSX_V3FATTR / 4 + NFSX_V3PATHCONF / 4);
    EXPECT_EQ(b[0], 1u);
    // In order: the link limit, the name limit, long names refused and not cut, chown restricted,
    // case not ignored, case preserved.
    EXPECT_EQ(Words(b.begin() + 1 + NFSX_V3FATTR / 4, b.end()), (Words{TMPFS_LINK_MAX, 255, 1, 1, 0, 1}));
}

// ---- READLINK.

TEST_F(NfsdServ, ReadlinkReturnsTheTargetPadded) {
    // The lengths cover the padding cases: 1 and 5 need three fill bytes, 1023 needs one, and 4
    // and 1024 need none.
    for (size_t len : {1u, 4u, 5u, 1023u, 1024u}) {
        SCOPED_TRACE(len);
        std::string target(len, 'a');
        // A running alphabet, unlike one repeated letter, shows data that was shifted or copied
        // twice.
        for (size_t i = 0; i < len; i++) target[i] = static_cast<char>('a' + i % 26);
        (void)unlink("/l");
        if (len < 1024) {
            ASSERT_EQ(symlink(target.c_str(), "/l"), 0);
        } else {
            // Longer than the call takes: made by the file system itself.
            struct vnode* vp = tmpfs_test::make(rootvnode, "l", VLNK, target.c_str());
            ASSERT_NE(vp, nullptr);
            vrele(vp);
        }
        for (bool v3 : {true, false}) {
            reply r = call(NFSPROC_READLINK, v3, fh_words("/l", v3));
            ASSERT_EQ(r.status(), 0u);
            nfs_test::Bytes body = r.body_bytes();
            // Version 3 puts the attributes before the count word, version 2 starts with the
            // count. For a 5-byte target the version 3 body is the attributes, 4 bytes of count
            // and 8 of padded text.
            size_t at = v3 ? NFSX_V3POSTOPATTR : 0;
            ASSERT_EQ(body.size(), at + 4 + nfsm_rndup(static_cast<uint32_t>(len)));
            EXPECT_EQ(r.body()[at / 4], len);
            EXPECT_EQ(std::string(body.begin() + at + 4, body.begin() + at + 4 + len), target);
            for (size_t i = at + 4 + len; i < body.size(); i++) EXPECT_EQ(body[i], 0) << "padding at " << i;
        }
    }
}

// At the cluster limit even a waiting allocation gets none: the link is
// read into plain mbufs, never past one's end.
TEST_F(NfsdServ, ReadlinkAtTheClusterLimit) {
    std::string target(1023, 'x');
    // The last byte differs from the rest, so a target that lost its end and was filled with the
    // wrong byte does not compare equal.
    target[1022] = 'y';
    ASSERT_EQ(symlink(target.c_str(), "/l"), 0);
    Words fh = fh_words("/l", true);
    // Free clusters held in the cache are returned first. The count of clusters out then covers
    // those in use, and a limit set to it leaves nothing that could still be handed out.
    pool_cache_invalidate(mcl_cache);
    pool_cache_sethardlimit(mcl_cache, static_cast<int>(mcl_cache->pc_pool.pr_nout), nullptr, 0);
    reply r = call(NFSPROC_READLINK, true, fh);
    // The normal limit is restored before the first assertion, since leaving the test early would
    // otherwise starve the tests after it of clusters.
    pool_cache_sethardlimit(mcl_cache, nmbclusters, nullptr, 0);
    ASSERT_EQ(r.status(), 0u);
    nfs_test::Bytes body = r.body_bytes();
    ASSERT_EQ(body.size(), NFSX_V3POSTOPATTR + 4u + 1024);
    // 1023 bytes are padded to 1024, so the end iterator is moved back by the one fill byte, which
    // is checked next.
    EXPECT_EQ(std::string(body.begin() + NFSX_V3POSTOPATTR + 4, body.end() - 1), target);
    EXPECT_EQ(body.back(), 0);
}

TEST_F(NfsdServ, ReadlinkOfAFileIsRefused) {
    ASSERT_EQ(create("/f"), 0);
    reply r3 = call(NFSPROC_READLINK, true, fh_words("/f", true));
    // The versions differ twice: version 3 answers EINVAL and still sends the file's attributes,
    // while version 2 answers ENXIO with the status alone.
    EXPECT_EQ(r3.status(), static_cast<uint32_t>(EINVAL));
    Words b = r3.body();
    ASSERT_EQ(b.size(), 1u + NFSX_V3FATTR / 4);
    EXPECT_EQ(b[0], 1u);
    reply r2 = call(NFSPROC_READLINK, false, fh_words("/f", false));
    EXPECT_EQ(r2.status(), static_cast<uint32_t>(ENXIO));
    EXPECT_EQ(r2.w.size(), 7u);
}

}  // namespace
