// BSD-Compress (RFC 1977): LZW over each PPP packet with the dictionary
// carried from packet to packet; the built-in module "ppp_bsdcomp" hands its
// record to the PPP compressor registry.

#include <stddef.h>
#include <stdint.h>

#include "net/ppp-comp.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/systm.h"

// Compresses packets into variable-width LZW codes and expands them again, with one bsd_db per
// direction holding the dictionary, code width and ratio counters. The alloc functions size that
// state from the negotiated option, an init function must then empty the hash table, and only
// after that may packets pass through. Compressor and decompressor never exchange the dictionary:
// each rebuilds it from the data, so every change to max_ent, n_bits or the counters has to happen
// at the same point on both ends. A packet that travels uncompressed still goes through bsd_incomp
// on the receiving side for that reason. The sequence number exposes a lost packet, after which
// the two dictionaries no longer match.
#define BSD_VERSION 1
#define BSD_INIT_BITS 9
#define BSD_MIN_BITS 9
#define BSD_MAX_BITS 15
#define CLEAR 256
#define FIRST 257
// Larger than the codem1 of any assignable code: with 15 bits the last code is 32767, stored as
// 32766. It is also at least max_ent at all times, so the test in dict_lookup sees such a slot as
// empty.
#define BADCODEM1 0x7fff
#define CHECK_GAP 10000
#define RATIO_MAX 0x7fffff
#define RATIO_SCALE_LOG 8
#define BSD_OVHD 6  // PPP header and sequence number in front of the codes
#define PPP_HDRLEN 4

// One array serves two unrelated indexings. fcode and codem1 belong to the hash slot with this
// index, while cptr belongs to the code with this number, so an element's fields usually describe
// different strings.
struct bsd_dict {
    uint32_t fcode;   // suffix << 16 | prefix
    uint16_t codem1;  // code - 1 held in this slot; BADCODEM1 when empty
    uint16_t cptr;    // for the code equal to this index: the slot that holds it
};

struct bsd_db {
    int totlen;
    unsigned hsize;
    uint8_t hshift;
    // Width of the next code to write or read; starts at 9 and grows up to maxbits.
    uint8_t n_bits;
    uint8_t maxbits;
    uint8_t debug;
    uint8_t unit;
    uint16_t seqno;
    unsigned hdrlen;
    unsigned mru;
    unsigned maxmaxcode;
    // Highest code assigned so far. It also decides which slots are live, since a slot counts as
    // occupied only while its codem1 is below max_ent.
    unsigned max_ent;
    // in_count and bytes_out measure uncompressed and compressed bytes since the last clear,
    // scaled down now and then by bsd_check. They steer the clearing decision, so both ends must
    // add the same amounts; the counters further down are statistics only.
    unsigned in_count;
    unsigned bytes_out;
    unsigned ratio;
    unsigned checkpoint;
    unsigned clear_count;
    unsigned incomp_count;
    unsigned incomp_bytes;
    unsigned uncomp_count;
    unsigned uncomp_bytes;
    unsigned comp_count;
    unsigned comp_bytes;
    uint16_t* lens;  // decompressor only
    // hsize struct bsd_dict entries follow, in the same allocation.
};

namespace {

// The table begins right behind the header, which is why bsd_alloc sizes both as one block.
struct bsd_dict* dict_of(struct bsd_db* db) { return reinterpret_cast<struct bsd_dict*>(db + 1); }

// Empties the dictionary without touching the table: lowering max_ent to 256 makes every slot with
// codem1 of 256 or more read as free. The stale contents stay behind, and dict_add has to deal
// with them as codes are assigned again.
void bsd_clear(struct bsd_db* db) {
    db->clear_count++;
    db->max_ent = FIRST - 1;
    db->n_bits = BSD_INIT_BITS;
    db->ratio = 0;
    db->bytes_out = 0;
    db->in_count = 0;
    db->checkpoint = CHECK_GAP;
}

// 1 when the dictionary was cleared because compression got worse.
int bsd_check(struct bsd_db* db) {
    // Ratios are judged about once per 10000 input bytes, so the decision depends on counters that
    // both ends keep alike.
    if (db->in_count < db->checkpoint) return 0;
    // Taking a quarter off both counters leaves their quotient nearly unchanged, gives recent
    // packets more weight and keeps in_count small enough for the shift by 8 below.
    if (db->in_count >= RATIO_MAX || db->bytes_out >= RATIO_MAX) {
        db->in_count -= db->in_count / 4;
        db->bytes_out -= db->bytes_out / 4;
    }
    db->checkpoint = db->in_count + CHECK_GAP;
    // While codes are still free the dictionary can adapt by growing, so a clear is considered
    // only once it is full.
    if (db->max_ent >= db->maxmaxcode) {
        unsigned new_ratio = db->in_count << RATIO_SCALE_LOG;
        if (db->bytes_out != 0) new_ratio /= db->bytes_out;
        // The ratio is fixed point with 8 fraction bits: 20000 bytes in and 10000 out give 512,
        // and 256 means no gain. A drop since the last checkpoint, or output larger than input,
        // triggers the clear.
        if (new_ratio < db->ratio || new_ratio < (1u << RATIO_SCALE_LOG)) {
            bsd_clear(db);
            return 1;
        }
        db->ratio = new_ratio;
    }
    return 0;
}

// The decoder grows at the same points, so both ends read and write the
// next code with the same width.
void grow_at_boundary(struct bsd_db* db) {
    // With 9-bit codes this fires when max_ent reaches 511, as the next code, 512, needs 10 bits.
    // At maxmaxcode the width stays put because no further code will be assigned.
    if (db->max_ent >= (1u << db->n_bits) - 1 && db->max_ent < db->maxmaxcode) db->n_bits++;
}

// Looks up (prefix, c): the code, or -1 with *slot the empty slot to take.
int dict_lookup(struct bsd_db* db, unsigned prefix, unsigned c, unsigned* slot) {
    struct bsd_dict* dict = dict_of(db);
    uint32_t fcode = (static_cast<uint32_t>(c) << 16) + prefix;
    // Below hsize for every code size: the table's sizes and shifts are
    // chosen so, and the board has no divide instruction to spare.
    unsigned hval = (c << db->hshift) ^ prefix;
    // A step of zero would probe the same slot forever. Table sizes are prime, so any other step
    // reaches every slot, and there are more slots than codes, so the search ends at a match or a
    // free slot.
    unsigned disp = hval == 0 ? 1 : hval;
    for (;;) {
        struct bsd_dict* d = &dict[hval];
        // Covers BADCODEM1 as well as leftovers from before a clear. This test must precede the
        // fcode comparison, or a stale slot could match and return a code that is not currently
        // assigned.
        if (d->codem1 >= db->max_ent) {
            *slot = hval;
            return -1;
        }
        if (d->fcode == fcode) return d->codem1 + 1;
        hval += disp;
        // Both terms are below hsize, so one subtraction replaces the modulo.
        if (hval >= db->hsize) hval -= db->hsize;
    }
}

// Assigns code max_ent + 1 to (prefix, c) in slot.
void dict_add(struct bsd_db* db, unsigned prefix, unsigned c, unsigned slot) {
    struct bsd_dict* dict = dict_of(db);
    unsigned code = db->max_ent + 1;
    // A slot that still names this code from before a clear would come
    // back to life once max_ent passes it again.
    struct bsd_dict* old = &dict[dict[code].cptr];
    if (old->codem1 == code - 1) old->codem1 = BADCODEM1;
    dict[slot].fcode = (static_cast<uint32_t>(c) << 16) + prefix;
    dict[slot].codem1 = static_cast<uint16_t>(code - 1);
    dict[code].cptr = static_cast<uint16_t>(slot);
    // A string is its prefix plus one byte, so lengths build up from the 1 that bsd_init stores
    // for each single byte. The decompressor needs them to know where a string ends before writing
    // it backwards.
    if (db->lens != nullptr) db->lens[code] = static_cast<uint16_t>(db->lens[prefix] + 1);
    db->max_ent = code;
}

// Reads a packet's bytes across its mbufs.
struct byte_reader {
    struct mbuf* m;
    int off;
    // Steps over empty mbufs and returns -1 at the end of the chain, again on each later call.
    // Callers can therefore read several header bytes in a row and test afterwards.
    int next() {
        while (m != nullptr && off >= m->m_len) {
            m = m->m_next;
            off = 0;
        }
        if (m == nullptr) return -1;
        return mtod(m, uint8_t*)[off++];
    }
    bool at_end() {
        while (m != nullptr && off >= m->m_len) {
            m = m->m_next;
            off = 0;
        }
        return m == nullptr;
    }
};

// Returns the code size, or 0 if the option is unacceptable. The third byte carries the version in
// its top 3 bits and the size in the low 5: 0x2f is version 1 with 15 bits.
int parse_options(const uint8_t* options, int opt_len) {
    if (options == nullptr || opt_len < 3 || options[0] != CCP_OPT_BSD_COMPRESS || options[1] != 3) return 0;
    int bits = options[2] & 0x1f;
    if ((options[2] >> 5) != BSD_VERSION || bits < BSD_MIN_BITS || bits > BSD_MAX_BITS) return 0;
    return bits;
}

void* bsd_alloc(uint8_t* options, int opt_len, bool decomp) {
    int bits = parse_options(options, opt_len);
    if (bits == 0) return nullptr;
    unsigned hsize;
    uint8_t hshift;
    // Each hshift spreads the suffix byte over the top bits of the code range: for 15 bits, 255 <<
    // 7 is 32640, and the XOR with a prefix stays below 32768, inside 35023 slots. Size and shift
    // have to be changed together. Sizes 9 to 12 share the smallest table.
    switch (bits) {
    case 13:
        hsize = 9001, hshift = 5;
        break;
    case 14:
        hsize = 18013, hshift = 6;
        break;
    case 15:
        hsize = 35023, hshift = 7;
        break;
    default:
        hsize = 5003, hshift = 4;
        break;
    }
    size_t totlen = sizeof(struct bsd_db) + hsize * sizeof(struct bsd_dict);
    auto* db = static_cast<struct bsd_db*>(kern_malloc(totlen, M_NONBLOCK | M_ZEROFILL));
    if (db == nullptr) return nullptr;
    if (decomp) {
        db->lens = static_cast<uint16_t*>(kern_malloc((1u << bits) * sizeof(uint16_t), M_NONBLOCK));
        if (db->lens == nullptr) {
            kern_free(db);
            return nullptr;
        }
    }
    db->totlen = static_cast<int>(totlen);
    db->hsize = hsize;
    db->hshift = hshift;
    db->maxmaxcode = (1u << bits) - 1;
    db->maxbits = static_cast<uint8_t>(bits);
    return db;
}

void* bsd_comp_alloc(uint8_t* options, int opt_len) { return bsd_alloc(options, opt_len, false); }
void* bsd_decomp_alloc(uint8_t* options, int opt_len) { return bsd_alloc(options, opt_len, true); }

void bsd_free(void* state) {
    auto* db = static_cast<struct bsd_db*>(state);
    kern_free(db->lens);
    kern_free(db);
}

void bsd_reset(void* state) {
    auto* db = static_cast<struct bsd_db*>(state);
    db->seqno = 0;
    bsd_clear(db);
    // bsd_clear counts itself, and a reset should start from zero clears.
    db->clear_count = 0;
}

int bsd_init(struct bsd_db* db, uint8_t* options, int opt_len, int unit, int hdrlen, int mru, int debug,
             bool decomp) {
    // The table was sized at allocation, so init accepts only an option with the same code size. A
    // malformed option yields 0, which never equals maxbits.
    if (parse_options(options, opt_len) != db->maxbits) return 0;
    if (decomp && db->lens == nullptr) return 0;
    if (decomp)
        for (unsigned i = 0; i < 256; i++) db->lens[i] = 1;
    struct bsd_dict* dict = dict_of(db);
    // Marks every slot empty explicitly, since a zeroed codem1 would look like an assigned code.
    for (unsigned i = 0; i < db->hsize; i++) {
        dict[i].codem1 = BADCODEM1;
        dict[i].cptr = 0;
    }
    db->unit = static_cast<uint8_t>(unit);
    db->hdrlen = static_cast<unsigned>(hdrlen);
    db->mru = static_cast<unsigned>(mru);
    if (debug) db->debug = 1;
    bsd_reset(db);
    return 1;
}

int bsd_comp_init(void* state, uint8_t* options, int opt_len, int unit, int hdrlen, int debug) {
    return bsd_init(static_cast<struct bsd_db*>(state), options, opt_len, unit, hdrlen, 0, debug, false);
}

int bsd_decomp_init(void* state, uint8_t* options, int opt_len, int unit, int hdrlen, int mru, int debug) {
    return bsd_init(static_cast<struct bsd_db*>(state), options, opt_len, unit, hdrlen, mru, debug, true);
}

// The compressor's output: bytes go into an mbuf chain while one can be
// had and the packet may still come out smaller than maxolen; the count goes
// on regardless.
struct code_writer {
    struct mbuf* head;
    struct mbuf* cur;
    unsigned maxolen;
    unsigned count;  // code bytes
    uint32_t accm;
    unsigned bitno;  // free bits at the bottom of accm

    // Counts the byte even when there is no chain to store it in, because the caller needs the
    // full length to decide the packet's fate and to return it.
    void put_byte(uint8_t b) {
        count++;
        if (head == nullptr) return;
        if (count + BSD_OVHD > maxolen) {
            // Too long to be sent compressed: the bytes are no longer needed.
            m_freem(head);
            head = cur = nullptr;
            return;
        }
        if (M_TRAILINGSPACE(cur) == 0) {
            // Room still permitted, including the byte in hand; it decides between a cluster and a
            // plain mbuf.
            unsigned left = maxolen - (count + BSD_OVHD) + 1;
            struct mbuf* n = left > MLEN ? m_getcl(MBUF_NOWAIT, MT_DATA, 0) : m_get(MBUF_NOWAIT, MT_DATA);
            if (n == nullptr) {
                m_freem(head);
                head = cur = nullptr;
                return;
            }
            n->m_len = 0;
            cur->m_next = n;
            cur = n;
        }
        mtod(cur, uint8_t*)[cur->m_len++] = b;
    }
    // Codes are packed from the top bit down. Starting empty, the 9-bit code 0x21 moves bitno from
    // 32 to 23, one byte 0x10 goes out, and bitno ends at 31 with a single bit waiting.
    void put_code(unsigned code, unsigned n_bits) {
        bitno -= n_bits;
        accm |= static_cast<uint32_t>(code) << bitno;
        while (bitno <= 24) {
            put_byte(static_cast<uint8_t>(accm >> 24));
            accm <<= 8;
            bitno += 8;
        }
    }
    // Bytes so far with a partly filled one counted whole.
    unsigned bytes() const { return count + (bitno < 32 ? 1 : 0); }
    void pad() {
        // Fills the unused low bits with ones. With bitno at 27, five bits are taken and the mask
        // is 0x07. The padding is under 8 bits, shorter than any code, so the decoder cannot
        // mistake it for one.
        if (bitno < 32) put_byte(static_cast<uint8_t>((accm >> 24) | (0xffu >> (32 - bitno))));
        bitno = 32;
    }
};

int bsd_compress(void* state, struct mbuf** mret, struct mbuf* mp, int slen, int maxolen) {
    auto* db = static_cast<struct bsd_db*>(state);
    byte_reader in{mp, 0};
    int addr = in.next(), ctrl = in.next(), proto_hi = in.next(), proto = in.next();
    *mret = nullptr;
    // Only protocols 0x21 to 0xf9 with a zero high byte are compressed. The sequence number and
    // dictionary stay untouched here, matching the same early return in bsd_incomp.
    if (proto_hi != 0 || proto < 0x21 || proto > 0xf9 || addr < 0 || ctrl < 0) return slen;
    // Output longer than the packet itself is useless, so the limit is the smaller of the two.
    if (slen < maxolen) maxolen = slen;

    code_writer w{nullptr, nullptr, static_cast<unsigned>(maxolen), 0, 0, 32};
    size_t first_room = static_cast<size_t>(maxolen) + db->hdrlen;
    struct mbuf* m = first_room > MLEN ? m_getcl(MBUF_NOWAIT, MT_DATA, 0) : m_get(MBUF_NOWAIT, MT_DATA);
    // Without an mbuf the loop below still runs in full: the dictionary must advance for this
    // packet whether or not its output can be kept.
    if (m != nullptr && static_cast<size_t>(M_TRAILINGSPACE(m)) < db->hdrlen + BSD_OVHD) {
        m_freem(m);
        m = nullptr;
    }
    if (m != nullptr) {
        m->m_data += db->hdrlen;
        uint8_t* p = mtod(m, uint8_t*);
        p[0] = static_cast<uint8_t>(addr);
        p[1] = static_cast<uint8_t>(ctrl);
        p[2] = 0x00;
        p[3] = 0xfd;
        p[4] = static_cast<uint8_t>(db->seqno >> 8);
        p[5] = static_cast<uint8_t>(db->seqno);
        m->m_len = BSD_OVHD;
        w.head = w.cur = m;
    }
    // Advances even if the packet ends up going out uncompressed; bsd_incomp advances the peer's
    // number in that case.
    db->seqno++;

    // The low protocol byte is the first byte of the LZW input. For 21 61 61 61 on a cleared
    // dictionary the loop writes 0x21, adds 257 for (21,61), writes 0x61, adds 258 for (61,61),
    // and finally writes 258.
    unsigned ent = static_cast<unsigned>(proto);
    unsigned ilen = 1;
    for (int c; (c = in.next()) >= 0;) {
        ilen++;
        unsigned slot;
        int code = dict_lookup(db, ent, static_cast<unsigned>(c), &slot);
        if (code >= 0) {
            ent = static_cast<unsigned>(code);
            continue;
        }
        w.put_code(ent, db->n_bits);
        if (db->max_ent < db->maxmaxcode) {
            // Widening comes after put_code and before the new entry. The decoder assigns each
            // code one step later, so with max_ent at 511 here, the code just written is still
            // read as 9 bits and the next one as 10.
            if (db->max_ent >= (1u << db->n_bits) - 1) db->n_bits++;
            dict_add(db, ent, static_cast<unsigned>(c), slot);
        }
        ent = static_cast<unsigned>(c);
    }
    w.put_code(ent, db->n_bits);
    // Taken before a possible CLEAR and before padding, so that the total equals the byte count
    // the receiver arrives at.
    db->bytes_out += w.bytes();
    db->in_count += ilen;
    // CLEAR goes out in the width the receiver reads before it clears.
    unsigned n_bits = db->n_bits;
    if (bsd_check(db)) w.put_code(CLEAR, n_bits);
    w.pad();
    grow_at_boundary(db);

    db->uncomp_count++;
    db->uncomp_bytes += ilen;
    unsigned olen = w.count + BSD_OVHD;
    // Too long: the length is returned with *mret null. The dictionary changes remain, as the peer
    // will make the same ones from the uncompressed packet.
    if (olen > static_cast<unsigned>(maxolen)) {
        if (w.head != nullptr) m_freem(w.head);
        db->incomp_count++;
        db->incomp_bytes += ilen;
    } else {
        db->comp_count++;
        // The 2 is the sequence number; the PPP header is left out on both sides of the ratio.
        db->comp_bytes += w.count + 2;
        *mret = w.head;
    }
    return static_cast<int>(olen);
}

// Runs the compressor's steps on a packet that arrived uncompressed, without producing output, so
// that dictionary, width and counters end up where the sender's did. Any change to the loop in
// bsd_compress has to be repeated here.
void bsd_incomp(void* state, struct mbuf* dmsg) {
    auto* db = static_cast<struct bsd_db*>(state);
    byte_reader in{dmsg, 0};
    int addr = in.next(), ctrl = in.next(), proto_hi = in.next(), proto = in.next();
    if (proto_hi != 0 || proto < 0x21 || proto > 0xf9 || addr < 0 || ctrl < 0) return;
    db->seqno++;
    unsigned ent = static_cast<unsigned>(proto);
    unsigned ilen = 1;
    unsigned bitno = 7;  // so that bitno / 8 rounds the bits up to bytes
    for (int c; (c = in.next()) >= 0;) {
        ilen++;
        unsigned slot;
        int code = dict_lookup(db, ent, static_cast<unsigned>(c), &slot);
        if (code >= 0) {
            ent = static_cast<unsigned>(code);
            continue;
        }
        bitno += db->n_bits;
        if (db->max_ent < db->maxmaxcode) {
            if (db->max_ent >= (1u << db->n_bits) - 1) db->n_bits++;
            dict_add(db, ent, static_cast<unsigned>(c), slot);
        }
        ent = static_cast<unsigned>(c);
    }
    bitno += db->n_bits;
    db->bytes_out += bitno / 8;
    db->in_count += ilen;
    (void)bsd_check(db);
    db->incomp_count++;
    db->incomp_bytes += ilen;
    db->uncomp_count++;
    db->uncomp_bytes += ilen;
    grow_at_boundary(db);
}

// Writes the string of code backwards ending just before end; its first
// byte.
uint8_t write_string(struct bsd_db* db, unsigned code, uint8_t* end) {
    struct bsd_dict* dict = dict_of(db);
    uint8_t* p = end;
    while (code > 255) {
        uint32_t fc = dict[dict[code].cptr].fcode;
        *--p = static_cast<uint8_t>(fc >> 16);
        code = fc & 0xffff;
    }
    *--p = static_cast<uint8_t>(code);
    return *p;
}

int bsd_decompress(void* state, struct mbuf* cmp, struct mbuf** dmpp) {
    auto* db = static_cast<struct bsd_db*>(state);
    *dmpp = nullptr;
    byte_reader in{cmp, 0};
    int addr = in.next(), ctrl = in.next();
    (void)in.next();
    (void)in.next();
    int s_hi = in.next(), s_lo = in.next();
    if (s_lo < 0) return DECOMP_ERROR;
    unsigned seq = static_cast<unsigned>(s_hi << 8 | s_lo);
    // A gap means a packet was missed and the dictionary is out of step. The expected number is
    // left as it was.
    if (seq != db->seqno) {
        if (db->debug) printf("bsd_decomp%d: bad sequence # %d, expected %d\n", db->unit, seq, db->seqno);
        return DECOMP_ERROR;
    }
    db->seqno = static_cast<uint16_t>(seq + 1);

    struct mbuf* dmp = m_getcl(MBUF_NOWAIT, MT_DATA, M_PKTHDR);
    if (dmp == nullptr) return DECOMP_ERROR;
    dmp->m_data += db->hdrlen;
    uint8_t* wptr = mtod(dmp, uint8_t*);
    wptr[0] = static_cast<uint8_t>(addr);
    wptr[1] = static_cast<uint8_t>(ctrl);
    wptr[2] = 0;
    wptr += 3;
    dmp->m_len = 3;
    struct mbuf* mp = dmp;
    // Address, control and the high protocol byte are written directly; the low protocol byte
    // comes out of the first code.
    int total = 3;

    unsigned ilen = 0, explen = 0;
    uint32_t accm = 0;
    unsigned bits = 0;
    // CLEAR doubles as "no previous code in this packet", since strings do not continue across
    // packets.
    unsigned oldcode = CLEAR;
    uint8_t finchar = 0;
    // Frees the whole output chain; the input chain stays with the caller on every path.
    auto fail = [&](int result) {
        m_freem(dmp);
        return result;
    };
    for (;;) {
        while (bits < db->n_bits) {
            int b = in.next();
            if (b < 0) break;
            ilen++;
            accm = accm << 8 | static_cast<uint32_t>(b);
            bits += 8;
        }
        // Fewer bits than a code at the end of input are the sender's padding.
        if (bits < db->n_bits) break;
        bits -= db->n_bits;
        unsigned incode = (accm >> bits) & ((1u << db->n_bits) - 1);
        accm &= (1u << bits) - 1;

        if (incode == CLEAR) {
            // The sender emits CLEAR only as the last code of a packet, so bytes after it mean the
            // stream is corrupt.
            if (!in.at_end()) {
                if (db->debug) printf("bsd_decomp%d: bad CLEAR\n", db->unit);
                return fail(DECOMP_FATALERROR);
            }
            bsd_clear(db);
            // The sender cleared its counters after adding this packet, so nothing of it may be
            // added here either.
            explen = ilen = 0;
            break;
        }
        // A correct peer sends at most the code this very step defines
        // (max_ent + 1); anything above names a string that does not exist.
        if (incode > db->max_ent + 1 || incode > db->maxmaxcode ||
            (incode > db->max_ent && oldcode == CLEAR)) {
            if (db->debug) {
                printf("bsd_decomp%d: bad code 0x%x oldcode=0x%x ", db->unit, incode, oldcode);
                printf("max_ent=0x%x explen=%d seqno=%d\n", db->max_ent, explen, db->seqno);
            }
            return fail(DECOMP_FATALERROR);
        }
        // The code may be the one this step is about to define. In the example 21 61 61 61, code
        // 258 arrives while max_ent is 257: its string is the previous one plus that string's own
        // first byte, 61 61.
        bool kwkwk = incode > db->max_ent;
        unsigned codelen = kwkwk ? db->lens[oldcode] + 1u : db->lens[incode];
        explen += codelen;
        // The extra 1 allows for the low protocol byte, which explen includes.
        if (explen > db->mru + 1) {
            if (db->debug) printf("bsd_decomp%d: ran out of mru\n", db->unit);
            return fail(DECOMP_FATALERROR);
        }
        // A string is written backwards in one piece, so it must fit within a single mbuf.
        if (static_cast<unsigned>(M_TRAILINGSPACE(mp)) < codelen) {
            struct mbuf* n = m_getcl(MBUF_NOWAIT, MT_DATA, 0);
            if (n == nullptr || static_cast<unsigned>(M_TRAILINGSPACE(n)) < codelen) {
                if (n != nullptr) m_freem(n);
                return fail(DECOMP_ERROR);
            }
            n->m_len = 0;
            mp->m_next = n;
            mp = n;
            wptr = mtod(mp, uint8_t*);
        }
        if (kwkwk) {
            // Leaves the last position free, because the closing byte is known only once the first
            // has been written.
            finchar = write_string(db, oldcode, wptr + codelen - 1);
            wptr[codelen - 1] = finchar;
        } else {
            finchar = write_string(db, incode, wptr + codelen);
        }
        wptr += codelen;
        mp->m_len += static_cast<int>(codelen);
        total += static_cast<int>(codelen);

        // The first code of a packet has no predecessor to extend, which mirrors the sender adding
        // nothing after its last code.
        if (oldcode != CLEAR && db->max_ent < db->maxmaxcode) {
            unsigned slot;
            if (dict_lookup(db, oldcode, finchar, &slot) < 0) dict_add(db, oldcode, finchar, slot);
            grow_at_boundary(db);
        }
        oldcode = incode;
    }
    dmp->m_pkthdr.pktlen = total;

    db->bytes_out += ilen;
    db->in_count += explen;
    // Both ends run the same check on the same totals, so a clear falling due here should already
    // have arrived as CLEAR.
    if (bsd_check(db) && db->debug) printf("bsd_decomp%d: peer should have cleared dictionary\n", db->unit);
    db->comp_count++;
    db->comp_bytes += ilen + 2;
    db->uncomp_count++;
    db->uncomp_bytes += explen;
    *dmpp = dmp;
    return DECOMP_OK;
}

void bsd_comp_stats(void* state, struct compstat* stats) {
    auto* db = static_cast<struct bsd_db*>(state);
    stats->unc_bytes = db->uncomp_bytes;
    stats->unc_packets = db->uncomp_count;
    stats->comp_bytes = db->comp_bytes;
    stats->comp_packets = db->comp_count;
    stats->inc_bytes = db->incomp_bytes;
    stats->inc_packets = db->incomp_count;
    unsigned out = db->bytes_out;
    unsigned in = db->in_count;
    // Scales by 256 on whichever side cannot overflow: up to RATIO_MAX the input fits 32 bits
    // after the shift, beyond it the output is reduced instead. 3000 in and 1000 out give 768.
    if (in <= RATIO_MAX)
        in <<= RATIO_SCALE_LOG;
    else
        out >>= RATIO_SCALE_LOG;
    if (out != 0) in /= out;
    stats->ratio = in;
}

}  // namespace

// Filled by position: the compressor's functions first, then the decompressor's. Free, reset and
// statistics appear twice because both directions use the same bsd_db layout.
struct compressor ppp_bsd_compress = {
    CCP_OPT_BSD_COMPRESS,
    bsd_comp_alloc,
    bsd_free,
    bsd_comp_init,
    bsd_reset,
    bsd_compress,
    bsd_comp_stats,
    bsd_decomp_alloc,
    bsd_free,
    bsd_decomp_init,
    bsd_reset,
    bsd_decompress,
    bsd_incomp,
    bsd_comp_stats,
    {nullptr, nullptr},
    0,
};

extern "C" int ppp_bsdcomp_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return ppp_register_compressor(&ppp_bsd_compress, 1);
    case MODULE_CMD_FINI:
        return ppp_unregister_compressor(&ppp_bsd_compress, 1);
    case MODULE_CMD_STAT:
        return 0;
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_ppp_bsdcomp = {MODULE_API_VERSION, MODULE_CLASS_MISC, ppp_bsdcomp_modcmd,
                                              "ppp_bsdcomp", nullptr};
