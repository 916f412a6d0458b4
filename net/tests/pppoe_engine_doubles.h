// The synchronous PPP engine as the PPPoE tests see it: carrier changes
// and received frames recorded, frames to send taken from a list the test
// fills.  The programs link them with PPPOE_ENGINE_WRAP (net/tests.cmake):
// the driver's calls of the engine reach these even where the real engine
// is linked too.
#pragma once

#include <stdint.h>

#include <vector>

struct mbuf;
struct sppp;

namespace pppoe_test {

struct engine_record {
    struct sppp* sp = nullptr;
    int ups = 0;    // carrier up (pp_up)
    int downs = 0;  // carrier down (pp_down)
    std::vector<std::vector<uint8_t>> input;  // frames handed to sppp_input
    std::vector<unsigned long> ioctls;        // commands passed to sppp_ioctl
    std::vector<struct mbuf*> to_send;        // what sppp_dequeue hands out, in order
};

// The record of the most recently attached interface, and all of them.
engine_record& engine(struct sppp* sp);
void engine_reset();

}  // namespace pppoe_test
