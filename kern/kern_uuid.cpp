// Time-based unique identifiers: a batch takes consecutive 100 ns times
// after the last batch's, on the node of the first 6-byte link-level
// address (or a random node marked as none), with a clock sequence that
// steps on when the clock has not moved past the last batch.

#include "sys/endian.h"
#include "sys/uuid.h"

#include <machine/intr.h>

#include "net/if.h"
#include "lib/libkern/libkern.h"
#include "sys/cprng.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// 100 ns intervals from 15 October 1582 to 1 January 1970.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
// A time has 60 bits, since the version takes the top 4 of the 64; sums wrap within this mask.
constexpr uint64_t kTimeMask = 0x0FFFFFFFFFFFFFFFULL;
// The sequence has 14 bits, leaving the top two of its 16 for the variant.
constexpr uint16_t kSeqMask = 0x3fff;

struct uuid_private {
    uint64_t time;  // the last time handed out; 0 none yet
    uint16_t seq;
    uint8_t node[_UUID_NODE_LEN];
};

kmutex_t uuid_mutex;
// Starts zeroed, so the first batch sees time 0 and draws a random sequence.
uuid_private uuid_last;  // uuid_mutex

// Without a link-level address the node is drawn anew on each call, so kern_uuidgen then almost
// surely finds it changed and draws a new sequence too.
void uuid_node(uint8_t node[_UUID_NODE_LEN]) {
    const int s = splvm();
    const bool found = uuid_if_linkaddr(node);
    splx(s);
    if (found) return;
    // Each draw fills two bytes, so the node length must be even.
    for (int i = 0; i < _UUID_NODE_LEN; i += 2) {
        const uint32_t r = cprng_fast32();
        node[i] = static_cast<uint8_t>(r);
        node[i + 1] = static_cast<uint8_t>(r >> 8);
    }
    node[0] |= 0x01;  // multicast: no hardware address
}

// Fractions of 100 ns are dropped, so two quick calls can return the same time; kern_uuidgen tells
// such batches apart by the sequence.
uint64_t uuid_time() {
    struct timespec ts;
    nanotime(&ts);
    const uint64_t t = static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100 +
                       kGregorianOffset;
    return t & kTimeMask;
}

// These bytes are the same in both byte orders, so the little- and big-endian encoders share this.
void enc_tail(uint8_t* p, const struct uuid* u) {
    p[8] = u->clock_seq_hi_and_reserved;
    p[9] = u->clock_seq_low;
    memcpy(p + 10, u->node, _UUID_NODE_LEN);
}
void dec_tail(const uint8_t* p, struct uuid* u) {
    u->clock_seq_hi_and_reserved = p[8];
    u->clock_seq_low = p[9];
    memcpy(u->node, p + 10, _UUID_NODE_LEN);
}

}  // namespace

extern "C" {

// Must run before the first kern_uuidgen. The mutex may sleep, so identifiers cannot be generated
// from interrupt handlers.
void uuid_init(void) { mutex_init(&uuid_mutex, MUTEX_DEFAULT, SPL_NONE); }

// Reserves a run of times under the mutex, then builds the identifiers from local copies. On a
// copyout error the entries already stored remain and the reserved times are not given back.
int kern_uuidgen(struct uuid* store, size_t count, bool to_user) {
    uint8_t node[_UUID_NODE_LEN];
    mutex_enter(&uuid_mutex);
    uuid_node(node);
    const uint64_t time = uuid_time();
    uint16_t seq;
    if (uuid_last.time == 0 || memcmp(uuid_last.node, node, sizeof node) != 0)
        seq = static_cast<uint16_t>(cprng_fast32() & kSeqMask);
    else if (time <= uuid_last.time)
        seq = static_cast<uint16_t>((uuid_last.seq + 1) & kSeqMask);
    else
        seq = uuid_last.seq;
    // The batch owns every time up to its last one.
    uuid_last.time = (time + count - 1) & kTimeMask;
    uuid_last.seq = seq;
    memcpy(uuid_last.node, node, sizeof node);
    // Released before the loop because copyout may fault and sleep; the range is already recorded,
    // so other callers cannot take it.
    mutex_exit(&uuid_mutex);

    struct uuid u;
    // The top bits 10 mark the variant: sequence 0x2abc gives the bytes 0xaa and 0xbc.
    u.clock_seq_hi_and_reserved = static_cast<uint8_t>((seq >> 8) | 0x80);
    u.clock_seq_low = static_cast<uint8_t>(seq);
    memcpy(u.node, node, sizeof node);
    uint64_t t = time;
    for (size_t i = 0; i < count; i++, t = (t + 1) & kTimeMask) {
        // For 1 January 1970 t is 0x01B21DD213814000, which splits into 0x13814000, 0x1DD2 and,
        // with version 1 in the top four bits, 0x11B2.
        u.time_low = static_cast<uint32_t>(t);
        u.time_mid = static_cast<uint16_t>(t >> 32);
        u.time_hi_and_version = static_cast<uint16_t>(((t >> 48) & 0x0fff) | 0x1000);
        if (to_user) {
            const int error = copyout(&u, store + i, sizeof u);
            if (error != 0) return error;
        } else {
            memcpy(store + i, &u, sizeof u);
        }
    }
    return 0;
}

int uuidgen(struct uuid* store, int count) {
    // A negative count becomes 0 here; cast directly, it would turn into a huge size_t.
    return kern_uuidgen(store, count > 0 ? static_cast<size_t>(count) : 0, false);
}

int sys_uuidgen(struct lwp*, const struct sys_uuidgen_args* uap, register_t*) {
    const int count = SCARG(uap, count);
    // Checked before any state is touched, so a refused call uses up no times.
    if (count < 1 || count > UUIDGEN_MAX) return EINVAL;
    return kern_uuidgen(SCARG(uap, store), static_cast<size_t>(count), true);
}

int uuid_snprintf(char* buf, size_t size, const struct uuid* u) {
    // The sequence is read as one big-endian pair starting at its high byte, so the low byte must
    // follow directly in the struct.
    return snprintf(buf, size, "%08x-%04x-%04x-%04x-%04x%04x%04x", static_cast<u_int>(u->time_low), u->time_mid,
                    u->time_hi_and_version, be16dec(&u->clock_seq_hi_and_reserved), be16dec(u->node),
                    be16dec(u->node + 2), be16dec(u->node + 4));
}

int uuid_printf(const struct uuid* u) {
    char buf[UUID_STR_LEN];
    (void)uuid_snprintf(buf, sizeof buf, u);
    printf("%s", buf);
    return 0;
}

// Only the first three fields are swapped: a time_low of 0x00112233 is stored as 33 22 11 00. buf
// needs 16 bytes and no alignment.
void uuid_enc_le(void* buf, const struct uuid* u) {
    auto* p = static_cast<uint8_t*>(buf);
    le32enc(p, u->time_low);
    le16enc(p + 4, u->time_mid);
    le16enc(p + 6, u->time_hi_and_version);
    enc_tail(p, u);
}

void uuid_dec_le(const void* buf, struct uuid* u) {
    const auto* p = static_cast<const uint8_t*>(buf);
    u->time_low = le32dec(p);
    u->time_mid = le16dec(p + 4);
    u->time_hi_and_version = le16dec(p + 6);
    dec_tail(p, u);
}

void uuid_enc_be(void* buf, const struct uuid* u) {
    auto* p = static_cast<uint8_t*>(buf);
    be32enc(p, u->time_low);
    be16enc(p + 4, u->time_mid);
    be16enc(p + 6, u->time_hi_and_version);
    enc_tail(p, u);
}

// The byte order is not recorded in the buffer, so data from uuid_enc_le must go to uuid_dec_le
// instead.
void uuid_dec_be(const void* buf, struct uuid* u) {
    const auto* p = static_cast<const uint8_t*>(buf);
    u->time_low = be32dec(p);
    u->time_mid = be16dec(p + 4);
    u->time_hi_and_version = be16dec(p + 6);
    dec_tail(p, u);
}

}  // extern "C"
