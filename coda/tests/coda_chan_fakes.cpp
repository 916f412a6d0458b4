// Doubles of the cnode table, the name cache and the downcall handler for
// the channel's own host program: they record what the device asked.

#include "coda/tests/coda_chan_fakes.h"

#include "coda/cnode.h"
#include "lib/libkern/libkern.h"

namespace coda_fake {
std::vector<downcall> downcalls;
int downcall_result;
int nc_inits;
std::vector<std::pair<int, int>> resizes;
int unmountings;

void reset() {
    downcalls.clear();
    downcall_result = 0;
    nc_inits = 0;
    resizes.clear();
    unmountings = 0;
    coda_nc_initialized = 0;
    coda_nc_use = 1;
}
}  // namespace coda_fake

int coda_nc_use = 1;
int coda_nc_initialized;
int coda_nc_size = 256;
int coda_nc_hashsize = 64;

int handleDownCall(int opcode, void* buffer) {
    coda_fake::downcall d{opcode, {}};
    memcpy(d.bytes.data(), buffer, d.bytes.size());
    coda_fake::downcalls.push_back(d);
    return coda_fake::downcall_result;
}

void coda_nc_init(void) {
    coda_fake::nc_inits++;
    coda_nc_initialized++;
}

int coda_nc_resize(int hashsize, int heapsize, int) {
    coda_fake::resizes.emplace_back(hashsize, heapsize);
    coda_nc_hashsize = hashsize;
    coda_nc_size = heapsize;
    return 0;
}

void coda_nc_gather_stats(void) {}
void print_coda_nc(void) {}
void coda_unmounting(struct mount*) { coda_fake::unmountings++; }
