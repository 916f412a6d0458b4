// PPP Deflate (RFC 1979): raw deflate whose history runs across packets,
// each packet ending on a byte boundary with the three zero bits of a
// stored-block header and no length fields.  zlib has no such flush, so it
// is made from Z_SYNC_FLUSH: the sender drops the stored block's 00 00 ff ff
// length fields, the receiver supplies them again after the packet.  A packet
// that arrived uncompressed enters the receiver's history as a stored block
// of our own making, inflated into a scratch buffer.

#include "net/ppp-deflate.h"

#include "lib/libkern/libkern.h"
#include "sys/malloc.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "zlib.h"

namespace {

constexpr int kDeflateMethod = 8;
constexpr int kOptLen = 4;
constexpr int kPppHdr = 4;
constexpr int kOverhead = 6;  // PPP header and sequence number
constexpr int kProtoComp = 0x00fd;
constexpr int kProtoCompFrag = 0x00fb;
constexpr int kMemLevel = 8;
// The stored block's length fields that a packet flush leaves out.
constexpr uint8_t kFlushTail[4] = {0x00, 0x00, 0xff, 0xff};

struct deflate_state {
    int seqno;
    int w_size;
    int unit;
    int hdrlen;
    int mru;
    int debug;
    z_stream strm;
    struct compstat stats;
    // The inflater expects a block type on a byte boundary: only then can a
    // stored block of our own be slipped in.
    bool at_block;
};

void* zalloc(void*, uInt items, uInt size) {
    if (size != 0 && items > SIZE_MAX / size) return nullptr;
    return kern_malloc(static_cast<size_t>(items) * size, M_NONBLOCK);
}

void zfree(void*, void* p) { kern_free(p); }

// The window size of a valid option for this method, or 0.
int option_window(const uint8_t* options, int opt_len, bool exact) {
    if (options == nullptr) return 0;
    if (exact ? opt_len != kOptLen : opt_len < kOptLen) return 0;
    if (options[0] != CCP_OPT_DEFLATE && options[0] != CCP_OPT_DEFLATE_DRAFT) return 0;
    if (options[1] != kOptLen) return 0;
    if ((options[2] & 0x0f) != kDeflateMethod) return 0;
    const int w = (options[2] >> 4) + 8;
    if (w > 15) return 0;
    if (options[3] != 0) return 0;
    return w;
}

bool handled_proto(int proto) { return proto < 0x4000 && proto != kProtoComp && proto != kProtoCompFrag; }

const char* zmsg(const z_stream& s) { return s.msg != nullptr ? s.msg : ""; }

void* alloc_state() {
    auto* st = static_cast<deflate_state*>(kern_malloc(sizeof(deflate_state), M_NONBLOCK | M_ZEROFILL));
    if (st == nullptr) return nullptr;
    st->strm.zalloc = zalloc;
    st->strm.zfree = zfree;
    st->strm.opaque = nullptr;
    return st;
}

// Bytes 0..n-1 of the packet, read across mbufs; false if it is shorter.
bool read_head(struct mbuf* m, uint8_t* dst, int n, struct mbuf** rest, int* rest_off) {
    int got = 0;
    int off = 0;
    while (m != nullptr && got < n) {
        const int k = m->m_len - off < n - got ? m->m_len - off : n - got;
        libkern::memcpy(dst + got, mtod(m, uint8_t*) + off, static_cast<size_t>(k));
        got += k;
        off += k;
        if (off == m->m_len) {
            m = m->m_next;
            off = 0;
        }
    }
    *rest = m;
    *rest_off = off;
    return got == n;
}

int chain_length(struct mbuf* m) {
    int len = 0;
    for (; m != nullptr; m = m->m_next) len += m->m_len;
    return len;
}

}  // namespace

extern "C" {

void* z_comp_alloc(uint8_t* options, int opt_len) {
    const int w = option_window(options, opt_len, true);
    if (w == 0) return nullptr;
    auto* st = static_cast<deflate_state*>(alloc_state());
    if (st == nullptr) return nullptr;
    // zlib refuses a raw 256-byte window; a 512-byte one never reaches back
    // further than 250 bytes, inside what the peer keeps.
    const int bits = w == 8 ? 9 : w;
    if (deflateInit2(&st->strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -bits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        kern_free(st);
        return nullptr;
    }
    st->w_size = w;
    return st;
}

void z_comp_free(void* arg) {
    auto* st = static_cast<deflate_state*>(arg);
    deflateEnd(&st->strm);
    kern_free(st);
}

int z_comp_init(void* arg, uint8_t* options, int opt_len, int unit, int hdrlen, int debug) {
    auto* st = static_cast<deflate_state*>(arg);
    if (option_window(options, opt_len, false) != st->w_size) return 0;
    st->seqno = 0;
    st->unit = unit;
    st->hdrlen = hdrlen;
    st->debug = debug;
    deflateReset(&st->strm);
    return 1;
}

void z_comp_reset(void* arg) {
    auto* st = static_cast<deflate_state*>(arg);
    st->seqno = 0;
    deflateReset(&st->strm);
}

void z_comp_stats(void* arg, struct compstat* stats) {
    auto* st = static_cast<deflate_state*>(arg);
    *stats = st->stats;
    uint32_t out = st->stats.unc_bytes;
    uint32_t in = st->stats.comp_bytes + st->stats.inc_bytes;
    // Shifted only while it fits in 32 bits.
    if (out <= 0xffffff)
        out <<= 8;
    else
        in >>= 8;
    if (in != 0) stats->ratio = out / in;
}

int z_compress(void* arg, struct mbuf** mret, struct mbuf* mp, int orig_len, int maxolen) {
    auto* st = static_cast<deflate_state*>(arg);
    const uint8_t* rptr = mtod(mp, uint8_t*);
    const int proto = (rptr[2] << 8) | rptr[3];
    if (mp->m_len < kPppHdr || !handled_proto(proto)) {
        *mret = nullptr;
        return orig_len;
    }
    if (maxolen > orig_len) maxolen = orig_len;

    struct mbuf* head = m_get(MBUF_NOWAIT, MT_DATA);
    struct mbuf* tail = head;
    // Output with nowhere to go still runs through deflate, so that the
    // history stays that of the peer; zlib needs somewhere to write it.
    uint8_t sink[128];
    bool lost = false;  // some output went into the sink
    if (head != nullptr) {
        if (maxolen + st->hdrlen > MLEN) m_clget(head, MBUF_NOWAIT);
        head->m_len = 0;
        if (M_TRAILINGSPACE(head) > st->hdrlen + kOverhead) head->m_data += st->hdrlen;
        uint8_t* w = mtod(head, uint8_t*);
        w[0] = rptr[0];
        w[1] = rptr[1];
        w[2] = kProtoComp >> 8;
        w[3] = kProtoComp & 0xff;
        w[4] = static_cast<uint8_t>(st->seqno >> 8);
        w[5] = static_cast<uint8_t>(st->seqno);
        st->strm.next_out = w + kOverhead;
        st->strm.avail_out = static_cast<uInt>(M_TRAILINGSPACE(head) - kOverhead);
        head->m_len = kOverhead;
    } else {
        st->strm.next_out = sink;
        st->strm.avail_out = sizeof sink;
        lost = true;
    }
    ++st->seqno;

    // The protocol field: its low byte alone when below 0x100.
    const int skip = rptr[2] == 0 ? 3 : 2;
    struct mbuf* cur = mp;
    st->strm.next_in = const_cast<Bytef*>(rptr + skip);
    st->strm.avail_in = static_cast<uInt>(mp->m_len - skip);
    int flush = mp->m_next == nullptr ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    int olen = 0;  // bytes deflate has written
    uInt chunk_room = st->strm.avail_out;
    for (;;) {
        const int r = deflate(&st->strm, flush);
        if (r != Z_OK) {
            kern::printf("z_compress: deflate returned %d (%s)\n", r, zmsg(st->strm));
            lost = true;
            break;
        }
        if (flush != Z_NO_FLUSH && st->strm.avail_out != 0) break;
        while (st->strm.avail_in == 0 && flush == Z_NO_FLUSH) {
            cur = cur->m_next;
            st->strm.next_in = mtod(cur, Bytef*);
            st->strm.avail_in = static_cast<uInt>(cur->m_len);
            if (cur->m_next == nullptr) flush = Z_SYNC_FLUSH;
        }
        if (st->strm.avail_out == 0) {
            if (!lost) {
                tail->m_len += static_cast<int>(chunk_room);
                olen += static_cast<int>(chunk_room);
            }
            struct mbuf* n = !lost ? m_get(MBUF_NOWAIT, MT_DATA) : nullptr;
            if (n != nullptr) {
                if (maxolen - olen > MLEN) m_clget(n, MBUF_NOWAIT);
                n->m_len = 0;
                tail->m_next = n;
                tail = n;
                st->strm.next_out = mtod(n, Bytef*);
                st->strm.avail_out = static_cast<uInt>(M_TRAILINGSPACE(n));
            } else {
                st->strm.next_out = sink;
                st->strm.avail_out = sizeof sink;
                lost = true;
            }
            chunk_room = st->strm.avail_out;
        }
    }
    if (!lost) {
        const int k = static_cast<int>(chunk_room - st->strm.avail_out);
        tail->m_len += k;
        olen += k;
    }

    int clen = 0;
    if (head != nullptr && !lost) {
        // Drop the stored block's length fields: the packet ends on its
        // three type bits and the padding to the byte boundary.
        m_adj(head, -static_cast<int>(sizeof kFlushTail));
        clen = chain_length(head);
    }
    st->stats.unc_bytes += static_cast<uint32_t>(orig_len);
    st->stats.unc_packets++;
    // A chain that lost output to memory shortage would not decompress.
    if (head != nullptr && !lost && clen < orig_len) {
        st->stats.comp_bytes += static_cast<uint32_t>(clen);
        st->stats.comp_packets++;
        *mret = head;
        return clen;
    }
    m_freem(head);
    *mret = nullptr;
    st->stats.inc_bytes += static_cast<uint32_t>(orig_len);
    st->stats.inc_packets++;
    return orig_len;
}

void* z_decomp_alloc(uint8_t* options, int opt_len) {
    const int w = option_window(options, opt_len, true);
    if (w == 0) return nullptr;
    auto* st = static_cast<deflate_state*>(alloc_state());
    if (st == nullptr) return nullptr;
    if (inflateInit2(&st->strm, -w) != Z_OK) {
        kern_free(st);
        return nullptr;
    }
    st->w_size = w;
    st->at_block = true;
    return st;
}

void z_decomp_free(void* arg) {
    auto* st = static_cast<deflate_state*>(arg);
    inflateEnd(&st->strm);
    kern_free(st);
}

int z_decomp_init(void* arg, uint8_t* options, int opt_len, int unit, int hdrlen, int mru, int debug) {
    auto* st = static_cast<deflate_state*>(arg);
    if (option_window(options, opt_len, false) != st->w_size) return 0;
    st->seqno = 0;
    st->unit = unit;
    st->hdrlen = hdrlen;
    st->debug = debug;
    st->mru = mru;
    inflateReset(&st->strm);
    st->at_block = true;
    return 1;
}

void z_decomp_reset(void* arg) {
    auto* st = static_cast<deflate_state*>(arg);
    st->seqno = 0;
    inflateReset(&st->strm);
    st->at_block = true;
}

int z_decompress(void* arg, struct mbuf* mi, struct mbuf** mop) {
    auto* st = static_cast<deflate_state*>(arg);
    *mop = nullptr;
    uint8_t hdr[kOverhead];
    struct mbuf* cur;
    int off;
    if (!read_head(mi, hdr, kOverhead, &cur, &off)) return DECOMP_ERROR;
    const int seq = (hdr[4] << 8) | hdr[5];
    if (seq != (st->seqno & 0xffff)) {
        if (st->debug) kern::printf("z_decompress%d: bad seq # %d, expected %d\n", st->unit, seq, st->seqno & 0xffff);
        return DECOMP_ERROR;
    }
    ++st->seqno;

    struct mbuf* head = m_getcl(MBUF_NOWAIT, MT_DATA, M_PKTHDR);
    if (head == nullptr) return DECOMP_ERROR;
    head->m_len = 0;
    if (M_TRAILINGSPACE(head) > st->hdrlen + kPppHdr) head->m_data += st->hdrlen;
    uint8_t* wp = mtod(head, uint8_t*);
    wp[0] = hdr[0];
    wp[1] = hdr[1];
    wp[2] = 0;
    struct mbuf* tail = head;
    // Output goes first into the protocol's low byte alone; an even first
    // byte means the field was sent whole and moves up.
    enum { kProtoLow, kProtoSecond, kData } phase = kProtoLow;
    const int limit = st->mru + kPppHdr;
    int total = 3;  // bytes of the result before the stream's next_out
    st->strm.next_out = wp + 3;
    st->strm.avail_out = 1;

    const int comp_len = chain_length(mi);
    st->strm.next_in = cur != nullptr ? mtod(cur, Bytef*) + off : nullptr;
    st->strm.avail_in = cur != nullptr ? static_cast<uInt>(cur->m_len - off) : 0;
    bool tail_fed = false;
    st->at_block = false;
    for (;;) {
        if (st->strm.avail_in == 0) {
            if (cur != nullptr) cur = cur->m_next;
            if (cur != nullptr) {
                st->strm.next_in = mtod(cur, Bytef*);
                st->strm.avail_in = static_cast<uInt>(cur->m_len);
                continue;
            }
            if (tail_fed) break;
            st->strm.next_in = const_cast<Bytef*>(kFlushTail);
            st->strm.avail_in = sizeof kFlushTail;
            tail_fed = true;
        }
        if (st->strm.avail_out == 0) {
            if (phase == kProtoLow) {
                if ((wp[3] & 1) == 0) {
                    wp[2] = wp[3];
                    phase = kProtoSecond;
                    st->strm.next_out = wp + 3;
                    st->strm.avail_out = 1;
                } else {
                    phase = kData;
                }
            } else if (phase == kProtoSecond) {
                phase = kData;
            }
            if (phase == kData) {
                const int used = static_cast<int>(st->strm.next_out - mtod(tail, uint8_t*));
                tail->m_len = used;
                total = chain_length(head);
                // Inflation ends past the receive unit: a packet may not
                // expand without bound.
                if (total > limit) {
                    kern::printf("ppp_deflate%d: exceeded mru (%d > %d)\n", st->unit, total, limit);
                    m_freem(head);
                    return DECOMP_FATALERROR;
                }
                if (M_TRAILINGSPACE(tail) == 0) {
                    struct mbuf* n = m_getcl(MBUF_NOWAIT, MT_DATA, 0);
                    if (n == nullptr) {
                        m_freem(head);
                        return DECOMP_ERROR;
                    }
                    n->m_len = 0;
                    tail->m_next = n;
                    tail = n;
                }
                int room = M_TRAILINGSPACE(tail);
                if (room > limit + 1 - total) room = limit + 1 - total;
                st->strm.next_out = mtod(tail, uint8_t*) + tail->m_len;
                st->strm.avail_out = static_cast<uInt>(room);
            }
        }
        const int r = inflate(&st->strm, tail_fed ? Z_BLOCK : Z_SYNC_FLUSH);
        // Under Z_BLOCK the inflater stops on reaching a block type: the
        // flush tail must end exactly there.
        const bool stopped = tail_fed && (st->strm.data_type & 128) != 0;
        if (r != Z_OK || (stopped && st->strm.avail_in != 0)) {
            kern::printf("z_decompress%d: inflate returned %d (%s)\n", st->unit, r == Z_OK ? Z_DATA_ERROR : r,
                         zmsg(st->strm));
            m_freem(head);
            return DECOMP_FATALERROR;
        }
        if (tail_fed && st->strm.avail_in == 0 && !stopped) {
            kern::printf("z_decompress%d: inflate returned %d (%s)\n", st->unit, Z_DATA_ERROR,
                         "need more for packet flush");
            m_freem(head);
            return DECOMP_FATALERROR;
        }
    }
    st->at_block = true;
    if (phase == kProtoLow && st->strm.avail_out != 0) {
        m_freem(head);
        return DECOMP_ERROR;
    }
    if (phase == kProtoSecond && st->strm.avail_out != 0) {
        // An even byte alone is still a one-byte protocol field.
        wp[3] = wp[2];
        wp[2] = 0;
    }
    if (phase == kProtoLow || phase == kProtoSecond) {
        tail->m_len = 4;
    } else {
        tail->m_len = static_cast<int>(st->strm.next_out - mtod(tail, uint8_t*));
    }
    const int olen = chain_length(head);
    if (olen > limit) {
        kern::printf("ppp_deflate%d: exceeded mru (%d > %d)\n", st->unit, olen, limit);
        m_freem(head);
        return DECOMP_FATALERROR;
    }
    head->m_pkthdr.pktlen = olen;
    st->stats.unc_bytes += static_cast<uint32_t>(olen);
    st->stats.unc_packets++;
    st->stats.comp_bytes += static_cast<uint32_t>(comp_len);
    st->stats.comp_packets++;
    *mop = head;
    return DECOMP_OK;
}

// Adds bytes to the inflater's history as one stored block, inflated into a
// scratch buffer.  0, or a zlib error.
static int add_history(deflate_state* st, const uint8_t* p, int len) {
    if (!st->at_block) return Z_DATA_ERROR;
    while (len > 0) {
        const int n = len > 0xffff ? 0xffff : len;
        const uint8_t hdr[5] = {0x00, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)};
        uint8_t scratch[256];
        const uint8_t* parts[2] = {hdr, p};
        const int lens[2] = {5, n};
        for (int i = 0; i < 2; i++) {
            st->strm.next_in = const_cast<Bytef*>(parts[i]);
            st->strm.avail_in = static_cast<uInt>(lens[i]);
            while (st->strm.avail_in != 0) {
                st->strm.next_out = scratch;
                st->strm.avail_out = sizeof scratch;
                const int r = inflate(&st->strm, Z_NO_FLUSH);
                if (r != Z_OK) {
                    st->at_block = false;
                    return r;
                }
            }
        }
        p += n;
        len -= n;
    }
    return Z_OK;
}

void z_incomp(void* arg, struct mbuf* mi) {
    auto* st = static_cast<deflate_state*>(arg);
    uint8_t hdr[kPppHdr];
    struct mbuf* cur;
    int off;
    if (!read_head(mi, hdr, kPppHdr, &cur, &off)) return;
    const int proto = (hdr[2] << 8) | hdr[3];
    if (!handled_proto(proto)) return;
    ++st->seqno;
    int r = hdr[2] == 0 ? add_history(st, hdr + 3, 1) : add_history(st, hdr + 2, 2);
    int rlen = 0;
    for (; r == Z_OK && cur != nullptr; cur = cur->m_next, off = 0) {
        r = add_history(st, mtod(cur, uint8_t*) + off, cur->m_len - off);
        rlen += cur->m_len - off;
    }
    if (r != Z_OK) {
        kern::printf("z_incomp%d: inflateIncomp returned %d (%s)\n", st->unit, r, zmsg(st->strm));
        return;
    }
    rlen += kPppHdr;
    st->stats.inc_bytes += static_cast<uint32_t>(rlen);
    st->stats.inc_packets++;
    st->stats.unc_bytes += static_cast<uint32_t>(rlen);
    st->stats.unc_packets++;
}

}  // extern "C"

struct compressor ppp_deflate[2] = {
    {CCP_OPT_DEFLATE, z_comp_alloc, z_comp_free, z_comp_init, z_comp_reset, z_compress, z_comp_stats,
     z_decomp_alloc, z_decomp_free, z_decomp_init, z_decomp_reset, z_decompress, z_incomp, z_comp_stats, {}, 0},
    {CCP_OPT_DEFLATE_DRAFT, z_comp_alloc, z_comp_free, z_comp_init, z_comp_reset, z_compress, z_comp_stats,
     z_decomp_alloc, z_decomp_free, z_decomp_init, z_decomp_reset, z_decompress, z_incomp, z_comp_stats, {}, 0},
};

// The built-in module "ppp_deflate": its init registers both records with
// the PPP registry, its fini takes them back (EBUSY while a unit uses one).
extern "C" int ppp_deflate_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return ppp_register_compressor(ppp_deflate, 2);
    case MODULE_CMD_FINI:
        return ppp_unregister_compressor(ppp_deflate, 2);
    case MODULE_CMD_STAT:
        return 0;
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_ppp_deflate = {MODULE_API_VERSION, MODULE_CLASS_MISC, ppp_deflate_modcmd,
                                              "ppp_deflate", nullptr};
