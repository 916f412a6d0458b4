// The export stand-in of the directory procedures' host tests.
#pragma once

struct mount;

namespace nfsd_ns_fake {

// mp's handles map to vnodes for every client from now on.
void export_mount(struct mount* mp, bool rdonly);
void unexport_all();

}  // namespace nfsd_ns_fake
