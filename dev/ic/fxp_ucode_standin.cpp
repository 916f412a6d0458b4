// stand-in: the i8255x microcode
// The chip maker's microcode images are not available here: the table has
// the rows the loader knows (revision, length and the offsets of the two
// tunable words) with no image, so no row loads anything.
#include "dev/ic/fxpvar.h"

extern "C" {

__attribute__((weak)) struct fxp_ucode ucode_table[] = {
    {4, nullptr, 102, 72, 0},  {5, nullptr, 102, 72, 0},  {8, nullptr, 134, 78, 65},
    {9, nullptr, 134, 78, 67}, {12, nullptr, 134, 91, 115}, {13, nullptr, 134, 46, 54},
    {15, nullptr, 134, 42, 54}, {16, nullptr, 134, 42, 54}, {0, nullptr, 0, 0, 0},
};

}  // extern "C"
