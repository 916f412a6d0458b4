// The names a reader knows for the kernel's C++ symbols: "kern::printf"
// for _ZN4kern6printfEPKcz.  Only the qualified name is given, not the
// parameter types.
#pragma once

#include <stddef.h>

// Writes the readable form of name into buf (NUL-terminated); false, with
// buf untouched, for a name that is not mangled, a form this reader does
// not know, or one that does not fit.
bool db_demangle(const char* name, char* buf, size_t buflen);
