// The emulator's OHCI controller and USB device models for the OHCI
// driver's host tests, behind a plain interface: this header and
// ohci_model.cpp are the only places that see the emulator's headers.
// Memory is the test's: the controller reaches it through the callback.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

struct ohci_model;

// Reads (write false) or writes n bytes at a bus address; false when the
// address is not memory.
using ohci_model_dma = std::function<bool(uint32_t bus, void* buf, size_t n, bool write)>;

// A controller from a --usb text ("ohci,ports=3") and devices from
// --usb-device texts; null with a reason.
ohci_model* ohci_model_create(const std::string& hc, const std::vector<std::string>& devices, ohci_model_dma dma,
                              std::string& err);
void ohci_model_destroy(ohci_model* m);

uint32_t ohci_model_read(ohci_model* m, uint32_t off);
void ohci_model_write(ohci_model* m, uint32_t off, uint32_t v);
bool ohci_model_irq(ohci_model* m);
// Runs virtual time forward.
void ohci_model_run_us(ohci_model* m, uint64_t us);
uint64_t ohci_model_now_us(ohci_model* m);
uint64_t ohci_model_frames(ohci_model* m);
