// The machine under the client's host tests, as start-up leaves it.
#pragma once

namespace nfs_host {

// Fresh pages and pager, and soft interrupts; the vnode layer, the name
// cache and the buffer cache once per program (the buffer cache cannot
// start twice), its per-run half every time.
void pages_and_vnodes_up();

}  // namespace nfs_host
