// What the console stand-ins let tests see: how often the magic
// sequence would have entered the debugger.
#pragma once

extern unsigned cn_magic_entries;
