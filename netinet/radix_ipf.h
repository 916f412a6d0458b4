// The address pools' radix tree: a binary Patricia tree over keys of
// 32-bit words with exact lookup and longest-prefix match.  Several masks
// of one key form a duplicate chain (longest first); each node keeps mask
// records so that a failed descent can back up to a shorter prefix.  The
// tree has no lock: its users serialise access.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An address or a mask as the pools and the tree hold it (also the form of
// user requests: no pointers).  Bits are numbered from the start of the
// record; the first address bit is bit 32.
struct ipf_addr_key {
    uint8_t adf_len;       // meaningful bytes: 8 IPv4, 20 IPv6
    uint8_t adf_family;    // 2 IPv4, 24 IPv6
    uint16_t adf_pad;
    uint32_t adf_addr[4];  // network order; IPv4 in the first word
};
static_assert(sizeof(ipf_addr_key) == 20 && offsetof(ipf_addr_key, adf_addr) == 4, "address key is 20 bytes");

inline constexpr uint8_t IPF_KEY_FAMILY_INET = 2;
inline constexpr uint8_t IPF_KEY_FAMILY_INET6 = 24;
inline constexpr uint8_t IPF_KEY_LEN_INET = 8;
inline constexpr uint8_t IPF_KEY_LEN_INET6 = 20;

struct ipf_rx_node;

// A prefix length kept at a node for backing up.
struct ipf_rx_mask {
    ipf_rx_mask* next;
    ipf_rx_node* node;     // the entry's leaf
    ipf_addr_key* mask;
    int maskbitcount;
};

struct ipf_rx_node {
    ipf_rx_node* left;
    ipf_rx_node* right;
    ipf_rx_node* parent;
    ipf_rx_node* dupkey;     // same key, shorter mask
    ipf_rx_mask* masks;      // mask records kept here, longest first
    ipf_rx_mask* mymask;     // this entry's own record
    ipf_addr_key* addrkey;
    ipf_addr_key* maskkey;
    uint32_t* addroff;       // the key's word at `offset`
    uint32_t* maskoff;       // the mask's word at `offset`
    uint32_t lastmask;       // last non-zero mask word (network order)
    uint32_t bitmask;        // the tested bit (network order)
    int offset;              // word of the tested bit, or of the last mask word
    int index;               // bit tested; leaves: -1 - (32 + mask length)
    int maskbitcount;
    int root;                // 1 for the head's three built-in nodes
};

struct ipf_rx_head;
typedef void (*radix_walk_func_t)(ipf_rx_node* node, void* arg);

struct ipf_rx_head {
    ipf_rx_node* root;
    ipf_rx_node nodes[3];    // left sentinel, root, right sentinel
    ipf_rx_node* (*addaddr)(ipf_rx_head*, ipf_addr_key*, ipf_addr_key*, ipf_rx_node*);
    ipf_rx_node* (*deladdr)(ipf_rx_head*, ipf_addr_key*, ipf_addr_key*);
    ipf_rx_node* (*lookup)(ipf_rx_head*, ipf_addr_key*, ipf_addr_key*);
    ipf_rx_node* (*matchaddr)(ipf_rx_head*, ipf_addr_key*);
    void (*walktree)(ipf_rx_head*, radix_walk_func_t, void*);
};

// The sentinels' keys, shared by every tree of a backend.
struct ipf_rx_support {
    ipf_addr_key zeros;
    ipf_addr_key ones;       // every byte 0xff, the length byte included
    ipf_addr_key spare;
};

ipf_rx_support* ipf_rx_create(void);
int ipf_rx_init(ipf_rx_support* ctx);
void ipf_rx_destroy(ipf_rx_support* ctx);
// 0, or -1 when the head cannot be allocated ("no sleep").
int ipf_rx_inithead(ipf_rx_support* ctx, ipf_rx_head** headp);
void ipf_rx_freehead(ipf_rx_head* head);
// `nodes` is the entry's pair: [0] the leaf, [1] its internal node.  The
// leaf, or null when refused (same key and mask, or no memory).
ipf_rx_node* ipf_rx_addroute(ipf_rx_head* head, ipf_addr_key* addr, ipf_addr_key* mask, ipf_rx_node* nodes);
ipf_rx_node* ipf_rx_delete(ipf_rx_head* head, ipf_addr_key* addr, ipf_addr_key* mask);
ipf_rx_node* ipf_rx_lookup(ipf_rx_head* head, ipf_addr_key* addr, ipf_addr_key* mask);
ipf_rx_node* ipf_rx_match(ipf_rx_head* head, ipf_addr_key* addr);
// Left to right; the function may remove the node it is given.
void ipf_rx_walktree(ipf_rx_head* head, radix_walk_func_t fn, void* arg);
int count_mask_bits(const ipf_addr_key* mask, uint32_t* lastp);
