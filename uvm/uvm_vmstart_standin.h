// Start-up calls of VM layers not built yet: read-ahead
// (uvm/uvm_readahead_standin.cpp).
#pragma once

extern "C" {
void uvm_ra_init(void);
}
