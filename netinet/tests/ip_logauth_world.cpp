// The tests' filter instance, packets, user memory and recorders
// (ip_logauth_world.h).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include "netinet/tests/ip_logauth_world.h"

#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/ip_state.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/uio.h"

namespace fw {

// These globals are shared by all tests in the program: the wrappers below fill them and tests
// read them or set the answers. The world constructor resets all but `states`, which its
// destructor empties.
std::vector<fake_state*> states;
std::vector<injected> injections;
int inject_result;
int priv_result;
std::vector<ipf_nat_session*> nat_inserts;
int nat_insert_result;
int nat_setqueues;
std::vector<bytes> state_makes;
std::vector<ipf_rule*> state_make_rules;
int state_setqueues;
int state_insert_result;

namespace {

// Stores the high byte first, as packets carry it: 1000 becomes 0x03, 0xe8.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Writes just the fields that the tests depend on; the other header bytes keep the fill value. A
// payload too short for its protocol's header is left as it is, which lets a test build truncated
// packets.
void l4(uint8_t proto, uint8_t* p, size_t payload) {
    if (proto == 17 && payload >= 8) {
        put16(p, 1000);
        put16(p + 2, 2000);
        put16(p + 4, static_cast<uint16_t>(payload));
    } else if (proto == 6 && payload >= 20) {
        put16(p, 1000);
        put16(p + 2, 2000);
        // A header length of five words, 20 bytes without options, and then the ACK flag alone.
        p[12] = 0x50;
        p[13] = 0x10;
    } else if ((proto == 1 || proto == 58) && payload >= 8) {
        p[0] = proto == 1 ? 8 : 128;  // echo request
        p[1] = 0;
    }
}

// User memory: one arena mapped below 2 GiB, handed out in order.
uint8_t* arena;
// Offset of the next unused byte in the arena; it goes back to zero when a request no longer fits.
size_t arena_used;
constexpr size_t arena_size = 8 << 20;

}  // namespace

bytes ipv4(uint8_t proto, size_t payload, uint16_t id, uint16_t frag, uint8_t fill) {
    bytes b(20 + payload, fill);
    b[0] = 0x45;
    b[1] = 0;
    // The total length includes the 20 header bytes, so a payload of 40 gives 60.
    put16(&b[2], static_cast<uint16_t>(b.size()));
    put16(&b[4], id);
    put16(&b[6], frag);
    b[8] = 64;
    b[9] = proto;
    b[10] = b[11] = 0;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    memcpy(&b[12], src, 4);
    memcpy(&b[16], dst, 4);
    // Only the 13 offset bits decide: a first fragment with just the more-fragments bit, 0x2000,
    // still gets a layer-4 header, while any other offset leaves plain fill there.
    if ((frag & 0x1fff) == 0) l4(proto, &b[20], payload);
    return b;
}

bytes ipv6(uint8_t proto, size_t payload, uint8_t fill) {
    bytes b(40 + payload, fill);
    b[0] = 0x60;
    b[1] = b[2] = b[3] = 0;
    // Unlike the IPv4 total length, this one leaves out the 40 header bytes.
    put16(&b[4], static_cast<uint16_t>(payload));
    b[6] = proto;
    b[7] = 64;
    memset(&b[8], 0, 32);
    // Both addresses share a prefix and differ in their last byte, 1 for the source and 2 for the
    // destination.
    b[8] = 0x20, b[9] = 0x01, b[10] = 0x0d, b[11] = 0xb8, b[23] = 1;
    b[24] = 0x20, b[25] = 0x01, b[26] = 0x0d, b[27] = 0xb8, b[39] = 2;
    l4(proto, &b[40], payload);
    return b;
}

mbuf* chain(const bytes& b, size_t first) {
    mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    size_t n = first < b.size() ? first : b.size();
    // No external storage is attached, so the first buffer can hold at most MHLEN bytes whatever
    // the caller asked for; the loop below puts the rest into plain buffers of up to MLEN.
    if (n > MHLEN) n = MHLEN;
    memcpy(mtod(m, uint8_t*), b.data(), n);
    m->m_len = static_cast<int>(n);
    // Only the first buffer carries a packet length, and it covers the whole chain: 60 bytes split
    // at 28 give m_len 28 and pktlen 60.
    m->m_pkthdr.pktlen = static_cast<int>(b.size());
    mbuf* last = m;
    for (size_t at = n; at < b.size();) {
        mbuf* x = m_get(MBUF_WAIT, MT_DATA);
        const size_t k = b.size() - at < MLEN ? b.size() - at : MLEN;
        memcpy(mtod(x, uint8_t*), &b[at], k);
        x->m_len = static_cast<int>(k);
        last->m_next = x;
        last = x;
        at += k;
    }
    return m;
}

bytes chain_bytes(const mbuf* m) {
    bytes out;
    // Goes by each buffer's m_len and not by pktlen, so a test can compare the two. A null chain
    // gives an empty result.
    for (; m != nullptr; m = m->m_next) out.insert(out.end(), mtod(m, const uint8_t*), mtod(m, const uint8_t*) + m->m_len);
    return out;
}

// The description points into the chain and does not own it, so m has to outlive the result.
ipf_pktinfo describe(ipf_main_soft* softc, mbuf* m, int out, ifnet* ifp) {
    ipf_pktinfo fin;
    memset(&fin, 0, sizeof(fin));
    fin.pi_main_soft = softc;
    fin.pi_ifp = ifp;
    fin.pi_out = out;
    fin.pi_m = m;
    auto* ip = mtod(m, uint8_t*);
    fin.pi_ip = reinterpret_cast<struct ip*>(ip);
    fin.pi_rule = -1;
    fin.pi_group[0] = static_cast<char>(255);
    // Fields are read from a flat copy, so a header split between buffers is still described
    // correctly.
    const bytes b = chain_bytes(m);
    if ((b[0] >> 4) == 4) {
        fin.pi_v = 4;
        fin.pi_family = 2;
        fin.pi_hlen = 20;
        fin.pi_tos = b[1];
        fin.pi_ttl = b[8];
        fin.pi_p = b[9];
        // IPv4 states the total length and the data length is derived from it; the IPv6 branch
        // works the other way round, adding 40 to the payload length.
        fin.pi_plen = static_cast<uint32_t>(b[2] << 8 | b[3]);
        fin.pi_dlen = fin.pi_plen - 20;
        // Copied as raw bytes, so the id stays in network order, unlike the lengths and ports,
        // which are assembled into host values.
        memcpy(&fin.pi_id, &b[4], 2);
        const uint16_t off = static_cast<uint16_t>((b[6] << 8 | b[7]) & 0x1fff);
        // Either a nonzero offset or the more-fragments bit marks a fragment. Field 0x2000 sets
        // PI_FRAG alone; field 0x0004 sets PI_FRAGBODY too, with pi_off 4 * 8 = 32.
        if (off != 0 || (b[6] & 0x20)) fin.pi_flx |= PI_FRAG;
        if (off != 0) {
            fin.pi_flx |= PI_FRAGBODY;
            fin.pi_off = static_cast<uint16_t>(off * 8);
        }
        // Fills only the first 4 bytes of each address; the rest stays zero from the memset, which
        // the sum in pi_crc relies on.
        memcpy(&fin.pi_src, &b[12], 4);
        memcpy(&fin.pi_dst, &b[16], 4);
    } else {
        fin.pi_v = 6;
        fin.pi_family = 24;
        fin.pi_hlen = 40;
        fin.pi_ttl = b[7];
        fin.pi_p = b[6];
        fin.pi_dlen = static_cast<uint32_t>(b[4] << 8 | b[5]);
        fin.pi_plen = fin.pi_dlen + 40;
        memcpy(&fin.pi_src, &b[8], 16);
        memcpy(&fin.pi_dst, &b[24], 16);
    }
    // Plain arithmetic from the start of the first buffer, so it names payload bytes only if that
    // buffer reaches past the IP header.
    fin.pi_dp = ip + fin.pi_hlen;
    // A later fragment has data where the ports would be, so it gets neither the flag nor port
    // values.
    if ((fin.pi_p == 6 || fin.pi_p == 17) && !(fin.pi_flx & PI_FRAGBODY)) {
        fin.pi_flx |= PI_TCPUDP;
        fin.pi_data[0] = static_cast<uint32_t>(b[fin.pi_hlen] << 8 | b[fin.pi_hlen + 1]);
        fin.pi_data[1] = static_cast<uint32_t>(b[fin.pi_hlen + 2] << 8 | b[fin.pi_hlen + 3]);
    }
    // A wrapping sum of the protocol and the eight address words. It does not depend on direction:
    // swapping source and destination gives the same value.
    fin.pi_crc = fin.pi_p + fin.pi_src.i6[0] + fin.pi_src.i6[1] + fin.pi_src.i6[2] + fin.pi_src.i6[3] +
                 fin.pi_dst.i6[0] + fin.pi_dst.i6[1] + fin.pi_dst.i6[2] + fin.pi_dst.i6[3];
    return fin;
}

// Blocks are never freed one by one. A caller may use a block until the arena starts over, after
// which later calls hand the same bytes out again.
void* ualloc(size_t n) {
    if (arena == nullptr) {
        // MAP_32BIT keeps the mapping at low addresses, so uaddr can cut a pointer to 32 bits
        // without losing anything.
        void* p = mmap(nullptr, arena_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) ADD_FAILURE() << "no user memory below 4 GiB";
        arena = static_cast<uint8_t*>(p);
    }
    // Rounds up to a multiple of 16 to keep each block aligned: 20 becomes 32, while 16 stays 16.
    n = (n + 15) & ~size_t{15};
    if (arena_used + n > arena_size) arena_used = 0;
    void* p = arena + arena_used;
    arena_used += n;
    // Needed once the arena has started over, when a block would otherwise still show its earlier
    // contents.
    memset(p, 0, n);
    return p;
}

ipf_obj object(void* rec, uint32_t size, int type) {
    ipf_obj o;
    memset(&o, 0, sizeof(o));
    o.ipfo_rev = IPFILTER_VERSION;
    o.ipfo_size = size;
    // Keeps only 32 bits of the address, so rec should come from ualloc and not from the stack or
    // the heap.
    o.ipfo_ptr = uaddr(rec);
    o.ipfo_type = type;
    return o;
}

int read_into(int (*rd)(ipf_main_soft*, struct uio*), ipf_main_soft* softc, bytes& out, size_t room) {
    // A known filler makes bytes that the read did not write recognisable.
    out.assign(room, 0xee);
    struct iovec iov = {out.data(), room};
    struct uio u = {};
    // Marks the transfer as kernel space, since out's storage is ordinary memory and not a block
    // from ualloc.
    uio_setup_sysspace(&u);
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_resid = room;
    u.uio_rw = UIO_READ;
    const int error = rd(softc, &u);
    // Cuts the result to what was moved: with room 200 and 96 left over, 104 bytes remain. This
    // happens on errors too, so a failed read that moved nothing gives an empty vector.
    out.resize(room - u.uio_resid);
    return error;
}

namespace {
// read_into takes a plain function without a unit argument, so log_read passes the minor through
// this variable; two log reads must not overlap.
int log_unit;
int log_rd(ipf_main_soft* softc, struct uio* u) { return ipf_log_read(softc, log_unit, u); }
}  // namespace

int log_read(ipf_main_soft* softc, int unit, bytes& out, size_t room) {
    log_unit = unit;
    return read_into(log_rd, softc, out, room);
}

int sync_read(ipf_main_soft* softc, bytes& out, size_t room) { return read_into(ipf_sync_read, softc, out, room); }

int sync_write(ipf_main_soft* softc, const bytes& in, size_t* left) {
    // The transfer needs a writable pointer, so it works on a copy and the caller's input stays
    // const.
    bytes copy = in;
    struct iovec iov = {copy.data(), copy.size()};
    struct uio u = {};
    uio_setup_sysspace(&u);
    u.uio_iov = &iov;
    u.uio_iovcnt = 1;
    u.uio_resid = copy.size();
    u.uio_rw = UIO_WRITE;
    const int error = ipf_sync_write(softc, &u);
    // Reports the bytes not consumed, also when the write fails, so a test can see how far it got.
    if (left != nullptr) *left = u.uio_resid;
    return error;
}

world::world() {
    net_host_setup();
    // Results and answers of an earlier test are cleared before the instance is created, so
    // nothing set there can influence its start.
    injections.clear();
    inject_result = 0;
    priv_result = 0;
    nat_inserts.clear();
    nat_insert_result = 0;
    nat_setqueues = 0;
    state_makes.clear();
    state_make_rules.clear();
    state_setqueues = 0;
    state_insert_result = 0;
    memset(&storage, 0, sizeof(storage));
    softc = ipf_create_all(&storage);
    if (softc == nullptr || ipf_init_all(softc) != 0) ADD_FAILURE() << "filter instance not made";
}

world::~world() {
    if (softc == nullptr) return;
    // The instance goes first, while recorded sessions and states still exist, because its
    // teardown may reach them. A state released on the way is removed from `states` by the
    // ipf_state_deref wrapper and so is not deleted twice below.
    EXPECT_EQ(ipf_fini_all(softc), 0);
    ipf_destroy_all(softc);
    for (ipf_nat_session* nat : nat_inserts) kern_free(nat);
    nat_inserts.clear();
    for (fake_state* st : states) delete st;
    states.clear();
}

}  // namespace fw

using namespace fw;

// ---- recorders of the filter's peers (--wrap of their C++ names, given in
// netinet/tests.cmake)

extern "C" int __wrap__Z10ipf_injectP11ipf_pktinfoP4mbuf(ipf_pktinfo* fin, struct mbuf* m) {
    // The bytes are copied before the chain is freed. The chain is consumed even when
    // inject_result reports an error, so the caller must not free it again.
    injections.push_back({chain_bytes(m), fin->pi_out, fin->pi_v, fin->pi_family});
    m_freem(m);
    return inject_result;
}

extern "C" int __wrap__Z14ipf_priv_checkP3lwp(struct lwp*) { return priv_result; }

extern "C" int __wrap__Z14ipf_nat_insertP13ipf_main_softP12ipf_nat_softP15ipf_nat_session(ipf_main_soft*, ipf_nat_soft*, ipf_nat_session* nat) {
    // A refused session is not recorded and stays with the caller; those in nat_inserts are freed
    // by the world destructor.
    if (nat_insert_result != 0) return nat_insert_result;
    nat_inserts.push_back(nat);
    return 0;
}

extern "C" void __wrap__Z16ipf_nat_setqueueP13ipf_main_softP12ipf_nat_softP15ipf_nat_session(ipf_main_soft*, ipf_nat_soft*, ipf_nat_session*) { nat_setqueues++; }


// Hands out a fake_state under the real type's name. Only the wrappers here know its true layout,
// so the result must be passed around as an opaque pointer. rec must have at least
// IPF_SYNC_STATELEN bytes.
extern "C" ipf_state_entry* __wrap__Z19ipf_state_sync_makeP13ipf_main_softPKhP8ipf_rule(ipf_main_soft*, const uint8_t* rec, ipf_rule* fr) {
    state_makes.emplace_back(rec, rec + IPF_SYNC_STATELEN);
    state_make_rules.push_back(fr);
    auto* st = new fake_state;
    memcpy(st->rec, rec, sizeof(st->rec));
    st->link = nullptr;
    states.push_back(st);
    return reinterpret_cast<ipf_state_entry*>(st);
}

extern "C" int __wrap__Z16ipf_state_insertP13ipf_main_softP15ipf_state_entryi(ipf_main_soft*, ipf_state_entry* is, int) {
    // A refusal leaves the state in `states`; it lives until it is dereferenced or the world is
    // destroyed.
    if (state_insert_result != 0) return state_insert_result;
    return 0;
}

extern "C" void __wrap__Z15ipf_state_derefP13ipf_main_softPP15ipf_state_entry(ipf_main_soft*, ipf_state_entry** isp) {
    auto* st = reinterpret_cast<fake_state*>(*isp);
    // Taken off the list before deletion, so the world destructor deletes only the states still
    // there. There is no count: the first call already ends the state's life.
    std::erase(states, st);
    delete st;
    *isp = nullptr;
}

extern "C" void __wrap__Z22ipf_state_sync_setlinkP15ipf_state_entryP13ipf_sync_list(ipf_state_entry* is, ipf_sync_list* sl) {
    reinterpret_cast<fake_state*>(is)->link = sl;
}

extern "C" void __wrap__Z18ipf_state_setqueueP13ipf_main_softP15ipf_state_entryi(ipf_main_soft*, ipf_state_entry*, int) { state_setqueues++; }

extern "C" int __wrap__Z18ipf_state_sync_tcpP15ipf_state_entryP16ipf_sync_updbodyb(ipf_state_entry* is, ipf_sync_updbody* body, bool set) {
    auto* st = reinterpret_cast<fake_state*>(is);
    // Writes the update into the kept record at the offsets of the real one, so a test can inspect
    // it there. With set false the body is left untouched and the call still reports success.
    if (set) {
        memcpy(st->rec + ipf_sync_state_off::tcp0, &body->sup_tcp0, 12);
        memcpy(st->rec + ipf_sync_state_off::tcp1, &body->sup_tcp1, 12);
        memcpy(st->rec + ipf_sync_state_off::tcpstate0, &body->sup_state[0], 4);
        memcpy(st->rec + ipf_sync_state_off::tcpstate1, &body->sup_state[1], 4);
    }
    return 0;
}

// ---- peers of the instance life cycle that have not landed in this tree
// (weak: the modules' own definitions replace them)

namespace {
// Only its address is used, as a non-null context pointer for ipf_nat_soft_create to return.
char nat_context;
}
__attribute__((weak)) int ipf_nat_main_load(void) { return 0; }
__attribute__((weak)) int ipf_nat_main_unload(void) { return 0; }
__attribute__((weak)) void* ipf_nat_soft_create(ipf_main_soft*) { return &nat_context; }
__attribute__((weak)) int ipf_nat_soft_init(ipf_main_soft*, void*) { return 0; }
__attribute__((weak)) int ipf_nat_soft_fini(ipf_main_soft*, void*) { return 0; }
__attribute__((weak)) void ipf_nat_soft_destroy(ipf_main_soft*, void*) {}
__attribute__((weak)) void ipf_nat_expire(ipf_main_soft*) {}
__attribute__((weak)) int ipf_nat_settimeout(ipf_main_soft*, ipf_tuneable*, uint32_t) { return 0; }
__attribute__((weak)) void ipf_nat_sync(ipf_main_soft*, struct ifnet*) {}
__attribute__((weak)) int ipf_nat_insert(ipf_main_soft*, ipf_nat_soft*, ipf_nat_session*) { return -1; }
__attribute__((weak)) void ipf_nat_setqueue(ipf_main_soft*, ipf_nat_soft*, ipf_nat_session*) {}
__attribute__((weak)) int ipf_deliverlocal(ipf_main_soft*, int, void*, ipf_addr*) { return 0; }
__attribute__((weak)) int ipf_check(void*, void*, int, struct ifnet*, int, struct mbuf**) { return 0; }

// The session's wire form as far as the synchronisation tests look.
__attribute__((weak)) void ipf_nat_session_to_wire(const ipf_nat_session* nat, ipf_nat_session_wire* w,
                                                   const kauth_cred_t) {
    // Clears the whole record first, so fields not copied below read as zero instead of leftover
    // memory.
    memset(w, 0, sizeof(*w));
    w->nat_tqe.qe_die = nat->nat_tqe.qe_die;
    w->nat_flags = nat->nat_flags;
    w->nat_sumd = nat->nat_sumd;
    w->nat_ipsumd = nat->nat_ipsumd;
    // Copies all 16 bytes for either address family, so nothing here depends on nat_v.
    memcpy(w->nat_osrc, &nat->nat_osrc, 16);
    memcpy(w->nat_odst, &nat->nat_odst, 16);
    memcpy(w->nat_nsrc, &nat->nat_nsrc, 16);
    memcpy(w->nat_ndst, &nat->nat_ndst, 16);
    w->nat_reserved1 = nat->nat_reserved1;
    w->nat_pr[0] = nat->nat_pr[0];
    w->nat_pr[1] = nat->nat_pr[1];
    w->nat_dir = nat->nat_dir;
    w->nat_ref = nat->nat_ref;
    memcpy(w->nat_ifnames, nat->nat_ifnames, sizeof(w->nat_ifnames));
    w->nat_rev = nat->nat_rev;
    w->nat_v[0] = nat->nat_v[0];
    w->nat_v[1] = nat->nat_v[1];
}

__attribute__((weak)) void ipf_nat_session_from_wire(const ipf_nat_session_wire* w, ipf_nat_session* nat) {
    // Overwrites the entire session, links and pointers included, so this must run before the
    // session is put on any list.
    memset(static_cast<void*>(nat), 0, sizeof(*nat));
    nat->nat_tqe.qe_die = w->nat_tqe.qe_die;
    nat->nat_flags = w->nat_flags;
    nat->nat_sumd = w->nat_sumd;
    nat->nat_ipsumd = w->nat_ipsumd;
    memcpy(&nat->nat_osrc, w->nat_osrc, 16);
    memcpy(&nat->nat_odst, w->nat_odst, 16);
    memcpy(&nat->nat_nsrc, w->nat_nsrc, 16);
    memcpy(&nat->nat_ndst, w->nat_ndst, 16);
    nat->nat_reserved1 = w->nat_reserved1;
    nat->nat_pr[0] = w->nat_pr[0];
    nat->nat_pr[1] = w->nat_pr[1];
    nat->nat_dir = w->nat_dir;
    nat->nat_ref = w->nat_ref;
    memcpy(nat->nat_ifnames, w->nat_ifnames, sizeof(nat->nat_ifnames));
    nat->nat_rev = w->nat_rev;
    nat->nat_v[0] = w->nat_v[0];
    nat->nat_v[1] = w->nat_v[1];
}

// The generated-packet code stays out of this program; the rules code asks
// it for interface addresses, which these tests never need.
__attribute__((weak)) int ipf_ifpaddr(ipf_main_soft*, int, int, void*, ipf_addr*, ipf_addr*) { return -1; }
// The control code drops host-map references of iteration tokens.
__attribute__((weak)) void ipf_nat_hostmapdel(ipf_main_soft*, ipf_hostmap_entry** hmp) { *hmp = nullptr; }
