// Runs the vt100 emulation over a recording 80x25 colour screen for the
// bytes of a file (or standard input) and prints what the screen shows:
//
//   cursor ROW COL WRAP       (WRAP 1: the last column was written, a wrap is due)
//   answers HEX               (the bytes answered, in hex; "-" for none)
//   text ROW UTF-8            (one line per row; glyphs are code points)
//   attr ROW FG,BG,FLAGS ...  (one triple per cell, decimal)
//
// The peer check compares these against another terminal's screens.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dev/wscons/tests/wsemul_grid.h"
#include "dev/wscons/wsemul_vt100var.h"

namespace {

constexpr int kAllCaps = WSSCREEN_WSCOLORS | WSSCREEN_REVERSE | WSSCREEN_HILIT | WSSCREEN_BLINK | WSSCREEN_UNDERLINE;

void dump(const std::string& bytes, int rows, int cols) {
    Grid g(rows, cols, kAllCaps);
    auto* edp = static_cast<wsemul_vt100_emuldata*>(
        wsemul_vt100_attach(0, g.type(), g.cookie(), 0, 0, &g, Grid::make_attr(7, 0, 0)));
    // The screen starts erased with the emulation's own default.
    for (GridCell& c : g.cells) c = {' ', edp->defattr};
    wsemul_vt100_output(edp, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
    std::printf("cursor %u %u %d\n", edp->crow, edp->ccol << edp->dw, (edp->flags & VTFL_LASTCHAR) ? 1 : 0);
    std::printf("answers ");
    if (g.answers.empty()) std::printf("-");
    for (unsigned char c : g.answers) std::printf("%02x", c);
    std::printf("\n");
    for (int r = 0; r < rows; ++r) std::printf("text %d %s\n", r, g.row_text(r).c_str());
    for (int r = 0; r < rows; ++r) {
        std::printf("attr %d", r);
        for (int c = 0; c < cols; ++c) {
            const long a = g.at(r, c).attr;
            std::printf(" %d,%d,%d", Grid::attr_fg(a), Grid::attr_bg(a), Grid::attr_flags(a));
        }
        std::printf("\n");
    }
    std::printf("oob %d\n", g.out_of_range);
    unsigned int cr, cc;
    wsemul_vt100_detach(edp, &cr, &cc);
}

}  // namespace

int main(int argc, char** argv) {
    int rows = 25, cols = 80;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string file;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--size" && i + 1 < args.size()) {
            std::sscanf(args[++i].c_str(), "%dx%d", &cols, &rows);
        } else {
            file = args[i];
        }
    }
    std::stringstream ss;
    if (file.empty() || file == "-") {
        ss << std::cin.rdbuf();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "vt100_dump: cannot read %s\n", file.c_str());
            return 2;
        }
        ss << in.rdbuf();
    }
    dump(ss.str(), rows, cols);
    return 0;
}
