// Test support: texts for inet_aton, with the address each stands for.
#pragma once

#include <stdint.h>

namespace inettest {

struct Case {
    const char* text;
    bool ok;
    uint32_t addr;  // host order: a << 24 | b << 16 | c << 8 | d
};

inline constexpr Case kCases[] = {
    {"10.1", true, 0x0a000001},           // the last part fills the rest
    {"0x7f.1", true, 0x7f000001},
    {"1.2.3.4 ", true, 0x01020304},       // white space ends the text
    {"1.2.3.4", true, 0x01020304},
    {"1.2.3.4\t", true, 0x01020304},
    {"1.2.3.4\nrest", true, 0x01020304},
    {"1.2.3.4\v", true, 0x01020304},
    {"0", true, 0},
    {"00", true, 0},
    {"0x0", true, 0},
    {"255.255.255.255", true, 0xffffffff},
    {"4294967295", true, 0xffffffff},
    {"0xffffffff", true, 0xffffffff},
    {"037777777777", true, 0xffffffff},
    {"1.16777215", true, 0x01ffffff},
    {"1.2.65535", true, 0x0102ffff},
    {"010.0.0.1", true, 0x08000001},      // octal
    {"0x0A.0xff.0XfF.1", true, 0x0affff01},
    {"0x1.2", true, 0x01000002},
    {"127.0.0.1", true, 0x7f000001},
    {"08.1", false, 0},                    // 8 in an octal part
    {"09", false, 0},
    {"1.2.3.4.5", false, 0},               // five parts
    {"256.1", false, 0},                   // a part before "." above 255
    {"1.2.3.256", false, 0},               // the last of four above 255
    {"1.2.65536", false, 0},
    {"1.16777216", false, 0},
    {"4294967296", false, 0},
    {"0x100000000", false, 0},
    {"0x", false, 0},                      // no digit after 0x
    {"0x.1", false, 0},
    {"1.0x", false, 0},
    {"", false, 0},
    {" 1.2.3.4", false, 0},
    {"a.b.c.d", false, 0},
    {"1..2", false, 0},
    {".1", false, 0},
    {"1.", false, 0},
    {"1.2.3.4.", false, 0},
    {"1.2.3.4x", false, 0},
    {"1.2.3.4/8", false, 0},
    {"0x100.1", false, 0},
    {"-1", false, 0},
    {"1e1", false, 0},
    {"99999999999999999999", false, 0},
};

}  // namespace inettest
