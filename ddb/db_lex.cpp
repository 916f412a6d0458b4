// The debugger's lexer over the current line.

#include "ddb/db_lex.h"

#include "ddb/db_command.h"
#include "ddb/db_output.h"
#include "sys/systm.h"

// Turns the current line into tokens for the command code and the expression evaluator. Characters
// come from the range between db_lp and db_endlp, but a pushed-back character or token is used up
// first. db_read_token falls through to db_lex, which skips blanks and sends numbers and
// identifiers to their own scanners. db_error empties all of this state before it jumps.
char db_line[DB_LINE_SIZE];
const char* db_lp = db_line;
const char* db_endlp = db_line;

db_expr_t db_tok_number;
char db_tok_string[DB_LINE_SIZE];
// The "radix" setting.
int db_radix = 16;

namespace {

// 0: none.  -1 (the end of the line) is a character here like any other.
int db_look_char;
int db_look_token;

int db_read_char() {
    if (db_look_char != 0) {
        int c = db_look_char;
        db_look_char = 0;
        return c;
    }
    if (db_lp >= db_endlp) return -1;
    // The unsigned cast keeps a 0xff byte at 255, apart from the -1 that marks the end.
    return static_cast<unsigned char>(*db_lp++);
}

void db_unread_char(int c) { db_look_char = c; }

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The value of c as a digit of radix r, or -1.
int digit_value(int c, int r) {
    if (c >= '0' && c <= (r == 8 ? '7' : '9')) return c - '0';
    if (r == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (r == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A prefix overrides db_radix: 0o is octal, 0t decimal, 0x hex. Without one the first digit is
// already in value and the peeked character goes back: "12" in radix 16 starts at 1 and becomes 1
// * 16 + 2 = 18.
int lex_number(int c) {
    int r = db_radix;
    uint32_t value = 0;
    int next = db_read_char();
    if (c == '0' && (next == 'o' || next == 'O')) {
        r = 8;
    } else if (c == '0' && (next == 't' || next == 'T')) {
        r = 10;
    } else if (c == '0' && (next == 'x' || next == 'X')) {
        r = 16;
    } else {
        value = static_cast<uint32_t>(c - '0');
        db_unread_char(next);
    }
    for (;;) {
        c = db_read_char();
        int d = digit_value(c, r);
        if (d < 0) break;
        value = value * static_cast<uint32_t>(r) + static_cast<uint32_t>(d);
    }
    // Keeps "12g" from splitting into a number and an identifier.
    if (is_letter(c) || is_digit(c) || c == '_') db_error("Bad character in number\n");
    db_unread_char(c);
    db_tok_number = static_cast<db_expr_t>(value);
    return tNUMBER;
}

int lex_ident(int c) {
    char* cp = db_tok_string;
    char* const end = db_tok_string + sizeof db_tok_string;
    for (;;) {
        if (c == '\\') {
            c = db_read_char();
            if (c == '\n' || c == -1) db_error("Bad escape\n");
        }
        *cp++ = static_cast<char>(c);
        // One byte stays for the NUL.
        if (cp == end) db_error("String too long\n");
        c = db_read_char();
        if (!(is_letter(c) || is_digit(c) || c == '_' || c == '\\' || c == ':')) break;
    }
    *cp = '\0';
    db_unread_char(c);
    return tIDENT;
}

}  // namespace

// Keeps pointers, not a copy, so the text must outlive its reading. Both pushed-back slots stay as
// they are.
void db_set_line(const char* start, const char* end) {
    db_lp = start;
    db_endlp = end;
}

int db_read_line(void) {
    // The length counts the accepting newline or return, so an empty line still gives 1.
    int i = db_readline(db_line, sizeof db_line);
    if (i == 0) return 0;
    db_set_line(db_line, db_line + i);
    return i;
}

void db_flush_lex(void) {
    db_set_line(db_line, db_line);
    db_look_char = 0;
    db_look_token = 0;
}

int db_read_token(void) {
    int t = db_look_token;
    if (t != 0) {
        db_look_token = 0;
        return t;
    }
    return db_lex();
}

void db_unread_token(int t) { db_look_token = t; }

void db_skip_to_eol(void) {
    int t;
    do {
        t = db_read_token();
    } while (t != tEOL);
}

int db_lex(void) {
    int c = db_read_char();
    // -1 lies below '!' and so enters the loop, where it must be caught before the next read. A
    // carriage return is skipped like a blank.
    while (c < '!' || c > '~') {
        if (c == '\n' || c == -1) return tEOL;
        c = db_read_char();
    }
    // Only a leading digit makes a number: "ff" goes to lex_ident even in radix 16, and the
    // evaluator reads it as a number if no symbol has that name.
    if (is_digit(c)) return lex_number(c);
    if (is_letter(c) || c == '_' || c == '\\') return lex_ident(c);
    switch (c) {
    case '+': return tPLUS;
    case '-': return tMINUS;
    case '*': return tSTAR;
    case '/': return tSLASH;
    case '=': return tEQ;
    case '(': return tLPAREN;
    case ')': return tRPAREN;
    case '%': return tPCT;
    case '#': return tHASH;
    case ',': return tCOMMA;
    case '"': return tDITTO;
    case '$': return tDOLLAR;
    case '!': return tEXCL;
    case '.':
        c = db_read_char();
        if (c == '.') return tDOTDOT;
        db_unread_char(c);
        return tDOT;
    case '<':
        if (db_read_char() == '<') return tSHIFT_L;
        break;
    case '>':
        if (db_read_char() == '>') return tSHIFT_R;
        break;
    }
    db_printf("Bad character\n");
    db_flush_lex();
    return tEOF;
}

void db_error(const char* msg) {
    if (msg != nullptr) db_printf("%s", msg);
    db_flush_lex();
    // Outside a command there is nothing to return to.
    if (db_recover == nullptr) panic("db_error: no recovery point");
    longjmp(db_recover);
}

const char* db_num_to_str(db_expr_t val) {
    static char buf[25];
    const char* fmt = db_radix == 16 ? "%x" : db_radix == 8 ? "%o" : "%u";
    // The cast prints the bit pattern: -1 comes out as ffffffff in radix 16 and 37777777777 in
    // radix 8.
    kern::snprintf(buf, sizeof buf, fmt, static_cast<uint32_t>(val));
    return buf;
}
