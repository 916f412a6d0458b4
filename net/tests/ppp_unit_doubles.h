// The interface half of a PPP unit as the line discipline's host tests see
// it: one unit handed out by pppalloc, output frames the test queues for
// ppp_dequeue, and every received frame, daemon write and ioctl recorded.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "net/if_pppvar.h"

namespace ppp_unit {

struct received {
    std::string bytes;  // PPP header first
    bool lost;
    bool operator==(const received&) const = default;
};
struct written {
    std::string header;  // the sockaddr's four header bytes
    std::string bytes;   // the rest
    int family;
};

extern struct ppp_softc unit;
extern bool alloc_fails;
extern int allocs, deallocs, restarts;
extern std::deque<struct mbuf*> outq;  // frames for ppp_dequeue, taken from the front
extern std::vector<received> frames;   // ppppktin, in order
extern std::vector<written> writes;    // pppoutput
extern std::vector<unsigned long> ioctls;

// A fresh unit, nothing recorded; frees what the last test left queued.
void reset();
// A packet-header chain holding bytes, split into mbufs of at most `piece`
// bytes (0: one mbuf, or a cluster when it needs one).
struct mbuf* chain(const std::string& bytes, int piece = 0);
std::string bytes_of(const struct mbuf* m);

}  // namespace ppp_unit
