// The capture device through its file operations on a test process, over
// interfaces of this test's own that attach to the capture hooks and tap
// packets by hand: the hand-over from the stub, the capture records, the
// buffer rotation and its drops, the write framing with feedback, the read
// time-out request, and an interface detached while a thread of the
// device is using it (host threads, one CPU).

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <memory>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "host_threads.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kuio.h"
#include "net/bpfdesc.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// User records carry 32-bit addresses, as on the board: what they point
// at lives in the low 4 GB of the host's address space.
template <typename T>
T* low_alloc(size_t n = 1) {
    void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<T*>(p);
}
uint32_t uaddr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A frame as the test interface sent or received it.
struct seen {
    std::vector<uint8_t> bytes;
    uint8_t family;
    uint8_t dst[14];
    bool link1;
};

struct test_if {
    struct ifnet ifp = {};
    void* handle2 = nullptr;  // the capture handle of a second link type
    std::vector<seen> sent, input;
    int pause_ticks = 0;  // the output sleeps this long before it returns
    bool tap_sent = false;  // the output taps what it sends, as a driver's transmit does
};

std::vector<uint8_t> bytes_of(const struct mbuf* m) {
    std::vector<uint8_t> b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
    return b;
}

int tif_output(struct ifnet* ifp, struct mbuf* m, const struct sockaddr* dst, struct rtentry*) {
    auto* const t = static_cast<test_if*>(ifp->if_softc);
    seen s{bytes_of(m), dst->sa_family, {}, (m->m_flags & M_LINK1) != 0};
    memcpy(s.dst, dst->sa_data, sizeof s.dst);
    if (t->tap_sent && ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
    const int pause = t->pause_ticks;
    m_freem(m);
    if (pause > 0) kpause("tifout", false, pause, nullptr);
    // Still this interface's: the device keeps it attached meanwhile.
    t->sent.push_back(s);
    return 0;
}

void tif_input(struct ifnet* ifp, struct mbuf* m) {
    auto* const t = static_cast<test_if*>(ifp->if_softc);
    t->input.push_back({bytes_of(m), 0, {}, (m->m_flags & M_LINK1) != 0});
    m_freem(m);
}

std::unique_ptr<test_if> make_if(const char* name, unsigned dlt = DLT_EN10MB, unsigned hdrlen = 14) {
    auto t = std::make_unique<test_if>();
    strlcpy(t->ifp.if_xname, name, sizeof t->ifp.if_xname);
    t->ifp.if_softc = t.get();
    t->ifp.if_mtu = 1500;
    t->ifp.if_output = tif_output;
    t->ifp.if_input = tif_input;
    bpf_attach(&t->ifp, dlt, hdrlen, &t->ifp.if_bpf);
    return t;
}

// Taps a packet of len bytes (byte i = i) as its driver would, in nmbufs
// pieces; incoming when rcvif is set.
void tap(test_if* t, size_t len, bool incoming, int nmbufs = 1) {
    if (t->ifp.if_bpf == nullptr) return;
    struct mbuf* head = nullptr;
    struct mbuf** tail = &head;
    size_t at = 0;
    for (int i = 0; i < nmbufs; i++) {
        const size_t n = i == nmbufs - 1 ? len - at : len / static_cast<size_t>(nmbufs);
        struct mbuf* m = i == 0 ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
        if (n > static_cast<size_t>(i == 0 ? MHLEN : MLEN)) m_clget(m, MBUF_WAIT);
        for (size_t j = 0; j < n; j++) m->m_data[j] = static_cast<char>(at + j);
        m->m_len = static_cast<int>(n);
        at += n;
        *tail = m;
        tail = &m->m_next;
    }
    head->m_pkthdr.pktlen = static_cast<int>(len);
    head->m_pkthdr.rcvif = incoming ? &t->ifp : nullptr;
    bpf_mtap(t->ifp.if_bpf, head);
    m_freem(head);
}

class BpfDev : public ::testing::Test, protected fd_test::test_process {
protected:
    static void SetUpTestSuite() {
        static bool once;
        if (once) return;
        once = true;
        net_host_setup();
        kauth_init();
        bpf_setops();
        // A driver attaching before the device starts gets its handle
        // cleared, and its attachment is replayed at the hand-over.
        early = new test_if;
        strlcpy(early->ifp.if_xname, "early0", IFNAMSIZ);
        early->ifp.if_softc = early;
        early->ifp.if_mtu = 1500;
        early->ifp.if_output = tif_output;
        early->ifp.if_input = tif_input;
        early->ifp.if_bpf = &early;
        bpf_attach(&early->ifp, DLT_EN10MB, 14, &early->ifp.if_bpf);
        early_cleared = early->ifp.if_bpf == nullptr;
        bpfilterattach(1);
        bpf_ops_handover_enter(&bpf_ops_kernel);
        bpf_ops = &bpf_ops_kernel;
        bpf_ops_handover_exit();
    }
    void SetUp() override {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        start(3131);
        tp.p_vmspace = proc0.p_vmspace;
    }
    void TearDown() override { finish(); }

    static inline test_if* early;
    static inline bool early_cleared;

    struct file* open_bpf() {
        EXPECT_EQ(bpf_cdevsw.d_open(0, FREAD | FWRITE, 0, curlwp), E_MOVE_OPEN);
        const int fd = curlwp->l_dupfd;
        return tp.p_fd->fd_slots->sa_slot[fd]->fdf_file;
    }
    static int ioctl(struct file* fp, unsigned long cmd, void* arg) { return fp->f_fileops->fo_ioctl(fp, cmd, arg); }
    static int ioctl_u(struct file* fp, unsigned long cmd, uint32_t v) { return ioctl(fp, cmd, &v); }
    static int bind(struct file* fp, const char* name) {
        struct ifreq ifr = {};
        strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
        return ioctl(fp, BIOCSETIF, &ifr);
    }
    static struct bpf_descriptor* desc(struct file* fp) { return static_cast<struct bpf_descriptor*>(fp->f_data); }
    // A read of n bytes: the error, and what came back in *out.
    static int rd(struct file* fp, size_t n, std::vector<uint8_t>* out) {
        out->assign(n, 0xee);
        kuio k(out->data(), n, UIO_READ);
        const int error = fp->f_fileops->fo_read(fp, &fp->f_offset, &k.uio, fp->f_cred, 0);
        out->resize(n - k.uio.uio_resid);
        return error;
    }
    static int wr(struct file* fp, const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> copy = frame;
        kuio k(copy.data(), copy.size(), UIO_WRITE);
        return fp->f_fileops->fo_write(fp, &fp->f_offset, &k.uio, fp->f_cred, 0);
    }
    static int close_fp(struct file* fp) {
        for (unsigned fd = 0; fd < curlwp->l_fd->fd_slots->sa_count; fd++) {
            auto* const slot = curlwp->l_fd->fd_slots->sa_slot[fd];
            if (slot != nullptr && slot->fdf_file == fp) {
                (void)fd_getfile(fd);
                return fd_close(fd);
            }
        }
        return EBADF;
    }
};

struct record {
    uint32_t caplen, datalen;
    uint16_t hdrlen;
    size_t at;
};

std::vector<record> records(const std::vector<uint8_t>& buf) {
    std::vector<record> r;
    size_t at = 0;
    while (at + sizeof(struct bpf_capture_header) <= buf.size()) {
        struct bpf_capture_header h;
        memcpy(&h, buf.data() + at, sizeof h);
        r.push_back({h.bh_caplen, h.bh_datalen, h.bh_hdrlen, at});
        at = BPF_WORDALIGN(static_cast<uint32_t>(at + h.bh_hdrlen + h.bh_caplen));
    }
    return r;
}

TEST_F(BpfDev, StubAttachmentsAreReplayedAtTheHandOver) {
    EXPECT_TRUE(early_cleared);
    struct file* fp = open_bpf();
    EXPECT_EQ(bind(fp, "early0"), 0);
    EXPECT_NE(early->ifp.if_bpf, nullptr);
    EXPECT_EQ(close_fp(fp), 0);
    EXPECT_EQ(early->ifp.if_bpf, nullptr);
}

TEST_F(BpfDev, RecordsAreAlignedAndCutToTheSnapshot) {
    auto t = make_if("cap0");
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "cap0"), 0);
    // ret #96 keeps 96 bytes of each packet.
    auto* ret96 = low_alloc<struct bpf_instruction>();
    ASSERT_NE(ret96, nullptr);
    *ret96 = {BPF_RET | BPF_K, 0, 0, 96};
    struct bpf_filter_program prog = {1, uaddr(ret96)};
    ASSERT_EQ(ioctl(fp, BIOCSETF, &prog), 0);
    tap(t.get(), 1514, true, 3);
    tap(t.get(), 61, true);
    tap(t.get(), 0, true);  // an empty packet goes in as an empty chain
    ASSERT_EQ(ioctl_u(fp, BIOCIMMEDIATE, 1), 0);
    std::vector<uint8_t> buf;
    ASSERT_EQ(rd(fp, 32768, &buf), 0);
    const auto r = records(buf);
    ASSERT_EQ(r.size(), 3u);
    const uint32_t want_cap0 = 96;
    EXPECT_EQ(r[0].caplen, want_cap0);
    EXPECT_EQ(r[0].datalen, 1514u);
    EXPECT_EQ(r[0].hdrlen, 22);
    EXPECT_EQ(r[1].at % 4, 0u);
    EXPECT_EQ(r[1].at, BPF_WORDALIGN(22 + want_cap0));
    EXPECT_EQ(r[1].caplen, 61u);
    EXPECT_EQ(r[2].caplen, 0u);
    // The data of the second record is the packet, starting 22 bytes in.
    for (size_t i = 0; i < 61; i++) EXPECT_EQ(buf[r[1].at + 22 + i], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

// A buffer length of 0 means "mbuf chain" to the interpreter: an empty
// flat packet must not be taken for one.
TEST_F(BpfDev, EmptyFlatPacketsAreNotReadAsChains) {
    auto t = make_if("empty0");
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "empty0"), 0);
    auto* prog = low_alloc<struct bpf_instruction>(2);
    prog[0] = {BPF_LD | BPF_B | BPF_ABS, 0, 0, 0};
    prog[1] = {BPF_RET | BPF_K, 0, 0, 0xffffffffu};
    struct bpf_filter_program bf = {2, uaddr(prog)};
    ASSERT_EQ(ioctl(fp, BIOCSETF, &bf), 0);
    std::unique_ptr<uint8_t[]> one(new uint8_t[1]{0x5a});
    bpf_tap(t->ifp.if_bpf, one.get(), 0);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    m->m_pkthdr.rcvif = &t->ifp;
    bpf_mtap(t->ifp.if_bpf, m);
    m_freem(m);
    struct bpf_capture_stats st = {};
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 2u);
    EXPECT_EQ(st.bs_capt, 0u);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

TEST_F(BpfDev, AFullHoldBufferAndStoreBufferDropAndCount) {
    auto t = make_if("drop0");
    struct file* fp = open_bpf();
    ASSERT_EQ(ioctl_u(fp, BIOCSBLEN, 200), 0);
    ASSERT_EQ(bind(fp, "drop0"), 0);
    // 22 + 60 = 82 bytes a record: two fill a 200-byte buffer.
    for (int i = 0; i < 6; i++) tap(t.get(), 60, true);
    struct bpf_capture_stats st = {};
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 6u);
    EXPECT_EQ(st.bs_capt, 6u);
    EXPECT_EQ(st.bs_drop, 2u);
    // A packet longer than the buffer is cut to fill it exactly.
    struct file* fp2 = open_bpf();
    ASSERT_EQ(ioctl_u(fp2, BIOCSBLEN, 100), 0);
    ASSERT_EQ(bind(fp2, "drop0"), 0);
    tap(t.get(), 1000, true);
    fp2->f_flag |= FNONBLOCK;
    std::vector<uint8_t> buf;
    ASSERT_EQ(rd(fp2, 100, &buf), 0);
    ASSERT_EQ(buf.size(), 100u);
    EXPECT_EQ(records(buf)[0].caplen, 78u);
    EXPECT_EQ(close_fp(fp2), 0);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

// Once a descriptor has buffers they keep their size: a change while
// unbound after its interface went away is refused, so capture never
// writes past buffers made for a smaller size.
TEST_F(BpfDev, BufferSizeIsFixedOnceBuffersExist) {
    auto t = make_if("size0");
    struct file* fp = open_bpf();
    uint32_t v = 10;
    ASSERT_EQ(ioctl(fp, BIOCSBLEN, &v), 0);
    EXPECT_EQ(v, 32u);
    v = 2000000;
    ASSERT_EQ(ioctl(fp, BIOCSBLEN, &v), 0);
    EXPECT_EQ(v, 1048576u);
    ASSERT_EQ(ioctl_u(fp, BIOCSBLEN, 64), 0);
    ASSERT_EQ(bind(fp, "size0"), 0);
    EXPECT_EQ(ioctl_u(fp, BIOCSBLEN, 4096), EINVAL);
    bpf_detach(&t->ifp);
    EXPECT_EQ(desc(fp)->bd_bif, nullptr);
    EXPECT_EQ(ioctl_u(fp, BIOCSBLEN, 4096), EINVAL);
    auto t2 = make_if("size0");
    ASSERT_EQ(bind(fp, "size0"), 0);
    tap(t2.get(), 1000, true);
    struct bpf_capture_stats st = {};
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_capt, 1u);
    EXPECT_EQ(desc(fp)->bd_slen, 64);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t2->ifp);
}

TEST_F(BpfDev, TimeOutsThatOverflowTheTickCountAreRefused) {
    struct file* fp = open_bpf();
    struct bpf_timeout tv = {1, 500000, 0};
    ASSERT_EQ(ioctl(fp, BIOCSRTIMEOUT, &tv), 0);
    struct bpf_timeout got = {};
    ASSERT_EQ(ioctl(fp, BIOCGRTIMEOUT, &got), 0);
    EXPECT_EQ(got.tv_sec, 1);
    EXPECT_EQ(got.tv_usec, 500000);
    // 2^31 / hz + 1 seconds is more ticks than a time-out holds.
    struct bpf_timeout_old big = {static_cast<int32_t>(0x7fffffff / hz + 1), 0};
    EXPECT_EQ(ioctl(fp, OBIOCSRTIMEOUT, &big), EINVAL);
    struct bpf_timeout huge = {static_cast<int64_t>(1) << 32, 0, 0};  // low word 0
    EXPECT_EQ(ioctl(fp, BIOCSRTIMEOUT, &huge), EINVAL);
    struct bpf_timeout neg = {-1, 0, 0};
    EXPECT_EQ(ioctl(fp, BIOCSRTIMEOUT, &neg), EINVAL);
    // A second or more of microseconds is no time value, in either record.
    struct bpf_timeout usecs = {0, 0x7fffffff, 0};
    EXPECT_EQ(ioctl(fp, BIOCSRTIMEOUT, &usecs), EINVAL);
    struct bpf_timeout_old usecs_old = {0, 1000000};
    EXPECT_EQ(ioctl(fp, OBIOCSRTIMEOUT, &usecs_old), EINVAL);
    struct bpf_timeout most = {0, 999999, 0};
    EXPECT_EQ(ioctl(fp, BIOCSRTIMEOUT, &most), 0);
    EXPECT_EQ(desc(fp)->bd_rtout, static_cast<uint32_t>(999999 / tick));
    ASSERT_EQ(ioctl(fp, BIOCSRTIMEOUT, &tv), 0);
    ASSERT_EQ(ioctl(fp, BIOCGRTIMEOUT, &got), 0);
    EXPECT_EQ(got.tv_sec, 1);  // unchanged by the refused ones
    struct bpf_timeout tiny = {0, 1, 0};
    ASSERT_EQ(ioctl(fp, BIOCSRTIMEOUT, &tiny), 0);
    EXPECT_EQ(desc(fp)->bd_rtout, 1u);
    EXPECT_EQ(close_fp(fp), 0);
}

std::vector<uint8_t> frame(size_t len) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++) f[i] = static_cast<uint8_t>(i * 7);
    return f;
}

TEST_F(BpfDev, WritesAreFramedByLinkTypeAndFeedbackInputsTheWholeFrame) {
    auto t = make_if("wr0");
    struct file* fp = open_bpf();
    EXPECT_EQ(wr(fp, frame(60)), ENXIO);
    ASSERT_EQ(bind(fp, "wr0"), 0);
    EXPECT_EQ(wr(fp, {}), 0);
    EXPECT_EQ(wr(fp, frame(1515)), EMSGSIZE);
    EXPECT_EQ(wr(fp, frame(13)), EMSGSIZE);
    ASSERT_EQ(wr(fp, frame(1514)), 0);
    ASSERT_EQ(t->sent.size(), 1u);
    const auto f = frame(1514);
    EXPECT_EQ(t->sent[0].bytes, std::vector<uint8_t>(f.begin() + 14, f.end()));
    EXPECT_EQ(memcmp(t->sent[0].dst, f.data(), 14), 0);
    EXPECT_EQ(t->sent[0].family, 0);
    EXPECT_FALSE(t->sent[0].link1);
    EXPECT_TRUE(t->input.empty());

    ASSERT_EQ(ioctl_u(fp, BIOCSHDRCMPLT, 5), 0);
    ASSERT_EQ(ioctl_u(fp, BIOCSFEEDBACK, 1), 0);
    ASSERT_EQ(wr(fp, frame(60)), 0);
    ASSERT_EQ(t->sent.size(), 2u);
    EXPECT_EQ(t->sent[1].family, 30);
    EXPECT_TRUE(t->sent[1].link1);
    // The input copy carries the link header, as any received frame does.
    ASSERT_EQ(t->input.size(), 1u);
    EXPECT_EQ(t->input[0].bytes, frame(60));
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);

    auto w = make_if("wr1", 105, 24);
    struct file* fp2 = open_bpf();
    ASSERT_EQ(bind(fp2, "wr1"), 0);
    EXPECT_EQ(wr(fp2, frame(60)), EIO);
    EXPECT_EQ(close_fp(fp2), 0);
    bpf_detach(&w->ifp);
}

TEST_F(BpfDev, AFeedbackFrameIsCapturedOnceAsIncoming) {
    auto t = make_if("fb0");
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "fb0"), 0);
    ASSERT_EQ(ioctl_u(fp, BIOCIMMEDIATE, 1), 0);
    // The outgoing copy as the driver would tap it, marked by the write;
    // then the input copy, incoming.
    struct mbuf* out = m_gethdr(MBUF_WAIT, MT_DATA);
    out->m_len = out->m_pkthdr.pktlen = 60;
    out->m_flags |= M_LINK1;
    bpf_mtap(t->ifp.if_bpf, out);
    EXPECT_EQ(out->m_flags & M_LINK1, 0u);
    m_freem(out);
    tap(t.get(), 60, true);
    struct bpf_capture_stats st = {};
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 1u);
    // With see sent 0, outgoing packets of the mbuf taps are not offered;
    // flat taps still are.
    ASSERT_EQ(ioctl_u(fp, BIOCSSEESENT, 0), 0);
    tap(t.get(), 60, false);
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 1u);
    const uint8_t flat[8] = {};
    bpf_tap(t->ifp.if_bpf, flat, sizeof flat);
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 2u);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

// Over an interface whose transmit taps what it sends and whose input taps
// nothing (as Ethernet input doesn't), a frame written with feedback
// reaches every reader once, whole and incoming, whether it sees sent
// packets or not; a plain write is captured as sent.
TEST_F(BpfDev, AFeedbackWriteReachesEveryReaderOnceAsIncoming) {
    auto t = make_if("fbw0");
    t->tap_sent = true;
    struct file* w = open_bpf();
    struct file* r[2] = {open_bpf(), open_bpf()};
    ASSERT_EQ(bind(w, "fbw0"), 0);
    for (struct file* fp : r) {
        ASSERT_EQ(bind(fp, "fbw0"), 0);
        ASSERT_EQ(ioctl_u(fp, BIOCIMMEDIATE, 1), 0);
        fp->f_flag |= FNONBLOCK;
    }
    ASSERT_EQ(ioctl_u(r[1], BIOCSSEESENT, 0), 0);
    ASSERT_EQ(ioctl_u(w, BIOCSFEEDBACK, 1), 0);
    EXPECT_EQ(wr(w, frame(60)), 0);
    EXPECT_EQ(t->sent.size(), 1u);
    EXPECT_EQ(t->input.size(), 1u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        struct bpf_capture_stats st = {};
        EXPECT_EQ(ioctl(r[i], BIOCGSTATS, &st), 0);
        EXPECT_EQ(st.bs_recv, 1u);
        EXPECT_EQ(st.bs_capt, 1u);
        EXPECT_EQ(st.bs_drop, 0u);
        std::vector<uint8_t> buf;
        EXPECT_EQ(rd(r[i], 32768, &buf), 0);
        const auto recs = records(buf);
        EXPECT_EQ(recs.size(), 1u);
        if (recs.size() != 1) continue;
        EXPECT_EQ(recs[0].caplen, 60u);
        EXPECT_EQ(recs[0].datalen, 60u);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + recs[0].hdrlen, buf.end()), frame(60));
    }

    EXPECT_EQ(ioctl_u(w, BIOCSFEEDBACK, 0), 0);
    EXPECT_EQ(wr(w, frame(60)), 0);
    EXPECT_EQ(t->input.size(), 1u);
    for (int i = 0; i < 2; i++) {
        struct bpf_capture_stats st = {};
        EXPECT_EQ(ioctl(r[i], BIOCGSTATS, &st), 0);
        EXPECT_EQ(st.bs_capt, i == 0 ? 2u : 1u) << i;
    }
    for (struct file* fp : r) EXPECT_EQ(close_fp(fp), 0);
    EXPECT_EQ(close_fp(w), 0);
    bpf_detach(&t->ifp);
}

// An interface detached while a writer is inside its output: the detach
// waits until the write is done with the interface, which the driver may
// then free.  The output sleeps a tick, so the detaching thread runs in
// the middle of the write.
struct writer_job {
    struct file* fp;
    int error = -1;
    bool done = false;
};
struct detach_job {
    test_if* t;
    size_t sent_when_detached = 99;
    bool done = false;
};

TEST_F(BpfDev, DetachWaitsForAWriteUsingTheInterface) {
    test_if* t = make_if("race0").release();
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "race0"), 0);
    ASSERT_EQ(ioctl_u(fp, BIOCSFEEDBACK, 1), 0);
    t->pause_ticks = 1;
    writer_job w{fp};
    detach_job d{t};
    host::thread_start(
        "writer",
        [](void* arg) {
            auto* w = static_cast<writer_job*>(arg);
            w->error = wr(w->fp, frame(60));
            w->done = true;
        },
        &w, 100);
    host::thread_start(
        "detacher",
        [](void* arg) {
            auto* d = static_cast<detach_job*>(arg);
            bpf_detach(&d->t->ifp);
            d->sent_when_detached = d->t->sent.size();
            delete d->t;  // gone, as a driver's record is after its detach
            d->done = true;
        },
        &d, 100);
    host::run_all();
    EXPECT_TRUE(w.done);
    EXPECT_TRUE(d.done);
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(d.sent_when_detached, 1u);
    EXPECT_EQ(desc(fp)->bd_bif, nullptr);
    // Unbound now: bind finds no such interface, writes have none.
    EXPECT_EQ(bind(fp, "race0"), ENXIO);
    EXPECT_EQ(wr(fp, frame(60)), ENXIO);
    EXPECT_EQ(close_fp(fp), 0);
}

// Binding and the requests that walk the attachments while another thread
// attaches and detaches interfaces of the same name over and over.
TEST_F(BpfDev, BindAndListRacingAttachAndDetach) {
    struct churn {
        int rounds;
        bool stop = false;
    } c{200};
    struct user {
        struct file* fp;
        bool* stop;
        uint32_t* list;
        int bound = 0;
        int bad = 0;
    };
    struct file* fp1 = open_bpf();
    struct file* fp2 = open_bpf();
    user u1{fp1, &c.stop, low_alloc<uint32_t>(4)}, u2{fp2, &c.stop, low_alloc<uint32_t>(4)};
    size_t before = 0;
    for (struct bpf_attachment* bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) before++;
    host::thread_start(
        "churn",
        [](void* arg) {
            auto* c = static_cast<churn*>(arg);
            for (int i = 0; i < c->rounds; i++) {
                auto t = make_if("churn0");
                bpf_attach(&t->ifp, DLT_NULL, 0, &t->handle2);
                kpause("churn", false, 1, nullptr);
                bpf_detach(&t->ifp);
            }
            c->stop = true;
        },
        &c, 100);
    auto body = [](void* arg) {
        auto* u = static_cast<user*>(arg);
        while (!*u->stop) {
            const int e = bind(u->fp, "churn0");
            if (e == 0) u->bound++;
            else if (e != ENXIO) u->bad++;
            struct bpf_link_type_list bfl = {4, uaddr(u->list)};
            const int le = ioctl(u->fp, BIOCGDLTLIST, &bfl);
            if (le != 0 && le != EINVAL) u->bad++;
            struct ifreq ifr = {};
            const int ge = ioctl(u->fp, BIOCGETIF, &ifr);
            if (ge == 0 && strcmp(ifr.ifr_name, "churn0") != 0) u->bad++;
            kpause("user", false, 1, nullptr);
        }
    };
    host::thread_start("user1", body, &u1, 100);
    host::thread_start("user2", body, &u2, 100);
    host::run_all();
    EXPECT_GT(u1.bound + u2.bound, 0);
    EXPECT_EQ(u1.bad + u2.bad, 0);
    EXPECT_EQ(close_fp(fp1), 0);
    EXPECT_EQ(close_fp(fp2), 0);
    size_t after = 0;
    for (struct bpf_attachment* bp = bpf_iflist; bp != nullptr; bp = bp->bif_next) after++;
    EXPECT_EQ(after, before);
}

}  // namespace

namespace {

TEST_F(BpfDev, LinkTypesAreListedAndSwitched) {
    auto t = make_if("dlt0");
    bpf_attach(&t->ifp, DLT_NULL, 0, &t->handle2);
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "dlt0"), 0);
    uint32_t dlt = 99;
    ASSERT_EQ(ioctl(fp, BIOCGDLT, &dlt), 0);
    EXPECT_EQ(dlt, static_cast<uint32_t>(DLT_EN10MB));  // the interface's own handle
    auto* list = low_alloc<uint32_t>(4);
    struct bpf_link_type_list bfl = {1, uaddr(list)};
    EXPECT_EQ(ioctl(fp, BIOCGDLTLIST, &bfl), ENOMEM);
    EXPECT_EQ(bfl.bfl_len, 1u);
    bfl = {0, 0};
    ASSERT_EQ(ioctl(fp, BIOCGDLTLIST, &bfl), 0);
    EXPECT_EQ(bfl.bfl_len, 2u);
    bfl = {4, uaddr(list)};
    ASSERT_EQ(ioctl(fp, BIOCGDLTLIST, &bfl), 0);
    ASSERT_EQ(bfl.bfl_len, 2u);
    EXPECT_EQ(list[0], static_cast<uint32_t>(DLT_NULL));  // newest first
    EXPECT_EQ(list[1], static_cast<uint32_t>(DLT_EN10MB));

    tap(t.get(), 60, true);
    EXPECT_EQ(ioctl_u(fp, BIOCSDLT, DLT_EN10MB), 0);  // the current one: nothing changes
    struct bpf_capture_stats st = {};
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 1u);
    EXPECT_EQ(ioctl_u(fp, BIOCSDLT, 105), EINVAL);
    ASSERT_EQ(ioctl_u(fp, BIOCSDLT, DLT_NULL), 0);
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 0u);
    EXPECT_EQ(t->ifp.if_bpf, nullptr);  // nobody listens on the first any more
    EXPECT_NE(t->handle2, nullptr);
    EXPECT_EQ(close_fp(fp), 0);
    EXPECT_EQ(t->handle2, nullptr);
    bpf_detach(&t->ifp);
}

TEST_F(BpfDev, ANameOfLettersIsPaddedWithZeros) {
    auto padded = make_if("abc000000000000");
    auto exact = make_if("abc");
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "abc"), 0);
    EXPECT_EQ(desc(fp)->bd_bif->bif_ifp, &padded->ifp);
    EXPECT_EQ(bind(fp, "xyz"), ENXIO);
    EXPECT_EQ(desc(fp)->bd_bif->bif_ifp, &padded->ifp);  // left as it was
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&padded->ifp);
    bpf_detach(&exact->ifp);
}

TEST_F(BpfDev, PollIsReadableOnceTheTimeOutFired) {
    auto t = make_if("poll0");
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "poll0"), 0);
    struct bpf_timeout tv = {0, 20000, 0};  // two ticks
    ASSERT_EQ(ioctl(fp, BIOCSRTIMEOUT, &tv), 0);
    tap(t.get(), 60, true);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN), 0);
    EXPECT_EQ(desc(fp)->bd_state, BPF_WAITING);
    host::clock_advance(3);
    EXPECT_EQ(desc(fp)->bd_state, BPF_TIMED_OUT);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN | POLLOUT), POLLIN | POLLOUT);
    fp->f_flag |= FNONBLOCK;
    std::vector<uint8_t> buf;
    ASSERT_EQ(rd(fp, 32768, &buf), 0);
    EXPECT_EQ(records(buf).size(), 1u);
    EXPECT_EQ(desc(fp)->bd_state, BPF_IDLE);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

}  // namespace

namespace {

// A blocking read with a read time-out and nothing captured returns no
// bytes once the time-out has passed; with a record it returns that.
TEST_F(BpfDev, ABlockingReadEndsAtItsTimeOut) {
    auto t = make_if("to0");
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "to0"), 0);
    struct bpf_timeout tv = {0, 30000, 0};  // three ticks
    ASSERT_EQ(ioctl(fp, BIOCSRTIMEOUT, &tv), 0);
    struct job {
        struct file* fp;
        int error = -1;
        size_t n = 99;
        bool done = false;
    } j{fp};
    auto reader = [](void* arg) {
        auto* j = static_cast<job*>(arg);
        std::vector<uint8_t> buf;
        j->error = rd(j->fp, 32768, &buf);
        j->n = buf.size();
        j->done = true;
    };
    host::thread_start("reader", reader, &j, 100);
    host::run_all();
    EXPECT_TRUE(j.done);
    EXPECT_EQ(j.error, 0);
    EXPECT_EQ(j.n, 0u);
    tap(t.get(), 60, true);
    job k{fp};
    host::thread_start("reader", reader, &k, 100);
    host::run_all();
    EXPECT_EQ(k.error, 0);
    EXPECT_EQ(k.n, 22u + 60u);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

}  // namespace

namespace {

// A refused program leaves the old one in place; an accepted one clears
// the counters and turns unread data into free space.
TEST_F(BpfDev, SetFilterRefusesBadProgramsAndResetsOnSuccess) {
    auto t = make_if("setf0");
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "setf0"), 0);
    auto* insns = low_alloc<struct bpf_instruction>(513);
    for (int i = 0; i < 513; i++) insns[i] = {BPF_RET | BPF_K, 0, 0, 10};
    struct bpf_filter_program ten = {1, uaddr(insns)};
    ASSERT_EQ(ioctl(fp, BIOCSETF, &ten), 0);
    tap(t.get(), 60, true);
    struct bpf_filter_program big = {513, uaddr(insns)};
    EXPECT_EQ(ioctl(fp, BIOCSETF, &big), EINVAL);
    struct bpf_filter_program nolist = {1, 0};
    EXPECT_EQ(ioctl(fp, BIOCSETF, &nolist), EINVAL);
    auto* bad = low_alloc<struct bpf_instruction>(1);
    *bad = {BPF_LD | BPF_IMM, 0, 0, 0};  // no final return
    struct bpf_filter_program invalid = {1, uaddr(bad)};
    EXPECT_EQ(ioctl(fp, BIOCSETF, &invalid), EINVAL);
    EXPECT_EQ(desc(fp)->bd_slen, 32);  // the record is still there: 22 + 10
    struct bpf_capture_stats st = {};
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_capt, 1u);
    // The old program still cuts to 10 bytes.
    tap(t.get(), 60, true);
    EXPECT_EQ(desc(fp)->bd_slen, 32 + 32);
    // An empty program accepts everything and resets.
    struct bpf_filter_program none = {0, 0};
    ASSERT_EQ(ioctl(fp, BIOCSETF, &none), 0);
    ASSERT_EQ(ioctl(fp, BIOCGSTATS, &st), 0);
    EXPECT_EQ(st.bs_recv, 0u);
    EXPECT_EQ(st.bs_capt, 0u);
    EXPECT_EQ(desc(fp)->bd_slen, 0);
    EXPECT_EQ(desc(fp)->bd_filter, nullptr);
    tap(t.get(), 60, true);
    EXPECT_EQ(desc(fp)->bd_slen, 22 + 60);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

}  // namespace

namespace {

struct mbuf* packet_of(const std::vector<uint8_t>& bytes, bool incoming, struct ifnet* ifp) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m_align(m, static_cast<int>(bytes.size()));
    memcpy(m->m_data, bytes.data(), bytes.size());
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(bytes.size());
    m->m_pkthdr.rcvif = incoming ? ifp : nullptr;
    return m;
}

// The taps that put a header in front of the packet: what each record
// holds, and what becomes of the chain.
TEST_F(BpfDev, PrefixingTapsRecordTheHeaderThenThePacket) {
    auto t = make_if("pfx0", DLT_NULL, 0);
    struct file* fp = open_bpf();
    ASSERT_EQ(bind(fp, "pfx0"), 0);
    ASSERT_EQ(ioctl_u(fp, BIOCSSEESENT, 0), 0);  // only incoming packets of the mbuf taps
    const unsigned mbufs = pool_cache_outstanding(mb_cache);
    const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
    const uint8_t hdr3[3] = {0xa, 0xb, 0xc};
    const uint8_t chdr[15] = {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
                              0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e};

    struct mbuf* m = packet_of(body, true, &t->ifp);
    bpf_mtap2(t->ifp.if_bpf, hdr3, sizeof hdr3, m);
    bpf_mtap_af(t->ifp.if_bpf, 0x01020304u, m);
    bpf_mtap_sl_in(t->ifp.if_bpf, chdr, &m);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->m_pkthdr.pktlen, 5);  // the 16 bytes are gone again
    EXPECT_EQ(bytes_of(m), body);
    m_freem(m);
    // Outgoing: see sent 0 skips it, and the chain is consumed either way.
    bpf_mtap_sl_out(t->ifp.if_bpf, chdr, packet_of(body, false, &t->ifp));
    ASSERT_EQ(ioctl_u(fp, BIOCSSEESENT, 1), 0);
    bpf_mtap_sl_out(t->ifp.if_bpf, chdr, packet_of(body, false, &t->ifp));
    EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs);

    fp->f_flag |= FNONBLOCK;
    std::vector<uint8_t> buf;
    ASSERT_EQ(rd(fp, 32768, &buf), 0);
    const auto r = records(buf);
    ASSERT_EQ(r.size(), 4u);
    auto data = [&](size_t i) {
        return std::vector<uint8_t>(buf.begin() + static_cast<long>(r[i].at + r[i].hdrlen),
                                    buf.begin() + static_cast<long>(r[i].at + r[i].hdrlen + r[i].caplen));
    };
    EXPECT_EQ(r[0].hdrlen, 20);
    EXPECT_EQ(data(0), (std::vector<uint8_t>{0xa, 0xb, 0xc, 1, 2, 3, 4, 5}));
    EXPECT_EQ(r[0].datalen, 8u);
    uint32_t af = 0;
    memcpy(&af, data(1).data(), 4);
    EXPECT_EQ(af, 0x01020304u);
    EXPECT_EQ(data(1).size(), 9u);
    EXPECT_EQ(data(2).size(), 21u);
    EXPECT_EQ(data(2)[0], 0);  // incoming
    EXPECT_EQ(data(2)[1], 0x70);
    EXPECT_EQ(data(3)[0], 1);  // outgoing
    EXPECT_EQ(data(3)[15], 0x7e);
    EXPECT_EQ(data(3)[16], 1);
    EXPECT_EQ(close_fp(fp), 0);
    bpf_detach(&t->ifp);
}

}  // namespace
