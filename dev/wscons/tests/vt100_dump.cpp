// Runs the vt100 emulation over a recording 80x25 colour screen for the
// bytes of a file (or standard input) and prints what the screen shows:
//
//   cursor ROW COL WRAP       (WRAP 1: the last column was written, a wrap is due)
//   answers HEX               (the bytes answered, in hex; "-" for none)
//   text ROW UTF-8            (one line per row; glyphs are code points)
//   attr ROW FG,BG,FLAGS ...  (one triple per cell, decimal)
//
// The peer check compares these against another terminal's screens.
//
// With --serve the screen lives on between commands read from standard
// input, one a line: "feed HEX" draws the bytes and answers with the line
// "answers HEX" (what the emulation sent back since the last feed, "-"
// for nothing); "screen" prints the block above followed by "end".  The
// terminal relay drives a program on a pseudo-terminal this way.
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

void print_hex(const std::string& s) {
    if (s.empty()) std::printf("-");
    for (unsigned char c : s) std::printf("%02x", c);
    std::printf("\n");
}

void print_screen(Grid& g, wsemul_vt100_emuldata* edp, int rows, int cols) {
    std::printf("cursor %u %u %d\n", edp->crow, edp->ccol << edp->dw, (edp->flags & VTFL_LASTCHAR) ? 1 : 0);
    std::printf("answers ");
    print_hex(g.answers);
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
}

wsemul_vt100_emuldata* open_screen(Grid& g) {
    auto* edp = static_cast<wsemul_vt100_emuldata*>(
        wsemul_vt100_attach(0, g.type(), g.cookie(), 0, 0, &g, Grid::make_attr(7, 0, 0)));
    // The screen starts erased with the emulation's own default.
    for (GridCell& c : g.cells) c = {' ', edp->defattr};
    return edp;
}

void dump(const std::string& bytes, int rows, int cols) {
    Grid g(rows, cols, kAllCaps);
    wsemul_vt100_emuldata* edp = open_screen(g);
    wsemul_vt100_output(edp, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
    print_screen(g, edp, rows, cols);
    unsigned int cr, cc;
    wsemul_vt100_detach(edp, &cr, &cc);
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int serve(int rows, int cols) {
    Grid g(rows, cols, kAllCaps);
    wsemul_vt100_emuldata* edp = open_screen(g);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("feed ", 0) == 0) {
            std::string bytes;
            for (size_t i = 5; i + 1 < line.size(); i += 2) {
                const int hi = hexval(line[i]), lo = hexval(line[i + 1]);
                if (hi < 0 || lo < 0) {
                    std::fprintf(stderr, "vt100_dump: bad hex in feed\n");
                    return 2;
                }
                bytes += static_cast<char>(hi << 4 | lo);
            }
            g.answers.clear();
            wsemul_vt100_output(edp, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
            std::printf("answers ");
            print_hex(g.answers);
            g.answers.clear();
        } else if (line == "screen") {
            print_screen(g, edp, rows, cols);
            std::printf("end\n");
        } else {
            std::fprintf(stderr, "vt100_dump: unknown command %s\n", line.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    unsigned int cr, cc;
    wsemul_vt100_detach(edp, &cr, &cc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rows = 25, cols = 80;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string file;
    bool serving = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--size" && i + 1 < args.size()) {
            std::sscanf(args[++i].c_str(), "%dx%d", &cols, &rows);
        } else if (args[i] == "--serve") {
            serving = true;
        } else {
            file = args[i];
        }
    }
    if (serving) return serve(rows, cols);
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
