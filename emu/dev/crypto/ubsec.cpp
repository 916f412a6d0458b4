/*
 * Models a PCI crypto chip that takes its work as MCRs in guest memory. A write to register 0x000
 * or 0x010 queues an MCR's address in submit(); start() schedules the queue's event and finish()
 * runs the front MCR when its time comes, writes the done flag back and raises a status bit. The
 * two queues run independently but share control, status and the halt that a DMA error causes. The
 * driver has to set the byte-order bits in the control register before an MCR completes. Work the
 * chip can't do is counted as refused and still completes; only failed DMA and bad setup halt it.
 */
#include "dev/crypto/ubsec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// Interrupt enables and status bits don't share positions throughout: 0x40000000 enables the MCR2
// interrupt here but means MCR1 full in the status register.
constexpr uint32_t kCtlReset = 0x80000000, kCtlMcr2Int = 0x40000000, kCtlMcr1Int = 0x20000000,
                   kCtlLittleEndian = 0x0c000000, kCtlDmaErrInt = 0x02000000, kCtlSoftNorm = 0x00400000;
// Only the two done bits and the DMA error are stored in status_. Full and empty are worked out
// from the queues on each read.
constexpr uint32_t kStMcr1Full = 0x40000000, kStMcr1Done = 0x20000000, kStDmaError = 0x10000000,
                   kStMcr2Full = 0x08000000, kStMcr2Done = 0x04000000, kStMcr1Empty = 0x02000000,
                   kStMcr2Empty = 0x01000000, kStMcr34Empty = 0x00c00000;
constexpr uint16_t kCtxCipher = 0x8000, kCtxInbound = 0x4000, kCtxMd5 = 0x1000, kCtxSha1 = 0x2000;
constexpr uint16_t kCtxTypeAes = 0x40, kOpModExp = 0x47;
// Both limits bound work that guest memory controls; a descriptor chain that links to itself ends
// after kMaxChain hops.
constexpr unsigned kMaxPackets = 17, kMaxChain = 256;
// An 8-byte head and a modulus of up to 256 bytes, that is 2048 bits.
constexpr size_t kKeyCtxBytes = 264;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Little-endian numbers shifted by `bits` toward the high or low end, in place.
void shift_up(std::vector<uint8_t>& n, unsigned bits) {
    // Built in a second buffer because the source bits must stay intact while they are read. The
    // length is kept, so bits shifted past the top are lost.
    std::vector<uint8_t> r(n.size(), 0);
    for (size_t i = 0; i < n.size() * 8; ++i)
        if ((n[i / 8] >> (i % 8)) & 1 && i + bits < n.size() * 8) r[(i + bits) / 8] |= uint8_t(1u << ((i + bits) % 8));
    n = std::move(r);
}
// The inverse of shift_up() as long as the low bits are zero; bits below `bits` are dropped.
void shift_down(std::vector<uint8_t>& n, unsigned bits) {
    std::vector<uint8_t> r(n.size(), 0);
    for (size_t i = bits; i < n.size() * 8; ++i)
        if ((n[i / 8] >> (i % 8)) & 1) r[(i - bits) / 8] |= uint8_t(1u << ((i - bits) % 8));
    n = std::move(r);
}

}  // namespace

// Vendor and product must both match. For an unknown pair it returns false and leaves flags as
// they were.
bool Ubsec::product_flags(uint16_t vendor, uint16_t product, uint32_t& flags) {
    static constexpr struct {
        uint16_t vendor, product;
        uint8_t flags;
    } kProducts[] = {{0x15ab, 0x0000, 0x00}, {0x15ab, 0x5601, 0x11}, {0x14e4, 0x5801, 0x00}, {0x14e4, 0x5802, 0x11},
                     {0x14e4, 0x5805, 0x11}, {0x14e4, 0x5820, 0x1f}, {0x14e4, 0x5821, 0x1f}, {0x108e, 0x5455, 0x1f},
                     {0x108e, 0x5454, 0x1f}, {0x14e4, 0x5822, 0x1f}, {0x14e4, 0x5823, 0x3f}, {0x14e4, 0x5825, 0x3f},
                     {0x14e4, 0x5860, 0xff}, {0x14e4, 0x5861, 0xff}, {0x14e4, 0x5862, 0xff}};
    for (const auto& p : kProducts)
        if (p.vendor == vendor && p.product == product) {
            flags = p.flags;
            return true;
        }
    return false;
}

// Runs while the base class is being built, before o_ exists, so it reads the options from its
// parameter.
Ubsec::Ids Ubsec::ids(const Options& o) {
    Ids i;
    i.vendor = o.vendor;
    i.device = o.product;
    i.revision = o.revision;
    i.class_code = 0x108000;
    i.int_pin = 1;
    return i;
}

Ubsec::Ubsec(DeviceContext& ctx, const Options& o) : PciFunction(ids(o)), ctx_(ctx), o_(o) {
    product_flags(o.vendor, o.product, flags_);
    define_bar(0, BarKind::Mem32, 0x1000);
    // The events hold a plain function and a pointer to this object, so the object must stay at
    // its address while one is scheduled.
    q_[0].ev.fn = [](void* c) { static_cast<Ubsec*>(c)->finish(0); };
    q_[1].ev.fn = [](void* c) { static_cast<Ubsec*>(c)->finish(1); };
    q_[0].ev.ctx = q_[1].ev.ctx = this;
    power_on();
}

Ubsec::~Ubsec() {
    // A scheduled event would otherwise call finish() on a destroyed object.
    for (Queue& q : q_) ctx_.clock.cancel(q.ev);
}

// Shared by the constructor, the control register's reset bit and the board's reset. The
// statistics and taken_ are left alone, so an error set for the Nth MCR doesn't come round again
// after a reset.
void Ubsec::power_on() {
    for (Queue& q : q_) {
        ctx_.clock.cancel(q.ev);
        q.mcrs.clear();
        q.busy = false;
    }
    control_ = status_ = intreg_ = 0;
    halted_ = false;
}

void Ubsec::reset() {
    power_on();
    PciFunction::reset();
}

uint32_t Ubsec::status() const {
    uint32_t s = status_;
    if (q_[0].mcrs.size() >= o_.mcr_depth) s |= kStMcr1Full;
    if (q_[1].mcrs.size() >= o_.mcr_depth) s |= kStMcr2Full;
    if (q_[0].mcrs.empty()) s |= kStMcr1Empty;
    if (q_[1].mcrs.empty()) s |= kStMcr2Empty;
    if (flags_ & kFlagMultiQueue) s |= kStMcr34Empty;
    return s;
}

// Works the line out anew from status and control, so it must be called after a change to either.
void Ubsec::update_irq() {
    set_intx(((status_ & kStMcr1Done) && (control_ & kCtlMcr1Int)) ||
             ((status_ & kStMcr2Done) && (control_ & kCtlMcr2Int)) ||
             ((status_ & kStDmaError) && (control_ & kCtlDmaErrInt)));
}

uint32_t Ubsec::bar_read(unsigned, uint32_t off, unsigned size) {
    if (size != 4) return 0;
    switch (off) {
    case 0x004: return control_;
    case 0x008: return status();
    case 0xf00: return (flags_ & kFlagMultiQueue) ? intreg_ : 0;
    default: return 0;
    }
}

void Ubsec::bar_write(unsigned, uint32_t off, unsigned size, uint32_t v) {
    if (size != 4) return;
    switch (off) {
    case 0x000: submit(0, v); break;
    case 0x004:
        if (v & kCtlReset) {
            // The other bits of the same write are dropped; the driver sets them with a second
            // write.
            power_on();  // the reset bit clears itself with everything else
            break;
        }
        control_ = v;
        break;
    // Writing ones clears the stored bits. Full and empty bits in the value have no effect.
    case 0x008: status_ &= ~(v & (kStMcr1Done | kStMcr2Done | kStDmaError)); break;
    case 0x010:
        if (flags_ & (kFlagKey | kFlagRng)) submit(1, v);
        break;
    case 0xf00:
        if (flags_ & kFlagMultiQueue) intreg_ = v;
        break;
    }
    update_irq();
}

void Ubsec::submit(unsigned q, uint32_t addr) {
    if (q_[q].mcrs.size() >= o_.mcr_depth) {
        ++lost_;
        return;
    }
    q_[q].mcrs.push_back(addr);
    // On a halted chip the MCR is queued but not started, and stays there until a reset clears the
    // queue.
    if (!q_[q].busy && !halted_) start(q);
}

// Looks into the MCR only to set its delay; finish() reads it again. Packets cost one unit each,
// key operations one per 64 operand bytes: a context length of 264 gives 256 / 64 = 4. If the read
// fails the cost is one unit, and the error shows when the MCR runs.
uint64_t Ubsec::mcr_cost(unsigned q, uint32_t mcr) {
    uint64_t units = 1;
    if (q == 0) {
        uint16_t n = 1;
        if (ctx_.pci_dma.dma_read(mcr, &n, 2)) units = std::clamp<unsigned>(n, 1, kMaxPackets);
    } else {
        uint8_t m[8], c[2];
        if (ctx_.pci_dma.dma_read(mcr, m, 8) && ctx_.pci_dma.dma_read(le32(m + 4), c, 2))
            units = std::max<unsigned>(1, (le16(c) > 8 ? le16(c) - 8 : 0) / 64);
    }
    return units * Clock::us_to_cycles(o_.delay_us);
}

// The queue must not be empty. The MCR stays at its front until finish() takes it off.
void Ubsec::start(unsigned q) {
    q_[q].busy = true;
    ctx_.clock.schedule(q_[q].ev, ctx_.clock.now() + mcr_cost(q, q_[q].mcrs.front()));
}

void Ubsec::dma_error() {
    status_ |= kStDmaError;
    halted_ = true;
    ++dma_errors_;
    // Both queues stop, whichever one failed. Waiting MCRs stay queued, and the caller updates the
    // interrupt line.
    for (Queue& q : q_) {
        ctx_.clock.cancel(q.ev);
        q.busy = false;
    }
}

void Ubsec::finish(unsigned q) {
    Queue& queue = q_[q];
    queue.busy = false;
    if (halted_ || queue.mcrs.empty()) return;
    const uint32_t mcr = queue.mcrs.front();
    queue.mcrs.pop_front();
    // taken_ is counted only if an error was asked for, and equals the limit just once.
    const bool fault = (o_.dma_error_after && ++taken_ == o_.dma_error_after) ||
                       (control_ & kCtlLittleEndian) != kCtlLittleEndian ||
                       !(command() & pcicfg::kCmdMaster);
    const uint16_t done = 0x0001;
    // The done flag is written after the results, so a driver that sees it finds the output in
    // place. If that write fails, it is a DMA error as well.
    if (fault || !(q == 0 ? run_packet_mcr(mcr) : run_key_mcr(mcr)) || !ctx_.pci_dma.dma_write(mcr + 2, &done, 2)) {
        dma_error();
    } else {
        status_ |= q == 0 ? kStMcr1Done : kStMcr2Done;
        if (!queue.mcrs.empty()) start(q);
    }
    update_irq();
}

// Gathers exactly `want` bytes: for 32 bytes over segments of 20 and 12 it reads one link. A
// longer chain is cut, a shorter one filled with zeros.
bool Ubsec::read_chain(uint32_t addr, uint32_t next, uint32_t len, size_t want, std::vector<uint8_t>& out) {
    out.clear();
    for (unsigned hop = 0; out.size() < want; ++hop) {
        const size_t n = std::min<size_t>(len & 0xffff, want - out.size());
        const size_t at = out.size();
        out.resize(at + n);
        if (n && !ctx_.pci_dma.dma_read(addr, out.data() + at, n)) return false;
        if (!next || hop >= kMaxChain) break;
        uint8_t d[12];
        if (!ctx_.pci_dma.dma_read(next, d, sizeof d)) return false;
        addr = le32(d), next = le32(d + 4), len = le32(d + 8);
    }
    out.resize(want, 0);
    return true;
}

bool Ubsec::run_packet_mcr(uint32_t mcr) {
    uint8_t head[4];
    if (!ctx_.pci_dma.dma_read(mcr, head, 4)) return false;
    const unsigned n = std::clamp<unsigned>(le16(head), 1, kMaxPackets);
    std::vector<uint8_t> recs(32 * n);
    if (!ctx_.pci_dma.dma_read(mcr + 4, recs.data(), recs.size())) return false;
    // Stops at the first packet whose DMA fails; output of the packets before it is already in
    // memory.
    for (unsigned i = 0; i < n; ++i)
        if (!packet(recs.data() + 32 * i)) return false;
    return true;
}

bool Ubsec::packet(const uint8_t* rec) {
    const uint32_t ctx_addr = le32(rec);
    const uint16_t pktlen = le16(rec + 18);
    // The largest long context is 8 + 32 + 16 + 40 = 96 bytes. Zeroed first, so fields past a
    // shorter context read as zero.
    uint8_t c[96] = {};
    size_t key_at, iv_at, inner_at, outer_at, keylen = 24, ivlen = 8;
    uint16_t cflags, offset;
    bool aes = false;
    if (!(flags_ & kFlagLongCtx)) {
        if (!ctx_.pci_dma.dma_read(ctx_addr, c, 76)) return false;
        key_at = 0, inner_at = 24, outer_at = 44, iv_at = 64;
        cflags = le16(c + 72), offset = le16(c + 74);
    } else {
        if (!ctx_.pci_dma.dma_read(ctx_addr, c, 8)) return false;
        // The length comes from the guest, so it is clamped to the buffer before the second read.
        const size_t len = std::clamp<size_t>(le16(c), 8, sizeof c);
        if (!ctx_.pci_dma.dma_read(ctx_addr, c, len)) return false;
        cflags = le16(c + 4), offset = le16(c + 6);
        aes = le16(c + 2) == kCtxTypeAes;
        if (aes) {
            keylen = (cflags & 0x0200) ? 32 : (cflags & 0x0100) ? 24 : 16;
            ivlen = 16;
            key_at = 8, iv_at = 8 + keylen, inner_at = iv_at + 16, outer_at = inner_at + 20;
        } else if (le16(c + 2) == 0) {
            key_at = 8, iv_at = 32, inner_at = 40, outer_at = 60;
        } else {
            ++refused_;
            return true;
        }
    }
    // Key words 0-5 and every IV word have their bytes reversed.
    uint8_t key[32], iv[16];
    // Byte 0 comes from position 3 and byte 5 from position 6. Bytes 24-31, present only in
    // AES-256 keys, are stored in order.
    for (size_t i = 0; i < keylen; ++i) key[i] = i < 24 ? c[key_at + (i & ~3u) + 3 - (i & 3)] : c[key_at + i];
    for (size_t i = 0; i < ivlen; ++i) iv[i] = c[iv_at + (i & ~3u) + 3 - (i & 3)];
    uint32_t inner[5], outer[5];
    for (unsigned i = 0; i < 5; ++i) inner[i] = le32(c + inner_at + 4 * i), outer[i] = le32(c + outer_at + 4 * i);

    std::vector<uint8_t> data;
    if (!read_chain(le32(rec + 4), le32(rec + 8), le32(rec + 12), pktlen, data)) return false;
    const bool cipher = cflags & kCtxCipher, inbound = cflags & kCtxInbound;
    const bool mac = cflags & (kCtxMd5 | kCtxSha1);
    const crypto::Hash h = (cflags & kCtxMd5) ? crypto::Hash::Md5 : crypto::Hash::Sha1;
    // The offset counts 4-byte words; the clamp keeps the cipher's length from going below zero.
    const size_t from = std::min<size_t>(size_t(offset) * 4, data.size());
    uint8_t digest[crypto::kMaxDigest] = {};
    // The cipher works in place, so order matters: inbound data is hashed before decryption and
    // outbound data after encryption. Either way the MAC covers the ciphertext and the bytes
    // before the offset.
    if (mac && inbound) crypto::hmac_from_states(h, inner, outer, data.data(), data.size(), digest);
    if (cipher)
        crypto::block_crypt(aes ? crypto::Cipher::Aes : crypto::Cipher::Des3, key, keylen, iv, data.data() + from,
                            data.size() - from, !inbound, true);
    if (mac && !inbound) crypto::hmac_from_states(h, inner, outer, data.data(), data.size(), digest);
    std::memset(key, 0, sizeof key);

    // The output chain: data, then the MAC's descriptor.
    struct Out {
        uint32_t addr, len;
    };
    std::vector<Out> outs;
    uint32_t addr = le32(rec + 20), next = le32(rec + 24), len = le32(rec + 28) & 0xffff;
    // The whole chain is collected before anything is written, since only its end shows which
    // descriptor is the MAC's.
    for (unsigned hop = 0;; ++hop) {
        outs.push_back({addr, len});
        if (!next || hop >= kMaxChain) break;
        uint8_t d[12];
        if (!ctx_.pci_dma.dma_read(next, d, sizeof d)) return false;
        addr = le32(d), next = le32(d + 4), len = le32(d + 8) & 0xffff;
    }
    Out mac_out{0, 0};
    if (mac) {
        mac_out = outs.back();
        outs.pop_back();
    }
    const uint8_t* p = data.data() + (cipher ? from : 0);
    // With a cipher, output starts at the offset. With a MAC alone no data is written, and with
    // neither the input is copied whole.
    size_t left = cipher ? data.size() - from : mac ? 0 : data.size();
    for (const Out& o : outs) {
        const size_t k = std::min<size_t>(o.len, left);
        if (k && !ctx_.pci_dma.dma_write(o.addr, p, k)) return false;
        p += k, left -= k;
    }
    // The digest goes out at its full size whatever the descriptor's length says; a zero address
    // skips it.
    if (mac && mac_out.addr && !ctx_.pci_dma.dma_write(mac_out.addr, digest, crypto::digest_size(h))) return false;
    ++packets_;
    return true;
}

bool Ubsec::run_key_mcr(uint32_t mcr) {
    uint8_t m[36], c[kKeyCtxBytes];
    if (!ctx_.pci_dma.dma_read(mcr, m, sizeof m) || !ctx_.pci_dma.dma_read(le32(m + 4), c, sizeof c)) return false;
    // The operand size is the context's length less its head: 136 gives 1024 bits.
    const unsigned bits = (le16(c) > 8 ? le16(c) - 8 : 0) * 8, mbits = le16(c + 6);
    const bool size_ok = bits == 512 || bits == 768 || bits == 1024 ||
                         ((flags_ & kFlagBigKeys) && (bits == 1536 || bits == 2048));
    if (!(flags_ & kFlagKey) || le16(c + 2) != kOpModExp || !size_ok || mbits == 0 || mbits > bits) {
        ++refused_;
        return true;
    }
    const size_t nb = bits / 8;
    // Input: the base's descriptor, linked to the exponent's.
    std::vector<uint8_t> base, exp, mod(c + 8, c + 8 + nb);
    const uint32_t b_addr = le32(m + 8), e_desc = le32(m + 12), b_len = le32(m + 16) & 0xffff;
    if (!read_chain(b_addr, 0, b_len, nb, base)) return false;
    // With no exponent descriptor these zeros stand for one of length zero, and the exponent
    // becomes 0.
    uint8_t d[12] = {};
    if (e_desc && !ctx_.pci_dma.dma_read(e_desc, d, sizeof d)) return false;
    if (!read_chain(le32(d), 0, le32(d + 8), std::min<size_t>(le32(d + 8) & 0xffff, nb), exp)) return false;
    exp.resize(nb, 0);
    // Multi-queue chips normalise in hardware whatever the control bit says.
    const bool hw = (flags_ & kFlagHwNorm) && ((flags_ & kFlagMultiQueue) || !(control_ & kCtlSoftNorm));
    const unsigned shift = bits - mbits;
    // Without it the driver has moved the operands up to fill the size. For a 1000-bit modulus in
    // 1024 bits they go down by 24, and the result goes up by 24 again.
    if (!hw) {
        shift_down(mod, shift);
        shift_down(base, shift);
        shift_down(exp, shift);
    }
    std::vector<uint8_t> r(nb, 0);
    if (!crypto::mod_exp_le(base.data(), nb, exp.data(), nb, mod.data(), nb, r.data(), nb)) {
        ++refused_;
        return true;
    }
    if (!hw) shift_up(r, shift);
    const uint32_t r_addr = le32(m + 24), r_len = le32(m + 32) & 0xffff;
    // A result buffer shorter than the operand gets only the low-order bytes.
    if (!ctx_.pci_dma.dma_write(r_addr, r.data(), std::min<size_t>(r_len, nb))) return false;
    std::fill(base.begin(), base.end(), 0);
    std::fill(exp.begin(), exp.end(), 0);
    ++keyops_;
    return true;
}

std::string Ubsec::stats_line() const {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "ubsec %04x:%04x: %llu packets, %llu key operations, %llu DMA errors, %llu MCRs lost to a full "
                  "queue, %llu refused",
                  o_.vendor, o_.product, (unsigned long long)packets_, (unsigned long long)keyops_,
                  (unsigned long long)dma_errors_, (unsigned long long)lost_, (unsigned long long)refused_);
    return buf;
}

}  // namespace emu
