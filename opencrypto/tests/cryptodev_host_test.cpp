// The crypto device through its file operations on a test process: the
// software driver checked against python3-cryptography and hashlib, and a
// driver of the test's own that holds requests until the test completes
// them (pending results, poll, close with requests under way, completions
// from a context that holds crypto_mtx, sessions that move to another
// driver).  User records carry 32-bit addresses into the low 4 GB.

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "host_kthread.h"
#include "host_run.h"
#include "host_threads.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/fd_test_process.h"
#include "lib/libkern/libkern.h"
#include "opencrypto/crypto_seam.h"
#include "opencrypto/cryptodev_internal.h"
#include "opencrypto/tests/swcr_test_reset.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/percpu.h"
#include "sys/poll.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/select.h"


// Every release of kernel memory and of pool items is searched for the
// test's key bytes: a key copy must be cleared first.
namespace {
const uint8_t kMagic[8] = {0x6b, 0xe1, 0x5a, 0x93, 0x07, 0xc4, 0x2e, 0xd8};
int magic_released;
void scan_release(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; p != nullptr && i + sizeof kMagic <= n; i++)
        if (memcmp(b + i, kMagic, sizeof kMagic) == 0) {
            magic_released++;
            return;
        }
}
}  // namespace

extern "C" void __real_kmem_free(void* p, size_t size);
extern "C" void __wrap_kmem_free(void* p, size_t size) {
    scan_release(p, size);
    __real_kmem_free(p, size);
}
extern "C" void __real_pool_put(struct pool* pp, void* v);
extern "C" void __wrap_pool_put(struct pool* pp, void* v) {
    if (pp == &csepl || pp == &fcrpl) scan_release(v, pp == &csepl ? sizeof(struct cse) : sizeof(struct fcr));
    __real_pool_put(pp, v);
}

namespace {

using Bytes = std::vector<uint8_t>;

template <typename T = uint8_t>
T* low(size_t n = 1) {
    void* p = mmap(nullptr, n * sizeof(T) + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<T*>(p);
}
uint32_t ua(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// python3 -c SCRIPT, its output without the final newline.
std::string py(const std::string& script) {
    std::string cmd = std::string(CRYPTODEV_PYTHON) + " -c '" + script + "'";
    std::string out = host_run(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}
std::string py_cbc(const char* algo, const std::string& key, const std::string& iv, const std::string& data,
                   bool enc) {
    return py(std::string("from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes; "
                          "c = Cipher(algorithms.") +
              algo + "(bytes.fromhex(\"" + key + "\")), modes.CBC(bytes.fromhex(\"" + iv + "\"))); x = c." +
              (enc ? "encryptor" : "decryptor") + "(); print((x.update(bytes.fromhex(\"" + data +
              "\")) + x.finalize()).hex())");
}

// A hardware driver of the test's own: AES-CBC and the key operations;
// it holds what it is given until the test completes it, turning the
// data into its complement.
struct held_driver {
    int32_t id = -1;
    bool hold = true;
    bool khold = true;
    std::vector<struct cryptop*> held;
    std::vector<struct cryptkop*> kheld;
    int processed = 0;
    uint32_t next = 1;
};

int hd_newsession(void* arg, uint32_t* lid, struct cryptoinit*) {
    *lid = static_cast<held_driver*>(arg)->next++;
    return 0;
}
int hd_freesession(void*, uint64_t) { return 0; }
void hd_finish(struct cryptop* crp) {
    auto* uio = static_cast<struct uio*>(crp->crp_buf);
    auto* b = static_cast<uint8_t*>(uio->uio_iov[0].iov_base);
    for (size_t i = 0; i < uio->uio_iov[0].iov_len; i++) b[i] = static_cast<uint8_t>(~b[i]);
    crp->crp_etype = 0;
    crypto_done(crp);
}
int hd_process(void* arg, struct cryptop* crp, int) {
    auto* d = static_cast<held_driver*>(arg);
    d->processed++;
    if (d->hold)
        d->held.push_back(crp);
    else
        hd_finish(crp);
    return 0;
}
void hd_complete(held_driver& d);
int hd_kprocess(void* arg, struct cryptkop* krp, int) {
    auto* d = static_cast<held_driver*>(arg);
    d->kheld.push_back(krp);
    if (!d->khold) hd_complete(*d);
    return 0;
}
void hd_complete(held_driver& d) {
    for (struct cryptop* crp : d.held) hd_finish(crp);
    d.held.clear();
    for (struct cryptkop* krp : d.kheld) {
        for (int i = krp->krp_iparams; i < krp->krp_iparams + krp->krp_oparams; i++)
            memset(krp->krp_param[i].crp_p, 0x77, (krp->krp_param[i].crp_nbits + 7) / 8);
        krp->krp_status = 0;
        crypto_kdone(krp);
    }
    d.kheld.clear();
}
void hd_attach(held_driver& d) {
    d.id = crypto_get_driverid(0);
    ASSERT_GE(d.id, 0);
    ASSERT_EQ(crypto_register(static_cast<uint32_t>(d.id), CRYPTO_AES_CBC, 0, 0, hd_newsession, hd_freesession,
                              hd_process, &d),
              0);
    for (int k = 0; k <= CRK_ALGORITHM_MAX; k++)
        ASSERT_EQ(crypto_kregister(static_cast<uint32_t>(d.id), k, 0, hd_kprocess, &d), 0);
}

class CryptoDev : public ::testing::Test, protected fd_test::test_process {
protected:
    static void SetUpTestSuite() {
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        static bool once;
        if (!once) kauth_init();
        once = true;
    }
    void SetUp() override {
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        rnd_reset_for_test();
        rnd_init();
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
        crypto_test_reset();
        swcr_test_reset();
        cryptoattach(1);
        // The node stays the "hard" argument: 0 lets the software driver in.
        crypto_devallowsoft = 0;
        start(4242);
        if (curlwp->l_cred == nullptr) {
            curlwp->l_cred = kauth_cred_alloc();
            kauth_cred_seteuid(curlwp->l_cred, 1234);
        }
        tp.p_vmspace = proc0.p_vmspace;
        magic_released = 0;
        (void)host::console_take();
    }
    void TearDown() override {
        finish();
        EXPECT_EQ(magic_released, 0) << "a key copy was released uncleared";
    }

    struct file* open_dev() {
        EXPECT_EQ(crypto_cdevsw.d_open(0, FREAD | FWRITE, 0, curlwp), E_MOVE_OPEN);
        return tp.p_fd->fd_slots->sa_slot[curlwp->l_dupfd]->fdf_file;
    }
    static int ioctl(struct file* fp, unsigned long cmd, void* arg) { return fp->f_fileops->fo_ioctl(fp, cmd, arg); }
    static struct fcr* fcr_of(struct file* fp) { return static_cast<struct fcr*>(fp->f_data); }
    int fd_of(struct file* fp) {
        for (unsigned fd = 0; fd < tp.p_fd->fd_slots->sa_count; fd++)
            if (tp.p_fd->fd_slots->sa_slot[fd] != nullptr && tp.p_fd->fd_slots->sa_slot[fd]->fdf_file == fp)
                return static_cast<int>(fd);
        return -1;
    }

    // A session; *ses gets its number.
    int session(struct file* fp, uint32_t cipher, const Bytes& key, uint32_t mac, const Bytes& mackey,
                uint32_t* ses = nullptr, uint32_t comp = 0) {
        uint8_t* k = low(key.size() + mackey.size() + 1);
        if (!key.empty()) memcpy(k, key.data(), key.size());
        if (!mackey.empty()) memcpy(k + key.size(), mackey.data(), mackey.size());
        struct session_op s = {cipher, mac, comp, static_cast<uint32_t>(key.size()), ua(k),
                               static_cast<int32_t>(mackey.size()), ua(k + key.size()), 0};
        const int error = ioctl(fp, CRYPTODEV_SESSION, &s);
        if (ses != nullptr) *ses = s.ses;
        return error;
    }

    struct op_result {
        int error;
        Bytes out;
        Bytes mac;
    };
    op_result op(struct file* fp, uint32_t ses, uint16_t what, const Bytes& data, const Bytes* iv = nullptr,
                 bool want_mac = false, uint32_t len = 0) {
        uint8_t* src = low(data.size() + 1);
        uint8_t* dst = low(data.size() + 1);
        uint8_t* mac = low(64);
        uint8_t* ivp = low(16);
        if (!data.empty()) memcpy(src, data.data(), data.size());
        if (iv != nullptr && !iv->empty()) memcpy(ivp, iv->data(), iv->size());
        struct crypt_op c = {ses, what, 0, len != 0 ? len : static_cast<uint32_t>(data.size()), ua(src), ua(dst),
                             want_mac ? ua(mac) : 0u, iv != nullptr ? ua(ivp) : 0u, 0};
        op_result r;
        r.error = ioctl(fp, CRYPTODEV_OP, &c);
        r.out.assign(dst, dst + data.size());
        r.mac.assign(mac, mac + 64);
        return r;
    }
};

size_t cryptoret_q_len() {
    size_t n = 0;
    for (struct cryptop* crp = crp_ret_q.tqh_first; crp != nullptr; crp = crp->crp_next.tqe_next) n++;
    return n;
}

Bytes bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}
Bytes magic_key(size_t n) {
    Bytes b = bytes(n, 3);
    if (n >= sizeof kMagic) memcpy(b.data(), kMagic, sizeof kMagic);
    return b;
}

TEST_F(CryptoDev, OpenCloneAndUsercrypto) {
    struct file* fp = open_dev();
    crypto_usercrypto = 0;
    EXPECT_EQ(crypto_cdevsw.d_open(0, FREAD | FWRITE, 0, curlwp), ENXIO);
    int32_t fd = -1;
    EXPECT_EQ(ioctl(fp, CRYPTODEV_CLONE, &fd), 0);
    crypto_usercrypto = 1;
    ASSERT_GE(fd, 0);
    struct file* clone = tp.p_fd->fd_slots->sa_slot[fd]->fdf_file;
    ASSERT_NE(clone, fp);
    EXPECT_EQ(clone->f_fileops, &cryptofops);
    EXPECT_EQ(clone->f_openflags & (FREAD | FWRITE), static_cast<uint32_t>(FREAD | FWRITE));
    // Each has its own numbers.
    uint32_t a = 0, b = 0;
    EXPECT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &a), 0);
    EXPECT_EQ(session(clone, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &b), 0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 1u);
    // Reads and writes are refused; unknown codes are EINVAL.
    EXPECT_EQ(fp->f_fileops->fo_read(fp, nullptr, nullptr, nullptr, 0), EIO);
    EXPECT_EQ(fp->f_fileops->fo_write(fp, nullptr, nullptr, nullptr, 0), EIO);
    uint32_t junk = 0;
    EXPECT_EQ(ioctl(fp, 0xc0046399ul, &junk), EINVAL);
}

TEST_F(CryptoDev, SessionNumbersAreNeverReused) {
    struct file* fp = open_dev();
    uint32_t s[4];
    for (int i = 0; i < 2; i++) ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &s[i]), 0);
    EXPECT_EQ(s[0], 1u);
    EXPECT_EQ(s[1], 2u);
    EXPECT_EQ(ioctl(fp, CRYPTODEV_FREESESSION, &s[1]), 0);
    EXPECT_EQ(ioctl(fp, CRYPTODEV_FREESESSION, &s[1]), EINVAL);
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &s[2]), 0);
    EXPECT_EQ(s[2], 3u);
    // Freeing a list passes over numbers it does not know.
    uint32_t* nums = low<uint32_t>(3);
    nums[0] = 9;
    nums[1] = s[0];
    nums[2] = s[2];
    struct crypt_list l = {3, ua(nums)};
    EXPECT_EQ(ioctl(fp, CRYPTODEV_FREESESSION_N, &l), 0);
    EXPECT_EQ(fcr_of(fp)->csessions.tqh_first, nullptr);
    // Stat: the next number as the minor, the opener's ids.
    // (The kernel's stat record by its offsets: the host has its own.)
    alignas(8) uint8_t st[160] = {};
    EXPECT_EQ(fp->f_fileops->fo_stat(fp, reinterpret_cast<struct stat*>(st)), 0);
    uint64_t dev;
    uint32_t uid;
    int64_t birth;
    memcpy(&dev, st + 0, 8);
    memcpy(&uid, st + 28, 4);
    memcpy(&birth, st + 96, 8);
    EXPECT_EQ(dev, static_cast<uint64_t>(devsw_dev(160, 4)));
    EXPECT_EQ(uid, 1234u);
    EXPECT_EQ(birth, fcr_of(fp)->btime.tv_sec);
}

TEST_F(CryptoDev, SessionAlgorithmsAndKeyLengths) {
    struct file* fp = open_dev();
    const struct {
        uint32_t cipher;
        size_t keylen;
        uint32_t mac;
        size_t mackeylen;
        uint32_t comp;
        int error;
    } cases[] = {
        {CRYPTO_AES_CBC, 15, 0, 0, 0, EINVAL},
        {CRYPTO_AES_CBC, 16, 0, 0, 0, 0},
        {CRYPTO_AES_CBC, 24, 0, 0, 0, 0},
        {CRYPTO_AES_CBC, 32, 0, 0, 0, 0},
        {CRYPTO_AES_CBC, 33, 0, 0, 0, EINVAL},
        {CRYPTO_DES_CBC, 8, CRYPTO_SHA1_HMAC, 20, 0, 0},
        {CRYPTO_DES_CBC, 8, CRYPTO_SHA1_HMAC, 19, 0, EINVAL},
        {0, 0, CRYPTO_SHA2_256_HMAC, 32, 0, 0},
        {0, 0, CRYPTO_SHA2_256_HMAC, 48, 0, 0},
        {0, 0, CRYPTO_SHA2_256_HMAC, 64, 0, 0},
        {0, 0, CRYPTO_SHA2_256_HMAC, 40, 0, EINVAL},
        {0, 0, CRYPTO_SHA2_384_HMAC, 48, 0, EINVAL},  // only through 15
        {0, 0, CRYPTO_SHA1, 0, 0, 0},
        {0, 0, CRYPTO_SHA1, 4, 0, EINVAL},
        {0, 0, 0, 0, CRYPTO_DEFLATE_COMP, 0},
        {0, 0, 0, 0, CRYPTO_DEFLATE_COMP_NOGROW, EINVAL},
        {CRYPTO_ARC4, 16, 0, 0, 0, EINVAL},  // no driver has it
        {9, 16, 0, 0, 0, EINVAL},
        {CRYPTO_AES_CBC, 16, 99, 0, 0, EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session(fp, c.cipher, magic_key(c.keylen), c.mac, magic_key(c.mackeylen), nullptr, c.comp), c.error)
            << c.cipher << "/" << c.keylen << " " << c.mac << "/" << c.mackeylen << " " << c.comp;
    // With the node at 1 only hardware drivers qualify: the software one
    // is all there is.
    crypto_devallowsoft = 1;
    EXPECT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}), EINVAL);
}

TEST_F(CryptoDev, CiphersAgainstPython) {
    struct file* fp = open_dev();
    const Bytes key = magic_key(16), iv = bytes(16, 0x40), data = bytes(64, 9);
    uint32_t ses;
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, key, 0, {}, &ses), 0);
    op_result e = op(fp, ses, COP_ENCRYPT, data, &iv);
    ASSERT_EQ(e.error, 0);
    EXPECT_EQ(hex(e.out.data(), e.out.size()), py_cbc("AES", hex(key.data(), 16), hex(iv.data(), 16),
                                                      hex(data.data(), data.size()), true));
    // The IV in front of the data: decrypting gives the data after it.
    Bytes framed = iv;
    framed.insert(framed.end(), e.out.begin(), e.out.end());
    op_result d = op(fp, ses, COP_DECRYPT, framed);
    ASSERT_EQ(d.error, 0);
    EXPECT_EQ(Bytes(d.out.begin() + 16, d.out.end()), data);

    // DES without an IV address: 20 bytes are not an IV and whole blocks.
    const Bytes dkey = bytes(8, 0x11), div = bytes(8, 0x70);
    uint32_t des;
    ASSERT_EQ(session(fp, CRYPTO_DES_CBC, dkey, 0, {}, &des), 0);
    EXPECT_EQ(op(fp, des, COP_DECRYPT, bytes(20, 1)).error, EINVAL);
    EXPECT_EQ(op(fp, des, COP_DECRYPT, bytes(20, 1), &div).error, EINVAL);
    Bytes d24 = div;
    const Bytes ct = bytes(16, 0x33);
    d24.insert(d24.end(), ct.begin(), ct.end());
    op_result r = op(fp, des, COP_DECRYPT, d24);
    ASSERT_EQ(r.error, 0);
    const std::string k3 = hex(dkey.data(), 8) + hex(dkey.data(), 8) + hex(dkey.data(), 8);
    EXPECT_EQ(hex(r.out.data() + 8, 16), py_cbc("TripleDES", k3, hex(div.data(), 8), hex(ct.data(), 16), false));
    EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 8), div);

    // Lengths: past 262140 bytes is E2BIG; an operation without a session
    // is EINVAL.
    EXPECT_EQ(op(fp, ses, COP_ENCRYPT, bytes(16, 0), &iv, false, 262144).error, E2BIG);
    EXPECT_EQ(op(fp, 77, COP_ENCRYPT, data, &iv).error, EINVAL);
    EXPECT_EQ(op(fp, ses, COP_ENCRYPT, data, &iv, true).error, EINVAL);  // a MAC without a MAC
}

TEST_F(CryptoDev, Mac15PicksTheSha2ByKeyLength) {
    struct file* fp = open_dev();
    const Bytes key = magic_key(48), data = bytes(100, 5);
    uint32_t ses;
    ASSERT_EQ(session(fp, 0, {}, CRYPTO_SHA2_256_HMAC, key, &ses), 0);
    op_result r = op(fp, ses, COP_ENCRYPT, data, nullptr, true);
    ASSERT_EQ(r.error, 0);
    const std::string want = py("import hmac, hashlib; print(hmac.new(bytes.fromhex(\"" + hex(key.data(), 48) +
                                "\"), bytes.fromhex(\"" + hex(data.data(), data.size()) +
                                "\"), hashlib.sha384).hexdigest()[:48])");
    EXPECT_EQ(hex(r.mac.data(), 24), want);
    // Only the authenticator's 24 bytes are written out.
    EXPECT_EQ(r.mac[24], 0);
    EXPECT_EQ(r.out, data);
}

TEST_F(CryptoDev, CopyinFailurePrintsTheAddress) {
    struct file* fp = open_dev();
    uint32_t ses;
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &ses), 0);
    uint8_t* iv = low(16);
    struct crypt_op c = {ses, COP_ENCRYPT, 0, 32, 0x10, 0, 0, ua(iv), 0};
    struct consdev* const saved = cn_tab;
    cn_tab = &host::capture_cons;
    (void)host::console_take();
    EXPECT_EQ(ioctl(fp, CRYPTODEV_OP, &c), EFAULT);
    EXPECT_EQ(host::console_take(), "copyin failed 0x10 14 \n");
    cn_tab = saved;
    // A key at a bad address.
    struct session_op s = {CRYPTO_AES_CBC, 0, 0, 16, 0x20, 0, 0, 0};
    EXPECT_EQ(ioctl(fp, CRYPTODEV_SESSION, &s), EFAULT);
}

TEST_F(CryptoDev, CompressionRoomAndBounds) {
    struct file* fp = open_dev();
    uint32_t ses;
    ASSERT_EQ(session(fp, 0, {}, 0, {}, &ses, CRYPTO_DEFLATE_COMP), 0);
    const Bytes data(4000, 'a');
    uint8_t* src = low(4000);
    uint8_t* dst = low(4000);
    memcpy(src, data.data(), data.size());
    struct crypt_op c = {ses, COP_COMP, 0, 4000, ua(src), ua(dst), 0, 0, 0};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP, &c), 0);
    const uint32_t clen = c.dst_len;
    EXPECT_GT(clen, 0u);
    EXPECT_LT(clen, 4000u);
    const std::string back =
        py("import zlib; print(zlib.decompress(bytes.fromhex(\"" + hex(dst, clen) + "\"), -12).hex())");
    EXPECT_EQ(back, hex(data.data(), data.size()));
    // Decompressing into too little room: ENOMEM; into enough, the bytes.
    uint8_t* csrc = low(clen);
    memcpy(csrc, dst, clen);
    uint8_t* out = low(4000);
    struct crypt_op d = {ses, COP_DECOMP, 0, clen, ua(csrc), ua(out), 0, 0, 100};
    EXPECT_EQ(ioctl(fp, CRYPTODEV_OP, &d), ENOMEM);
    d.dst_len = 4000;
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP, &d), 0);
    EXPECT_EQ(d.dst_len, 4000u);
    EXPECT_EQ(Bytes(out, out + 4000), data);
    // The room is bounded as the data is.
    d.dst_len = 262141;
    EXPECT_EQ(ioctl(fp, CRYPTODEV_OP, &d), E2BIG);
}

TEST_F(CryptoDev, KeyRequestsCheckTheirParameters) {
    held_driver hd;
    hd_attach(hd);
    struct file* fp = open_dev();
    uint8_t* in = low(64);
    uint8_t* outp = low(300);
    memset(in, 0x5, 64);
    struct crypt_kop k = {};
    const struct {
        uint32_t op;
        uint16_t in, out;
        uint32_t bits;
        int error;
    } refused[] = {
        {CRK_DSA_VERIFY, 7, 1, 64, EINVAL}, {CRK_MOD_EXP, 3, 0, 64, EINVAL}, {11, 2, 1, 64, EINVAL},
        {CRK_MOD_EXP, 8, 1, 64, EFBIG},     {CRK_MOD_EXP, 3, 1, 2049, E2BIG},
    };
    for (const auto& r : refused) {
        k = {};
        k.crk_op = r.op;
        k.crk_iparams = r.in;
        k.crk_oparams = r.out;
        for (int i = 0; i < CRK_MAXPARAM; i++) k.crk_param[i] = {ua(in), r.bits};
        EXPECT_EQ(ioctl(fp, CRYPTODEV_KEY, &k), r.error) << r.op << " " << r.in << "/" << r.out;
    }
    EXPECT_TRUE(hd.kheld.empty());
    // 7 inputs and no output is operation 3's shape: it runs.  The
    // driver completes at once; the callback comes from "cryptoret", which
    // the ioctl waits for.
    hd.khold = false;
    k = {};
    k.crk_op = CRK_DSA_VERIFY;
    k.crk_iparams = 7;
    for (int i = 0; i < 7; i++) k.crk_param[i] = {ua(in), 64};
    EXPECT_EQ(ioctl(fp, CRYPTODEV_KEY, &k), 0);
    EXPECT_EQ(k.crk_status, 0);
    // The output comes back, (bits + 7) / 8 bytes of it.
    k = {};
    k.crk_op = CRK_MOD_EXP;
    k.crk_iparams = 3;
    k.crk_oparams = 1;
    for (int i = 0; i < 3; i++) k.crk_param[i] = {ua(in), 512};
    k.crk_param[3] = {ua(outp), 2048};
    EXPECT_EQ(ioctl(fp, CRYPTODEV_KEY, &k), 0);
    EXPECT_EQ(outp[255], 0x77);
    EXPECT_EQ(outp[256], 0);
    int feat = 0;
    EXPECT_EQ(ioctl(fp, CRYPTODEV_KEYFEATURES, &feat), 0);
    EXPECT_EQ(feat, 0x3ff);
}

// The list forms over the holding driver: ids from 2, a pending id, every
// counted result handed out, poll, and completions that find crypto_mtx
// held by the context they interrupt.
TEST_F(CryptoDev, ListOperationsAndResults) {
    held_driver hd;
    hd_attach(hd);
    crypto_devallowsoft = 1;  // hardware only: the holding driver
    struct file* fp = open_dev();
    uint32_t a, b;
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &a), 0);
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &b), 0);
    auto* e = low<struct crypt_n_op>(4);
    uint8_t* src = low(64);
    uint8_t* dst = low<uint8_t>(4 * 64);
    uint8_t* iv = low(16);
    memset(src, 0xf0, 64);
    for (int i = 0; i < 4; i++) {
        e[i] = {};
        e[i].ses = i == 3 ? 99 : (i == 0 ? b : a);
        e[i].op = COP_ENCRYPT;
        e[i].len = 32;
        e[i].opaque = 1000u + static_cast<uint32_t>(i);
        e[i].src = ua(src);
        e[i].dst = ua(dst + 64 * i);
        e[i].iv = ua(iv);
    }
    struct crypt_list l = {4, ua(e)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP_N, &l), 0);
    EXPECT_EQ(e[0].status, 0);
    EXPECT_EQ(e[0].reqid, 2u);
    EXPECT_EQ(e[1].reqid, 3u);
    EXPECT_EQ(e[2].reqid, 4u);
    EXPECT_EQ(e[3].status, EINVAL);
    ASSERT_EQ(hd.held.size(), 3u);
    // Nothing is done yet: the id is pending, and a poller sleeps.
    struct crypt_result res = {3, -1, 0};
    EXPECT_EQ(ioctl(fp, CRYPTODEV_RESULT, &res), EINPROGRESS);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN | POLLRDNORM), 0);
    static struct poller {
        struct proc* p;
        int fd;
        register_t result;
        int error;
        short revents;
        bool done;
    } pc;
    pc = {&tp, fd_of(fp), -1, -1, 0, false};
    host::thread_start(
        "poller",
        [](void*) {
            fd_test::as_lwp_of me(pc.p);
            struct pollfd pfd = {pc.fd, POLLIN | POLLRDNORM, 0};
            pc.error = pollcommon(&pc.result, &pfd, 1, nullptr, nullptr);
            pc.revents = pfd.revents;
            pc.done = true;
        },
        nullptr, 100);
    host::run_ready();
    EXPECT_FALSE(pc.done);
    EXPECT_NE(fcr_of(fp)->sinfo.sel_lwp, nullptr);
    // The driver completes while crypto_mtx is held where it interrupts:
    // the completions only queue.
    mutex_enter(&crypto_mtx);
    hd_complete(hd);
    mutex_exit(&crypto_mtx);
    EXPECT_EQ(fcr_of(fp)->crp_ret_mq.tqh_first, nullptr);
    EXPECT_FALSE(pc.done);
    host::run_ready();
    // "cryptoret" put them on the list and woke the poller.
    EXPECT_TRUE(pc.done);
    EXPECT_EQ(pc.error, 0);
    EXPECT_EQ(pc.result, 1);
    EXPECT_EQ(pc.revents, POLLIN | POLLRDNORM);
    EXPECT_EQ(fp->f_fileops->fo_poll(fp, POLLIN | POLLRDNORM | POLLOUT), POLLIN | POLLRDNORM);
    // One by id: the data as the driver left it.
    ASSERT_EQ(ioctl(fp, CRYPTODEV_RESULT, &res), 0);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.opaque, 1001u);
    EXPECT_EQ(dst[64], 0x0f);
    EXPECT_EQ(ioctl(fp, CRYPTODEV_RESULT, &res), EINPROGRESS);
    // The session of the first is freed before its result is collected:
    // still every taken request has its record, the gone one first.
    ASSERT_EQ(ioctl(fp, CRYPTODEV_FREESESSION, &b), 0);
    auto* rs = low<struct crypt_result>(10);
    struct crypt_list rl = {10, ua(rs)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_RESULT_N, &rl), 0);
    ASSERT_EQ(rl.count, 2);
    EXPECT_EQ(rs[0].reqid, 2u);
    EXPECT_EQ(rs[0].status, EINVAL);
    EXPECT_EQ(rs[0].opaque, 1000u);
    EXPECT_EQ(rs[1].reqid, 4u);
    EXPECT_EQ(rs[1].status, 0);
    EXPECT_EQ(rs[1].opaque, 1002u);
    EXPECT_EQ(dst[0], 0);  // a gone session's data is not copied out
    rl.count = 10;
    ASSERT_EQ(ioctl(fp, CRYPTODEV_RESULT_N, &rl), 0);
    EXPECT_EQ(rl.count, 0);
    // List bounds.
    for (int n : {0, -1, 1025}) {
        struct crypt_list bad = {n, ua(rs)};
        EXPECT_EQ(ioctl(fp, CRYPTODEV_RESULT_N, &bad), n > 0 ? E2BIG : EINVAL) << n;
        EXPECT_EQ(ioctl(fp, CRYPTODEV_OP_N, &bad), n > 0 ? E2BIG : EINVAL) << n;
    }
}

TEST_F(CryptoDev, KeyListStopsAtNineParameters) {
    held_driver hd;
    hd_attach(hd);
    struct file* fp = open_dev();
    uint8_t* in = low(64);
    uint8_t* outp = low(64);
    auto* k = low<struct crypt_n_kop>(3);
    for (int i = 0; i < 3; i++) {
        k[i] = {};
        k[i].crk_op = CRK_MOD_EXP;
        k[i].crk_iparams = 3;
        k[i].crk_oparams = 1;
        k[i].crk_opaque = 500u + static_cast<uint32_t>(i);
        for (int j = 0; j < 3; j++) k[i].crk_param[j] = {ua(in), 64};
        k[i].crk_param[3] = {ua(outp), 64};
    }
    k[1].crk_iparams = 8;  // nine in all
    struct crypt_list l = {3, ua(k)};
    EXPECT_EQ(ioctl(fp, CRYPTODEV_KEY_N, &l), EFBIG);
    ASSERT_EQ(hd.kheld.size(), 1u);
    // The first was submitted, and its id came back with the refusal.
    EXPECT_EQ(k[0].crk_reqid, 2u);
    hd_complete(hd);
    host::run_ready();
    auto* rs = low<struct crypt_result>(4);
    struct crypt_list rl = {4, ua(rs)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_RESULT_N, &rl), 0);
    ASSERT_EQ(rl.count, 1);
    EXPECT_EQ(rs[0].reqid, 2u);
    EXPECT_EQ(rs[0].status, 0);
    EXPECT_EQ(rs[0].opaque, 500u);
    EXPECT_EQ(outp[7], 0x77);
    EXPECT_EQ(outp[8], 0);
    // Every entry of the wrong shape: EINVAL.
    k[0].crk_oparams = 0;
    k[1].crk_iparams = 3;
    k[1].crk_oparams = 0;
    l.count = 2;
    EXPECT_EQ(ioctl(fp, CRYPTODEV_KEY_N, &l), EINVAL);
    EXPECT_EQ(k[0].crk_status, 0);  // nothing copied back
}

// What descriptors hold is bounded: the list of 1024 requests of
// the longest data takes what one descriptor may hold and the rest are
// refused with EAGAIN; uncollected results keep holding it (a second list
// and a one-at-a-time operation are refused too) until they are
// collected; a clone is held by the bound on all descriptors.
TEST_F(CryptoDev, ListRequestsHoldNoMoreThanTheBounds) {
    held_driver hd;
    hd_attach(hd);
    crypto_devallowsoft = 1;
    struct file* fp = open_dev();
    uint32_t ses;
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &ses), 0);
    constexpr uint32_t kLen = 262128;  // the longest whole number of blocks
    uint8_t* src = low(kLen);
    uint8_t* iv = low(16);
    constexpr int kCount = 1024;
    auto* e = low<struct crypt_n_op>(kCount);
    auto fill = [&](int n) {
        for (int i = 0; i < n; i++) e[i] = {ses, COP_ENCRYPT, 0, kLen, 0, 0, 0, {}, ua(src), 0, 0, ua(iv), 0};
    };
    fill(kCount);
    struct crypt_list l = {kCount, ua(e)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP_N, &l), 0);
    int taken = 0;
    while (taken < kCount && e[taken].status == 0) taken++;
    ASSERT_GE(taken, 1);
    for (int i = taken; i < kCount; i++) ASSERT_EQ(e[i].status, EAGAIN) << i;
    EXPECT_EQ(hd.held.size(), static_cast<size_t>(taken));
    EXPECT_LE(static_cast<size_t>(taken) * kLen, cryptodev_limits.bytes_per_open);
    EXPECT_LE(fcr_of(fp)->held, cryptodev_limits.bytes_per_open);
    // Completed but not collected, they still hold it.
    hd_complete(hd);
    host::run_ready();
    fill(2);
    l.count = 2;
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP_N, &l), 0);
    EXPECT_EQ(e[0].status, EAGAIN);
    EXPECT_EQ(op(fp, ses, COP_ENCRYPT, Bytes(kLen), nullptr).error, EAGAIN);
    // Key requests count as well.
    const struct cryptodev_limits saved = cryptodev_limits;
    cryptodev_limits.bytes_per_open = fcr_of(fp)->held + 1024;
    auto* k = low<struct crypt_n_kop>(1);
    uint8_t* kin = low(256);
    *k = {};
    k->crk_op = CRK_MOD_EXP;
    k->crk_iparams = 3;
    k->crk_oparams = 1;
    for (int j = 0; j < 4; j++) k->crk_param[j] = {ua(kin), 2048};
    struct crypt_list kl = {1, ua(k)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_KEY_N, &kl), 0);
    EXPECT_EQ(k->crk_status, EAGAIN);
    cryptodev_limits = saved;
    // A clone has a bound of its own, under the bound on all of them.
    int32_t fd = -1;
    ASSERT_EQ(ioctl(fp, CRYPTODEV_CLONE, &fd), 0);
    struct file* clone = tp.p_fd->fd_slots->sa_slot[fd]->fdf_file;
    uint32_t cses;
    ASSERT_EQ(session(clone, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &cses), 0);
    cryptodev_limits.bytes_total = cryptodev_held + 4096;
    EXPECT_EQ(op(clone, cses, COP_ENCRYPT, Bytes(8192), nullptr).error, EAGAIN);
    cryptodev_limits = saved;
    hd.hold = false;
    EXPECT_EQ(op(clone, cses, COP_ENCRYPT, Bytes(8192), nullptr).error, 0);
    // Collected, they make room again.
    auto* rs = low<struct crypt_result>(kCount);
    struct crypt_list rl = {kCount, ua(rs)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_RESULT_N, &rl), 0);
    EXPECT_EQ(rl.count, taken);
    EXPECT_EQ(fcr_of(fp)->held, 0u);
    hd.hold = true;
    fill(1);
    l.count = 1;
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP_N, &l), 0);
    EXPECT_EQ(e[0].status, 0);
    hd_complete(hd);
    host::run_ready();
    (void)fd_getfile(static_cast<unsigned>(fd));
    EXPECT_EQ(fd_close(static_cast<unsigned>(fd)), 0);
    (void)fd_getfile(static_cast<unsigned>(fd_of(fp)));
    EXPECT_EQ(fd_close(static_cast<unsigned>(fd_of(fp))), 0);
    // Closing gave back everything, uncollected results included.
    EXPECT_EQ(cryptodev_held, 0u);
    EXPECT_EQ(cryptodev_nsessions, 0u);
}

// Sessions are bounded by descriptor and over all descriptors: ENOMEM
// past either, and a freed session makes room.
TEST_F(CryptoDev, SessionsAreBounded) {
    struct file* fp = open_dev();
    uint32_t ses = 0, first = 0;
    uint32_t made = 0;
    int error = 0;
    while ((error = session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &ses)) == 0 && made <= 100000) {
        if (made++ == 0) first = ses;
    }
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(made, cryptodev_limits.sessions_per_open);
    int32_t fd = -1;
    ASSERT_EQ(ioctl(fp, CRYPTODEV_CLONE, &fd), 0);
    struct file* clone = tp.p_fd->fd_slots->sa_slot[fd]->fdf_file;
    cryptodev_limits.sessions_total = cryptodev_nsessions + 2;
    EXPECT_EQ(session(clone, CRYPTO_AES_CBC, bytes(16, 1), 0, {}), 0);
    EXPECT_EQ(session(clone, CRYPTO_AES_CBC, bytes(16, 1), 0, {}), 0);
    EXPECT_EQ(session(clone, CRYPTO_AES_CBC, bytes(16, 1), 0, {}), ENOMEM);
    // A refusal of the session itself gives its place back.
    EXPECT_EQ(session(fp, CRYPTO_AES_CBC, bytes(15, 1), 0, {}), ENOMEM);
    ASSERT_EQ(ioctl(fp, CRYPTODEV_FREESESSION, &first), 0);
    EXPECT_EQ(session(clone, CRYPTO_AES_CBC, bytes(15, 1), 0, {}), EINVAL);
    EXPECT_EQ(session(clone, CRYPTO_AES_CBC, bytes(16, 1), 0, {}), 0);
    (void)fd_getfile(static_cast<unsigned>(fd));
    EXPECT_EQ(fd_close(static_cast<unsigned>(fd)), 0);
    (void)fd_getfile(static_cast<unsigned>(fd_of(fp)));
    EXPECT_EQ(fd_close(static_cast<unsigned>(fd_of(fp))), 0);
    EXPECT_EQ(cryptodev_nsessions, 0u);
}

// An operation must name a direction of the session's transforms, in
// both forms: any other code is EINVAL, never a decryption.
TEST_F(CryptoDev, OperationCodesNameADirection) {
    struct file* fp = open_dev();
    uint32_t aes, defl, sha;
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &aes), 0);
    ASSERT_EQ(session(fp, 0, {}, 0, {}, &defl, CRYPTO_DEFLATE_COMP), 0);
    ASSERT_EQ(session(fp, 0, {}, CRYPTO_SHA1, {}, &sha), 0);
    const struct {
        uint32_t* ses;
        uint16_t op;
        int error;
    } cases[] = {
        {&aes, COP_ENCRYPT, 0}, {&aes, COP_DECRYPT, 0}, {&aes, 0, EINVAL},    {&aes, COP_COMP, EINVAL},
        {&aes, 7, EINVAL},      {&aes, 0xffff, EINVAL}, {&defl, COP_COMP, 0}, {&defl, COP_DECRYPT, EINVAL},
        {&defl, 0, EINVAL},     {&sha, 0, 0},           {&sha, COP_ENCRYPT, 0},
    };
    const Bytes data(64);  // zeros, which deflate fits in their own room
    const Bytes iv = bytes(16, 2);
    uint8_t* src = low(64);
    uint8_t* ivp = low(16);
    memcpy(src, data.data(), 64);
    memcpy(ivp, iv.data(), 16);
    auto* e = low<struct crypt_n_op>(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "session " << *c.ses << " op " << c.op);
        const bool cipher = c.ses == &aes;
        const op_result r = op(fp, *c.ses, c.op, data, cipher ? &iv : nullptr);
        EXPECT_EQ(r.error, c.error);
        *e = {*c.ses, c.op, 0, 64, 0, 0, 0, {}, ua(src), 0, 0, cipher ? ua(ivp) : 0u, 0};
        struct crypt_list l = {1, ua(e)};
        ASSERT_EQ(ioctl(fp, CRYPTODEV_OP_N, &l), 0);
        EXPECT_EQ(e->status, c.error);
    }
    host::run_ready();
}

// Close waits for the list requests still at the driver, then releases
// them with the results nobody collected.
TEST_F(CryptoDev, CloseWaitsForListRequests) {
    held_driver hd;
    hd_attach(hd);
    crypto_devallowsoft = 1;
    struct file* fp = open_dev();
    uint32_t a;
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, magic_key(16), 0, {}, &a), 0);
    auto* e = low<struct crypt_n_op>(2);
    uint8_t* src = low(64);
    uint8_t* iv = low(16);
    for (int i = 0; i < 2; i++) e[i] = {a, COP_ENCRYPT, 0, 32, 0, 0, 0, {}, ua(src), 0, 0, ua(iv), 0};
    struct crypt_list l = {2, ua(e)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP_N, &l), 0);
    // One completes now, one after the close has begun.
    struct cryptop* later = hd.held.back();
    hd.held.pop_back();
    hd_complete(hd);
    host::run_ready();
    hd.held.push_back(later);
    static struct closer {
        struct proc* p;
        int fd;
        int error = -1;
    } c;
    c = {&tp, fd_of(fp), -1};
    struct lwp* t = host::thread_start(
        "closer",
        [](void*) {
            fd_test::as_lwp_of me(c.p);
            (void)fd_getfile(static_cast<unsigned>(c.fd));
            c.error = fd_close(static_cast<unsigned>(c.fd));
        },
        nullptr, 50);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(t));  // waiting for the driver
    EXPECT_EQ(cryptoret_q_len(), 0u);
    hd_complete(hd);
    host::run_ready();
    EXPECT_TRUE(host::thread_done(t));
    EXPECT_EQ(c.error, 0);
}

// A session whose driver has gone moves: the operation completes with
// EAGAIN, is sent again, and the session keeps the new driver.
TEST_F(CryptoDev, MovedSessionsAreResubmitted) {
    held_driver one, two;
    one.hold = two.hold = false;
    // Moved sessions go to the lowest qualifying driver: not the software one.
    ASSERT_EQ(crypto_unregister_all(static_cast<uint32_t>(swcr_id)), 0);
    hd_attach(one);
    crypto_devallowsoft = 1;
    struct file* fp = open_dev();
    uint32_t ses;
    ASSERT_EQ(session(fp, CRYPTO_AES_CBC, bytes(16, 1), 0, {}, &ses), 0);
    const Bytes iv = bytes(16, 2), data = bytes(32, 3);
    ASSERT_EQ(op(fp, ses, COP_ENCRYPT, data, &iv).error, 0);
    EXPECT_EQ(one.processed, 1);
    ASSERT_EQ(crypto_unregister_all(static_cast<uint32_t>(one.id)), 0);
    hd_attach(two);
    op_result r = op(fp, ses, COP_ENCRYPT, data, &iv);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.out[0], static_cast<uint8_t>(~data[0]));
    EXPECT_EQ(two.processed, 1);
    EXPECT_EQ(op(fp, ses, COP_ENCRYPT, data, &iv).error, 0);
    EXPECT_EQ(two.processed, 2);
    EXPECT_EQ(one.processed, 1);
    EXPECT_EQ(CRYPTO_SESID2HID(fcr_of(fp)->csessions.tqh_first->sid), static_cast<uint32_t>(two.id));
    // A list request moves the same way, from "cryptoret", and lands on the
    // completed list once.
    held_driver three;
    three.hold = false;
    ASSERT_EQ(crypto_unregister_all(static_cast<uint32_t>(two.id)), 0);
    hd_attach(three);
    auto* e = low<struct crypt_n_op>(1);
    uint8_t* src = low(32);
    uint8_t* dst = low(32);
    uint8_t* ivp = low(16);
    memcpy(src, data.data(), 32);
    *e = {ses, COP_ENCRYPT, 0, 32, 0, 0, 0, {}, ua(src), ua(dst), 0, ua(ivp), 0};
    struct crypt_list l = {1, ua(e)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_OP_N, &l), 0);
    EXPECT_EQ(e->status, 0);
    host::run_ready();
    EXPECT_EQ(three.processed, 1);
    auto* rs = low<struct crypt_result>(2);
    struct crypt_list rl = {2, ua(rs)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_RESULT_N, &rl), 0);
    ASSERT_EQ(rl.count, 1);
    EXPECT_EQ(rs[0].reqid, e->reqid);
    EXPECT_EQ(rs[0].status, 0);
    EXPECT_EQ(dst[0], static_cast<uint8_t>(~data[0]));
    EXPECT_EQ(CRYPTO_SESID2HID(fcr_of(fp)->csessions.tqh_first->sid), static_cast<uint32_t>(three.id));
}

TEST_F(CryptoDev, OldRecords) {
    struct file* fp = open_dev();
    uint8_t* key = low(8);
    memcpy(key, kMagic, 8);
    struct osession_op os = {CRYPTO_DES_CBC, 0, 8, ua(key), 0, 0, 0};
    ASSERT_EQ(ioctl(fp, OCRYPTODEV_SESSION, &os), 0);
    EXPECT_EQ(os.ses, 1u);
    const struct cse* cse = fcr_of(fp)->csessions.tqh_first;
    EXPECT_EQ(cse->cipher, static_cast<uint32_t>(CRYPTO_DES_CBC));
    EXPECT_EQ(cse->tcomp, nullptr);
    uint8_t* src = low(24);
    uint8_t* dst = low(24);
    memset(src, 0x42, 24);
    struct ocrypt_op oo = {5, COP_DECRYPT, 0, 24, ua(src), ua(dst), 0, 0};
    EXPECT_EQ(ioctl(fp, OCRYPTODEV_OP, &oo), EINVAL);
    oo.ses = os.ses;
    EXPECT_EQ(ioctl(fp, OCRYPTODEV_OP, &oo), 0);
    EXPECT_EQ(memcmp(dst, src, 8), 0);  // the IV in front stays
    auto* on = low<struct ocrypt_n_op>(3);
    for (int i = 0; i < 3; i++) {
        on[i] = {};
        on[i].ses = i == 1 ? 9 : os.ses;
        on[i].op = COP_DECRYPT;
        on[i].len = 24;
        on[i].src = ua(src);
        on[i].dst = ua(dst);
    }
    struct crypt_list l = {3, ua(on)};
    ASSERT_EQ(ioctl(fp, OCRYPTODEV_OP_N, &l), 0);
    EXPECT_EQ(on[0].status, 0);
    EXPECT_EQ(on[1].status, EINVAL);
    EXPECT_EQ(on[2].status, 0);
    EXPECT_EQ(on[0].reqid, 2u);
    EXPECT_EQ(on[2].reqid, 3u);
    host::run_ready();
    auto* rs = low<struct crypt_result>(3);
    struct crypt_list rl = {3, ua(rs)};
    ASSERT_EQ(ioctl(fp, CRYPTODEV_RESULT_N, &rl), 0);
    EXPECT_EQ(rl.count, 2);
}

}  // namespace
