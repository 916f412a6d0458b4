// The kernel's configuration printer over saved configuration images, for
// the peer check with lspci (pci_conf_peer_check.py).  Reads a dump in the
// lspci -x text form and prints, for every function in it:
//
//   === BB:DD.F
//   PCI configuration registers:
//   ...
//
// The images are read-only: sizing a BAR reads its value back.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dev/pci/pci_subr.h"
#include "sys/cons.h"
#include "sys/early_cons.h"

namespace {

void tool_putc(dev_t, int c) {
    if (c != '\r') fputc(c, stdout);
}
int tool_getc(dev_t) { return -1; }
struct consdev tool_cons = {nullptr, nullptr, tool_getc, tool_putc, nullptr, nullptr, nullptr, nullptr, NODEV,
                            CN_NORMAL};

struct image {
    uint8_t bytes[256] = {};
};

pcireg_t image_read(void* c, int reg) {
    const uint8_t* b = static_cast<image*>(c)->bytes + reg;
    return static_cast<pcireg_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<pcireg_t>(b[3]) << 24);
}
void image_write(void*, int, pcireg_t) {}

void print_one(const std::string& name, image& im) {
    fflush(stdout);
    printf("=== %s\n", name.c_str());
    fflush(stdout);
    pci_conf_window w = {&im, image_read, image_write};
    pci_conf_print_window(&w, nullptr);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DUMP\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    cn_tab = &tool_cons;

    std::string line, name;
    image im;
    bool open = false;
    while (std::getline(in, line)) {
        unsigned off = 0;
        int used = 0;
        // "xx: b b b ..." is a data line; anything else starting with a
        // bus:device.function is a function's header line.
        if (line.size() > 3 && line[2] == ':' && line[3] == ' ' && sscanf(line.c_str(), "%2x:%n", &off, &used) == 1) {
            if (!open || off > 0xf0) continue;
            std::istringstream bytes(line.substr(static_cast<size_t>(used)));
            unsigned v;
            for (unsigned i = 0; i < 16 && (bytes >> std::hex >> v); ++i) im.bytes[off + i] = static_cast<uint8_t>(v);
        } else if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            if (open) print_one(name, im);
            name = line.substr(0, line.find(' '));
            im = image{};
            open = true;
        }
    }
    if (open) print_one(name, im);
    return 0;
}
