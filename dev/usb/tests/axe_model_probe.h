// What the emulator's ASIX adapters saw, for the driver's host tests (the
// one file besides ohci_model.cpp that sees the emulator's headers).
#pragma once

#include <stdint.h>

#include <vector>

// The GPIO and software-reset values adapter `n` (0 the first made) was
// written, in order; empty when there is no such adapter.
std::vector<uint8_t> axe_model_gpio_writes(unsigned n);
std::vector<uint8_t> axe_model_reset_writes(unsigned n);
// Its medium word and receive control word.
uint16_t axe_model_medium(unsigned n);
uint16_t axe_model_rx_control(unsigned n);
