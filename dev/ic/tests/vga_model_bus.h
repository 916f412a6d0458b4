// The emulator's VGA model on a board of its own, reached the way the
// kernel reaches the adapter (the PCI I/O window and PCI memory), for host
// tests that run the text driver over it.  Plain types only: the emulator's
// headers stay in vga_model_bus.cpp.
#pragma once

#include <stdint.h>

#include <string>

struct vga_model;

// device as for --device ("vga", "vga,mono", "vga,probe=atc", ...); null
// with err set when the board cannot be made.
vga_model* vga_model_create(const char* device, std::string& err);
void vga_model_destroy(vga_model* m);
uint8_t vga_model_in(vga_model* m, uint16_t port);
void vga_model_out(vga_model* m, uint16_t port, uint8_t v);
// PCI memory; false on a master abort.
bool vga_model_read(vga_model* m, uint32_t addr, unsigned size, uint32_t& v);
bool vga_model_write(vga_model* m, uint32_t addr, unsigned size, uint32_t v);
// The screen's rows (UTF-8, one a line) and the whole snapshot text.
std::string vga_model_text(vga_model* m);
std::string vga_model_snapshot(vga_model* m);
// A glyph line of a character-generator slot, as the model draws it.
uint8_t vga_model_glyph_line(vga_model* m, unsigned slot, unsigned ch, unsigned line);
