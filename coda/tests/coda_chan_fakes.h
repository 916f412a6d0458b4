// What the doubles of coda_chan_fakes.cpp saw.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "coda/coda.h"

namespace coda_fake {
struct downcall {
    int opcode;
    std::array<unsigned char, CODA_DOWNCALL_SIZE> bytes;
};
extern std::vector<downcall> downcalls;
extern int downcall_result;  // what handleDownCall answers
extern int nc_inits;
extern std::vector<std::pair<int, int>> resizes;
extern int unmountings;
void reset();
}  // namespace coda_fake
