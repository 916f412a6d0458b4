// The sop thread's entry from dispatch, for the message layer's program:
// server requests are recorded, not carried out.
#include "fs/putter/tests/puffs_sop_fake.h"

std::vector<std::vector<uint8_t>> puffs_sop_fake_requests;

extern "C" void puffs_msg_sopreq(struct puffs_mountinfo*, struct puffs_msghdr* preq, size_t len) {
    const auto* b = reinterpret_cast<const uint8_t*>(preq);
    puffs_sop_fake_requests.emplace_back(b, b + len);
}
