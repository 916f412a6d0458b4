// The debugger's output: column tracking, white space sent only when
// something visible follows it, wrapping and paging.  Straight to the
// polled console, one character at a time.

#include "ddb/db_output.h"

#include "ddb/db_lex.h"
#include "sys/cons.h"
#include "sys/systm.h"

int db_output_position;
int db_last_non_space;
int db_output_line;
int db_max_line = 24;
int db_max_width = 80;
int db_tab_stop_width = 8;

namespace {

constexpr char kMorePrompt[] = "--db_more--";
constexpr int kMoreLength = sizeof kMorePrompt - 1;

void put_n(int c, int n) {
    for (int i = 0; i < n; i++) cnputc(c);
}

// A width below 1 (the variable is settable) makes a tab one column; the
// column stops at INT_MAX rather than overflow.
int next_tab(int col) {
    int64_t w = db_tab_stop_width > 0 ? db_tab_stop_width : 1;
    int64_t next = (col / w + 1) * w;
    return next > INT32_MAX ? INT32_MAX : static_cast<int>(next);
}

void advance_column() {
    if (db_output_position < INT32_MAX) db_output_position++;
}

// The pause after a screenful.  Space gives a new page, "q" or "c" end the
// command, any other key lets one more line through.
void db_more() {
    for (const char* p = kMorePrompt; *p != '\0'; p++) cnputc(*p);
    bool quit = false;
    switch (cngetc()) {
    case ' ':
        db_output_line = 0;
        break;
    case 'q':
    case 'c':
        db_output_line = 0;
        quit = true;
        break;
    default:
        db_output_line--;
        break;
    }
    put_n('\b', kMoreLength);
    put_n(' ', kMoreLength);
    put_n('\b', kMoreLength);
    if (quit) db_error(nullptr);
}

}  // namespace

void db_force_whitespace(void) {
    // Always spaces: a terminal's tab stops need not be ours.
    if (db_last_non_space < db_output_position) put_n(' ', db_output_position - db_last_non_space);
    db_last_non_space = db_output_position;
}

void db_putchar(int c) {
    if (db_max_line > 2 && db_output_line >= db_max_line - 1) db_more();
    if (c > ' ' && c <= '~') {
        db_force_whitespace();
        cnputc(c);
        advance_column();
        if (db_max_width >= 20 && db_output_position >= db_max_width) {
            cnputc('\n');
            db_output_position = 0;
            db_output_line++;
        }
        db_last_non_space = db_output_position;
    } else if (c == '\n') {
        cnputc(c);
        db_output_position = 0;
        db_last_non_space = 0;
        db_output_line++;
        db_check_interrupt();
    } else if (c == '\t') {
        db_output_position = next_tab(db_output_position);
    } else if (c == ' ') {
        advance_column();
    } else if (c == '\007') {
        cnputc(c);
    }
}

int db_print_position(void) { return db_output_position; }

void db_end_line(void) {
    if (db_output_position >= db_max_width) db_printf("\n");
}

void db_check_interrupt(void) {}

namespace {

// "-" and the magnitude for a negative value, then fmt (or altfmt).
const char* format_signed(char* buf, size_t bufsize, int64_t val, bool altflag, const char* fmt,
                          const char* altfmt) {
    if (bufsize == 0) return buf;
    char* p = buf;
    size_t room = bufsize;
    uint64_t magnitude = static_cast<uint64_t>(val);
    if (val < 0) {
        magnitude = 0 - magnitude;
        if (room > 1) {
            *p++ = '-';
            room--;
        }
    }
    kern::snprintf(p, room, altflag ? altfmt : fmt, static_cast<unsigned long long>(magnitude));
    return buf;
}

}  // namespace

const char* db_format_hex(char* buf, size_t bufsize, int64_t val, bool altflag) {
    return format_signed(buf, bufsize, val, altflag, "%qx", "%#qx");
}

const char* db_format_radix(char* buf, size_t bufsize, int64_t val, bool altflag) {
    if (db_radix == 16) return db_format_hex(buf, bufsize, val, altflag);
    if (db_radix == 8) return format_signed(buf, bufsize, val, altflag, "%qo", "%#qo");
    return format_signed(buf, bufsize, val, altflag, "%qu", "%#qu");
}
