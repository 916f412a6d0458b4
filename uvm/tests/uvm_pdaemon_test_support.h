// The page daemon for board tests that need it running: the test image
// starts before start-up would make it.
#pragma once

namespace uvm_test {

// With the CPU up (threads run, start-up no longer cold: ktest_cpu), the
// page daemon and the paging completions as start-up steps 97 and 99 make
// them; once per image (uvm/tests/uvm_pdaemon_board_test.cpp).
void start_pagedaemon();

}  // namespace uvm_test
