// Start-up calls of VM layers not built yet: page loaning
// (uvm/uvm_loan_standin.cpp) and read-ahead (uvm/uvm_readahead_standin.cpp).
#pragma once

extern "C" {
void uvm_loan_init(void);
void uvm_ra_init(void);
}
