// Text and image forms of the display adapter's screen and registers.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dev/display/vga.h"

namespace emu {

namespace {

// Encodes in one to three bytes and has no four-byte form, so u must stay below 0x10000. For
// example 0x2588 becomes e2 96 88.
void put_utf8(std::string& out, uint32_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xc0 | u >> 6);
        out += static_cast<char>(0x80 | (u & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | u >> 12);
        out += static_cast<char>(0x80 | (u >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (u & 0x3f));
    }
}

// The formatted piece must fit in 63 characters, since snprintf cuts off the rest. Arguments the
// format does not use are ignored.
void appendf(std::string& out, const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    out += buf;
}

// Whether cell attribute bit 3 picks a different generator than a clear
// bit would.
bool draws_map_a(const Vga& v, uint16_t cell) { return (cell & 0x0800) && v.slot_a() != v.slot_b(); }

// Needs no test for equal slots, unlike draws_map_a: when both maps select one slot, either branch
// gives the same glyphs.
unsigned slot_of(const Vga& v, uint16_t cell) { return (cell & 0x0800) ? v.slot_a() : v.slot_b(); }

// The slot must be below kSlots. A glyph takes 32 bytes in the plane, but the firmware font has
// only 16 lines per glyph, so a slot counts as firmware only if the other 16 bytes are zero.
std::string describe_slot(const Vga& v, unsigned slot) {
    const uint8_t* p = v.plane(2) + slot * Vga::kSlotBytes;
    bool empty = true, firmware = true;
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned i = 0; i < Vga::kSlotBytes; ++i) {
        empty &= p[i] == 0;
        const unsigned ch = i / 32, line = i % 32;
        firmware &= p[i] == (line < 16 ? kVgaFont8x16[ch * 16 + line] : 0);
        h = (h ^ p[i]) * 16777619u;
    }
    if (empty) return "empty";
    if (firmware) return "firmware";
    char b[32];
    std::snprintf(b, sizeof b, "fnv1a %08x", h);
    return b;
}

// Only the low byte of a cell is its character. Each column gives one code point but up to three
// bytes, so byte offsets in the result are not column numbers.
std::string row_text(const Vga& v, const Vga::Screen& s, unsigned r) {
    std::string out;
    for (unsigned c = 0; c < s.cols; ++c) put_utf8(out, kCp437Unicode[v.cell(s, r, c) & 0xff]);
    return out;
}

// The inversion on entry and exit lets a caller start with 0 and pass an earlier result back in to
// continue over more bytes.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
    static uint32_t table[256];
    // Entry 1 is nonzero once the table is filled, so it doubles as the "built" flag; entry 0 is
    // zero even then and could not serve.
    if (!table[1])
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void put_be32(std::vector<uint8_t>& o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o.push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the data alone while the CRC covers type and data, so start is taken after the
// length has gone in. The type must have at least four characters.
void png_chunk(std::vector<uint8_t>& o, const char* type, const std::vector<uint8_t>& data) {
    put_be32(o, static_cast<uint32_t>(data.size()));
    const size_t start = o.size();
    o.insert(o.end(), type, type + 4);
    o.insert(o.end(), data.begin(), data.end());
    put_be32(o, crc32_update(0, o.data() + start, o.size() - start));
}

}  // namespace

// The screen's on flag is not consulted, so a blanked display still yields its text. Trailing
// blanks are kept.
std::string vga_text(const Vga& v) {
    const Vga::Screen s = v.screen();
    std::string out;
    for (unsigned r = 0; r < s.rows; ++r) out += row_text(v, s, r) + "\n";
    return out;
}

// The attribute is the high byte and the character the low one: 0741 is an 'A' with attribute 07.
std::string vga_cells(const Vga& v) {
    const Vga::Screen s = v.screen();
    std::string out;
    for (unsigned r = 0; r < s.rows; ++r) {
        appendf(out, "%02u:", r);
        for (unsigned c = 0; c < s.cols; ++c) appendf(out, " %04x", v.cell(s, r, c));
        out += '\n';
    }
    return out;
}

std::string vga_regs(const Vga& v) {
    std::string out;
    appendf(out, "misc %02x  pci command %04x", v.misc(), v.command());
    out += v.ports_claimed() ? "  ports on" : "  ports off";
    out += v.memory_claimed() ? "  memory on\n" : "  memory off\n";
    out += "seq ";
    for (unsigned i = 0; i < Vga::kSeqRegs; ++i) appendf(out, " %02x", v.seq(i));
    out += "\ngdc ";
    for (unsigned i = 0; i < Vga::kGdcRegs; ++i) appendf(out, " %02x", v.gdc(i));
    out += "\natc ";
    for (unsigned i = 0; i < Vga::kAtcRegs; ++i) appendf(out, " %02x", v.atc(i));
    appendf(out, "\natc index %02x, next write is ", v.atc_index());
    // Both strings also open the crtc line, whose values the next loop appends.
    out += v.atc_expects_data() ? "data\ncrtc" : "an index\ncrtc";
    for (unsigned i = 0; i < Vga::kCrtcRegs; ++i) appendf(out, " %02x", v.crtc(i));
    appendf(out, "\ndac mask %02x\n", v.dac_mask());
    for (unsigned e = 0; e < 256; e += 8) {
        appendf(out, "dac %02x:", e);
        for (unsigned k = e; k < e + 8; ++k) appendf(out, " %02x%02x%02x", v.dac(k, 0), v.dac(k, 1), v.dac(k, 2));
        out += '\n';
    }
    return out;
}

// A slot out of range gives an empty string. The number of lines follows the current cell height,
// so the same slot dumps differently after a mode change; the width is eight dots even when cells
// are nine wide.
std::string vga_font_dump(const Vga& v, unsigned slot) {
    if (slot >= Vga::kSlots) return "";
    const unsigned h = v.screen().cell_h;
    std::string out;
    for (unsigned ch = 0; ch < 256; ++ch) {
        appendf(out, "glyph %02x\n", ch);
        for (unsigned line = 0; line < h; ++line) {
            const uint8_t b = v.glyph_line(slot, ch, line);
            for (int bit = 7; bit >= 0; --bit) out += (b >> bit & 1) ? '#' : '.';
            out += '\n';
        }
    }
    return out;
}

// Fonts appear only as empty, firmware or a hash, which shows that a slot changed but not how;
// vga_font_dump gives the dots.
std::string vga_snapshot(const Vga& v) {
    const Vga::Screen s = v.screen();
    std::string out = "vga snapshot\n";
    // Split in two because appendf takes at most three values.
    appendf(out, "geometry %ux%u cell %u", s.cols, s.rows, s.cell_w);
    appendf(out, "x%u\n", s.cell_h);
    appendf(out, "start %u\n", s.start);
    if (s.cursor_shown)
        appendf(out, "cursor %u,%u\n", s.cursor_row, s.cursor_col);
    else
        out += "cursor off\n";
    out += s.on ? "screen on\n" : "screen off\n";
    appendf(out, "fonts a=%u b=%u\n", v.slot_a(), v.slot_b());
    for (unsigned i = 0; i < Vga::kSlots; ++i) {
        appendf(out, "slot %u ", i);
        out += describe_slot(v, i) + "\n";
    }
    out += "rows\n";
    for (unsigned r = 0; r < s.rows; ++r) out += "|" + row_text(v, s, r) + "|\n";
    // Runs of one attribute: "ROW FIRST-LAST:AA ...".
    out += "attributes\n";
    for (unsigned r = 0; r < s.rows; ++r) {
        appendf(out, "%u", r);
        // The step is left out of the loop header because c jumps past each run. Attribute 07 in
        // columns 0 to 9 and 1f up to 79 gives " 0-9:07 10-79:1f".
        for (unsigned c = 0; c < s.cols;) {
            const uint8_t a = static_cast<uint8_t>(v.cell(s, r, c) >> 8);
            unsigned e = c;
            while (e + 1 < s.cols && static_cast<uint8_t>(v.cell(s, r, e + 1) >> 8) == a) ++e;
            appendf(out, " %u-%u:%02x", c, e, a);
            c = e + 1;
        }
        out += '\n';
    }
    // Cells drawn from map A (the second font), as runs; rows without any
    // are left out.
    out += "font-b\n";
    for (unsigned r = 0; r < s.rows; ++r) {
        // Runs are collected apart from out so that the row number is written only when there is
        // at least one.
        std::string line;
        for (unsigned c = 0; c < s.cols; ++c) {
            if (!draws_map_a(v, v.cell(s, r, c))) continue;
            unsigned e = c;
            while (e + 1 < s.cols && draws_map_a(v, v.cell(s, r, e + 1))) ++e;
            appendf(line, " %u-%u", c, e);
            // Stops on the last cell of the run, as the loop's own ++c moves past it.
            c = e;
        }
        if (!line.empty()) {
            appendf(out, "%u", r);
            out += line + "\n";
        }
    }
    out += "end\n";
    return out;
}

// Draws the screen with 24-bit colour escapes, starting from the home position with the cursor
// hidden. A colour escape is sent only when the attribute changes within a row.
std::string vga_ansi(const Vga& v) {
    const Vga::Screen s = v.screen();
    std::string out = "\x1b[?25l\x1b[H";
    // An int, so that -1 (nothing set yet) and 0x100 (blanked) can never equal an attribute byte.
    int last = -1;
    for (unsigned r = 0; r < s.rows; ++r) {
        for (unsigned c = 0; c < s.cols; ++c) {
            const uint16_t cell = v.cell(s, r, c);
            const uint8_t a = static_cast<uint8_t>(cell >> 8);
            // A blanked screen is painted as black spaces, which overwrites whatever the terminal
            // showed before.
            if (!s.on) {
                if (last != 0x100) out += "\x1b[0;30;40m";
                last = 0x100;
                out += ' ';
                continue;
            }
            if (a != last) {
                uint8_t fg[3], bg[3];
                v.colour(v.fg_index(a), fg);
                v.colour(v.bg_index(a), bg);
                char b[64];
                std::snprintf(b, sizeof b, "\x1b[0;38;2;%u;%u;%u;48;2;%u;%u;%um", fg[0], fg[1], fg[2], bg[0], bg[1],
                              bg[2]);
                out += b;
                last = a;
            }
            put_utf8(out, kCp437Unicode[cell & 0xff]);
        }
        // Resetting before the line break keeps the last background from spilling past the row. It
        // also undoes the colours, so last must be cleared for the next row to send its own.
        out += "\x1b[0m";
        last = -1;
        // No break follows the last row, since it would scroll a terminal with exactly that many
        // rows.
        if (r + 1 < s.rows) out += "\r\n";
    }
    if (s.on && s.cursor_shown) {
        // Terminal positions count from 1, the adapter's from 0.
        appendf(out, "\x1b[%u;%uH\x1b[?25h", s.cursor_row + 1, s.cursor_col + 1);
    }
    return out;
}

// The whole file is built in memory before the path is opened, so a bad geometry leaves an
// existing file alone. A failed write can leave a partial one.
bool vga_png(const Vga& v, const std::string& path, std::string& err) {
    const Vga::Screen s = v.screen();
    const unsigned w = s.cols * s.cell_w, h = s.rows * s.cell_h;
    if (w == 0 || h == 0 || w > 4096 || h > 4096) {
        err = "the CRTC describes no drawable screen";
        return false;
    }
    // Rows of filter byte 0 then RGB.
    std::vector<uint8_t> img(size_t(h) * (1 + 3 * size_t(w)));
    const bool line_graphics = v.atc(0x10) & 0x04;
    // If the first line is greater than the last, no y matches and no cursor is drawn.
    const unsigned cur_first = v.crtc(0x0a) & 0x1f, cur_last = v.crtc(0x0b) & 0x1f;
    for (unsigned r = 0; r < s.rows; ++r)
        for (unsigned c = 0; c < s.cols; ++c) {
            const uint16_t cell = v.cell(s, r, c);
            const uint8_t a = static_cast<uint8_t>(cell >> 8), ch = static_cast<uint8_t>(cell);
            // Both colours stay black when the screen is off, so the image keeps its size and
            // comes out all black.
            uint8_t fg[3] = {}, bg[3] = {};
            if (s.on) {
                v.colour(v.fg_index(a), fg);
                v.colour(v.bg_index(a), bg);
            }
            const bool cursor = s.on && s.cursor_shown && r == s.cursor_row && c == s.cursor_col;
            for (unsigned y = 0; y < s.cell_h; ++y) {
                const uint8_t bits = v.glyph_line(slot_of(v, cell), ch, y);
                const bool cur_line = cursor && y >= cur_first && y <= cur_last;
                uint8_t* row = img.data() + size_t(r * s.cell_h + y) * (1 + 3 * size_t(w)) + 1;
                for (unsigned x = 0; x < s.cell_w; ++x) {
                    bool on;
                    if (x < 8)
                        on = bits >> (7 - x) & 1;
                    else  // the ninth dot repeats the eighth for line drawing
                        on = line_graphics && ch >= 0xc0 && ch <= 0xdf && (bits & 1);
                    // Cursor lines are solid foreground across the full cell, the ninth dot
                    // included.
                    on |= cur_line;
                    std::memcpy(row + 3 * (c * s.cell_w + x), on ? fg : bg, 3);
                }
            }
        }
    // zlib stream of stored blocks.
    std::vector<uint8_t> z = {0x78, 0x01};
    // Adler-32 of the uncompressed bytes, filter bytes included. s2 adds the already updated s1,
    // so the two steps cannot be swapped.
    uint32_t s1 = 1, s2 = 0;
    for (uint8_t b : img) {
        s1 = (s1 + b) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    // A stored block has a 16-bit length, hence the 65535 limit. A 640x400 image is 400 * 1921 =
    // 768400 bytes: eleven full blocks and a last one of 47515.
    for (size_t off = 0; off < img.size() || off == 0;) {
        const size_t n = std::min<size_t>(65535, img.size() - off);
        const bool last = off + n == img.size();
        z.push_back(last ? 1 : 0);
        // Length, then its complement, both low byte first, unlike the big-endian checksum that
        // ends the stream.
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), img.begin() + static_cast<std::ptrdiff_t>(off),
                 img.begin() + static_cast<std::ptrdiff_t>(off + n));
        off += n;
        if (last) break;
    }
    put_be32(z, s2 << 16 | s1);
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
    png_chunk(file, "IHDR", ihdr);
    png_chunk(file, "IDAT", z);
    png_chunk(file, "IEND", {});
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // Buffered data may reach the disk only in fclose, so its result counts too. It stands first
    // in the test so that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !ok) {
        err = path + ": write failed";
        return false;
    }
    return true;
}

}  // namespace emu
