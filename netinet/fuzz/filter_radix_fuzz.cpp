// libFuzzer target: the address pools' radix tree (netinet/radix_ipf.cpp)
// driven by a program of inserts, deletes, exact lookups, best matches and
// walks that delete what they visit, each answer checked against a plain
// list of the live prefixes (longest match by brute force).  Allocations
// go to malloc, some refused as the input says, so the refusal paths run;
// every entry is removed at the end, so LeakSanitizer sees any record the
// tree keeps.
//
// Input: a sequence of operations, each an opcode byte then its operands:
//   op % 6 == 0/1: insert (IPv4 / IPv6): a prefix length byte and the
//                  address bytes (4 or 16);
//   2: delete the live entry a byte picks;   3: best match of an address
//   (family byte, 16 bytes);   4: walk, deleting entries a mask byte picks;
//   5: the next allocation fails.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "netinet/radix_ipf.h"

namespace libkern {
void* memset(void* dst, int c, size_t len) { return ::memset(dst, c, len); }
}  // namespace libkern

namespace {
bool fail_next;
}

extern "C" {
void* kmem_intr_zalloc(size_t size, int) {
    if (fail_next) {
        fail_next = false;
        return nullptr;
    }
    return calloc(1, size);
}
void kmem_intr_free(void* p, size_t) { free(p); }
}

namespace {

struct Entry {
    ipf_rx_node nodes[2];
    ipf_addr_key addr, mask;
    int bits;
};

struct Input {
    const uint8_t* p;
    size_t n;
    bool take(void* out, size_t len) {
        if (n < len) return false;
        memcpy(out, p, len);
        p += len;
        n -= len;
        return true;
    }
};

void set_mask(ipf_addr_key* m, bool v6, int bits) {
    memset(m, 0, sizeof *m);
    m->adf_len = v6 ? IPF_KEY_LEN_INET6 : IPF_KEY_LEN_INET;
    m->adf_family = v6 ? IPF_KEY_FAMILY_INET6 : IPF_KEY_FAMILY_INET;
    for (int i = 0; i < 4; i++) {
        const int b = std::clamp(bits - 32 * i, 0, 32);
        const uint32_t h = b == 0 ? 0 : ~0u << (32 - b);
        const uint8_t be[4] = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
        memcpy(&m->adf_addr[i], be, 4);
    }
}

bool under(const ipf_addr_key& k, const Entry* e) {
    if (k.adf_family != e->addr.adf_family) return false;
    for (int i = 0; i < 4; i++)
        if ((k.adf_addr[i] & e->mask.adf_addr[i]) != e->addr.adf_addr[i]) return false;
    return true;
}

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "radix: %s\n", what);
        abort();
    }
}

struct World {
    ipf_rx_support* ctx;
    ipf_rx_head* head = nullptr;
    std::vector<Entry*> live;

    void del(Entry* e) {
        check(ipf_rx_delete(head, &e->addr, &e->mask) == &e->nodes[0], "delete of a live entry");
        live.erase(std::find(live.begin(), live.end(), e));
        delete e;
    }
    void match(const ipf_addr_key& k) {
        const Entry* best = nullptr;
        for (const Entry* e : live)
            if (under(k, e) && (best == nullptr || e->bits > best->bits)) best = e;
        ipf_addr_key key = k;
        ipf_rx_node* got = ipf_rx_match(head, &key);
        check(got == (best == nullptr ? nullptr : &best->nodes[0]), "best match");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World w;
    w.ctx = ipf_rx_create();
    if (w.ctx == nullptr || ipf_rx_inithead(w.ctx, &w.head) != 0) abort();
    Input in{data, size};
    uint8_t op;
    while (in.take(&op, 1)) {
        switch (op % 6) {
            case 0:
            case 1: {
                const bool v6 = op % 6 == 1;
                uint8_t bits;
                if (!in.take(&bits, 1)) break;
                auto* e = new Entry{};
                e->bits = bits % (v6 ? 129 : 33);
                set_mask(&e->mask, v6, e->bits);
                e->addr = e->mask;
                memset(e->addr.adf_addr, 0, 16);
                if (!in.take(e->addr.adf_addr, v6 ? 16 : 4)) {
                    delete e;
                    break;
                }
                for (int i = 0; i < 4; i++) e->addr.adf_addr[i] &= e->mask.adf_addr[i];
                const bool failing = fail_next;
                bool dup = false;
                for (const Entry* o : w.live)
                    dup |= o->bits == e->bits && o->addr.adf_family == e->addr.adf_family &&
                           memcmp(o->addr.adf_addr, e->addr.adf_addr, 16) == 0;
                ipf_rx_node* got = ipf_rx_addroute(w.head, &e->addr, &e->mask, e->nodes);
                fail_next = false;
                ipf_rx_node* found = ipf_rx_lookup(w.head, &e->addr, &e->mask);
                if (dup || failing) {
                    check(got == nullptr, "a duplicate or a failed allocation refused");
                    check((found != nullptr) == dup, "exact lookup after a refusal");
                    delete e;
                } else {
                    check(got == &e->nodes[0] && found == got, "insert and exact lookup");
                    w.live.push_back(e);
                }
                break;
            }
            case 2: {
                uint8_t i;
                if (!in.take(&i, 1) || w.live.empty()) break;
                w.del(w.live[i % w.live.size()]);
                break;
            }
            case 3: {
                ipf_addr_key k{};
                uint8_t fam;
                if (!in.take(&fam, 1) || !in.take(k.adf_addr, 16)) break;
                const bool v6 = fam & 1;
                k.adf_family = v6 ? IPF_KEY_FAMILY_INET6 : IPF_KEY_FAMILY_INET;
                k.adf_len = v6 ? IPF_KEY_LEN_INET6 : IPF_KEY_LEN_INET;
                if (!v6) k.adf_addr[1] = k.adf_addr[2] = k.adf_addr[3] = 0;
                w.match(k);
                for (const Entry* e : w.live) w.match(e->addr);
                break;
            }
            case 4: {
                uint8_t sel;
                if (!in.take(&sel, 1)) break;
                struct Walk {
                    World* w;
                    uint8_t sel;
                    size_t seen, n;
                } c{&w, sel, 0, 0};
                const size_t before = w.live.size();
                ipf_rx_walktree(
                    w.head,
                    [](ipf_rx_node* node, void* arg) {
                        auto* c = static_cast<Walk*>(arg);
                        c->seen++;
                        if ((c->sel >> (c->n++ % 8)) & 1) c->w->del(reinterpret_cast<Entry*>(node));
                    },
                    &c);
                check(c.seen == before, "a walk visits every entry once");
                break;
            }
            case 5:
                fail_next = true;
                break;
        }
    }
    fail_next = false;
    for (const Entry* e : w.live) w.match(e->addr);
    while (!w.live.empty()) w.del(w.live.back());
    ipf_rx_freehead(w.head);
    ipf_rx_destroy(w.ctx);
    return 0;
}
