// The debugger's console: the line editor with its history, and output
// with column tracking, lazy white space, wrapping and paging.  Polled and
// unbuffered; nothing here sleeps or allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Output state: the logical column, the column up to which characters
// have really been sent (the gap is pending white space), and the lines
// printed since the last pause (the command loop clears it per prompt).
extern int db_output_position;
extern int db_last_non_space;
extern int db_output_line;
// Settings (debugger variables): lines per page (paging only above 2),
// line width (wrapping only from 20), tab width.
extern int db_max_line;
extern int db_max_width;
extern int db_tab_stop_width;

// Prints "db> ", edits one line into lstart (lsize bytes, at least 2) and
// returns its length with the accepting newline; the text is NUL-terminated
// after it.
int db_readline(char* lstart, int lsize);
// One character of output, with layout and paging; "q" or "c" at the
// pause end the command through db_error.
void db_putchar(int c);
// Sends the pending white space (as spaces; never a tab).
void db_force_whitespace(void);
int db_print_position(void);
// A newline once the column has reached db_max_width.
void db_end_line(void);
// After every newline; nothing on this system.
void db_check_interrupt(void);
// The value as text into buf (cut to bufsize): a negative value as "-" and
// its magnitude; hexadecimal, or in db_radix; altflag gives the "0x" (or
// "0") prefix.  Returns buf.
const char* db_format_hex(char* buf, size_t bufsize, int64_t val, bool altflag);
const char* db_format_radix(char* buf, size_t bufsize, int64_t val, bool altflag);
