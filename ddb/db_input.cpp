// The debugger's line editor and its history ring.  Keys come one at a
// time from the polled console; echo and cursor motion go straight to it
// (a backspace moves the terminal's cursor left), so the output layer's
// column counts only the prompt and the final newline.

#include "ddb/db_output.h"

#include "sys/cons.h"
#include "sys/systm.h"

namespace {

constexpr int ctrl(char c) { return c & 0x1f; }

// The line being edited: [db_lbuf_start, db_le) is its text, db_lc the
// cursor; db_lbuf_end leaves room for the accepting character and a NUL.
char* db_lbuf_start;
char* db_lbuf_end;
char* db_lc;
char* db_le;

// Accepted lines one after another, each with its NUL; writing wraps and
// overwrites the oldest.  These live for the whole run.
constexpr int DB_HISTORY_SIZE = 100;
char db_history[DB_HISTORY_SIZE];
char* db_history_last = db_history;   // where the next line goes
char* db_history_curr = db_history;   // the browsing position
char* db_history_prev = nullptr;      // the start of the newest line

char* hist_fwd(char* p) { return p == db_history + DB_HISTORY_SIZE - 1 ? db_history : p + 1; }
char* hist_back(char* p) { return p == db_history ? db_history + DB_HISTORY_SIZE - 1 : p - 1; }

void put_n(int c, int n) {
    for (int i = 0; i < n; i++) cnputc(c);
}

void put_text(const char* p, const char* end) {
    for (; p < end; p++) cnputc(*p);
}

// Deletes n characters before the cursor (backward) or under and after it.
void db_delete(int n, bool backward) {
    if (backward) {
        db_lc -= n;
        put_n('\b', n);
    }
    for (char* p = db_lc; p < db_le - n; p++) {
        *p = p[n];
        cnputc(*p);
    }
    put_n(' ', n);
    put_n('\b', static_cast<int>(db_le - db_lc));
    db_le -= n;
}

void db_delete_line() {
    if (db_lc < db_le) db_delete(static_cast<int>(db_le - db_lc), false);
    if (db_lc > db_lbuf_start) db_delete(static_cast<int>(db_lc - db_lbuf_start), true);
}

// Replaces the (empty) line with the stored one at p and echoes it.
void db_recall(const char* p) {
    for (int n = 0; n < DB_HISTORY_SIZE && *p != '\0' && db_le < db_lbuf_end; n++) {
        *db_le++ = *p;
        p = hist_fwd(const_cast<char*>(p));
    }
    put_text(db_lbuf_start, db_le);
    db_lc = db_le;
}

void db_history_prev_line() {
    db_history_curr = hist_back(db_history_curr);
    while (db_history_curr != db_history_last && *hist_back(db_history_curr) != '\0')
        db_history_curr = hist_back(db_history_curr);
    db_delete_line();
    if (db_history_curr == db_history_last) {
        db_history_curr = hist_fwd(db_history_curr);
        return;
    }
    db_recall(db_history_curr);
}

void db_history_next_line() {
    if (db_history_curr == db_history_last) return;
    for (int n = 0; n < DB_HISTORY_SIZE && *db_history_curr != '\0'; n++) db_history_curr = hist_fwd(db_history_curr);
    db_history_curr = hist_fwd(db_history_curr);
    db_delete_line();
    if (db_history_curr != db_history_last) db_recall(db_history_curr);
}

// True when the text is the line stored at p, character for character.
bool db_history_matches(const char* p) {
    for (const char* q = db_lbuf_start; q < db_le; q++) {
        if (*p != *q) return false;
        p = hist_fwd(const_cast<char*>(p));
    }
    return *p == '\0';
}

void db_history_store() {
    // A line that would reach round the ring onto the NUL before it could
    // never be recalled, and would only destroy the lines that can.
    if (db_le - db_lbuf_start + 2 > DB_HISTORY_SIZE) return;
    db_history_prev = db_history_last;
    for (const char* q = db_lbuf_start; q < db_le; q++) {
        *db_history_last = *q;
        db_history_last = hist_fwd(db_history_last);
    }
    *db_history_last = '\0';
    db_history_last = hist_fwd(db_history_last);
}

void db_transpose() {
    if (db_lc == db_lbuf_start) return;
    if (db_lc < db_le) {
        char c = db_lc[-1];
        db_lc[-1] = db_lc[0];
        db_lc[0] = c;
        cnputc('\b');
        cnputc(db_lc[-1]);
        cnputc(db_lc[0]);
        db_lc++;
    } else if (db_le - db_lbuf_start >= 2) {
        char c = db_le[-2];
        db_le[-2] = db_le[-1];
        db_le[-1] = c;
        put_n('\b', 2);
        cnputc(db_le[-2]);
        cnputc(db_le[-1]);
    }
}

void db_insert(int c) {
    if (db_le == db_lbuf_end) {
        cnputc('\007');
        return;
    }
    for (char* p = db_le; p > db_lc; p--) *p = p[-1];
    *db_lc++ = static_cast<char>(c);
    db_le++;
    cnputc(c);
    put_text(db_lc, db_le);
    put_n('\b', static_cast<int>(db_le - db_lc));
}

// One key; true when it accepted the line.
bool db_inputchar(int c) {
    switch (c) {
    case ctrl('a'):
        put_n('\b', static_cast<int>(db_lc - db_lbuf_start));
        db_lc = db_lbuf_start;
        break;
    case ctrl('b'):
        if (db_lc > db_lbuf_start) {
            cnputc('\b');
            db_lc--;
        }
        break;
    case ctrl('d'):
        if (db_lc < db_le) db_delete(1, false);
        break;
    case ctrl('e'):
        put_text(db_lc, db_le);
        db_lc = db_le;
        break;
    case ctrl('f'):
        if (db_lc < db_le) cnputc(*db_lc++);
        break;
    case '\b':
    case 127:
        if (db_lc > db_lbuf_start) db_delete(1, true);
        break;
    case ctrl('k'):
        if (db_lc < db_le) db_delete(static_cast<int>(db_le - db_lc), false);
        break;
    case ctrl('n'):
        db_history_next_line();
        break;
    case ctrl('p'):
        db_history_prev_line();
        break;
    case ctrl('r'):
        cnputc('^');
        cnputc('R');
        cnputc('\n');
        put_text(db_lbuf_start, db_le);
        put_n('\b', static_cast<int>(db_le - db_lc));
        break;
    case ctrl('t'):
        db_transpose();
        break;
    case ctrl('u'):
        db_delete_line();
        break;
    case '\n':
    case '\r':
        // The most recent line recalled unchanged is not stored twice.
        if (!(db_history_curr == db_history_prev && db_history_matches(db_history_prev)) && db_le > db_lbuf_start)
            db_history_store();
        db_history_curr = db_history_last;
        *db_le++ = static_cast<char>(c);
        return true;
    default:
        if (c >= ' ' && c <= '~') db_insert(c);
        break;
    }
    return false;
}

}  // namespace

int db_readline(char* lstart, int lsize) {
    if (lsize < 2) return 0;
    db_printf("db> ");
    db_force_whitespace();
    db_lbuf_start = lstart;
    db_lbuf_end = lstart + lsize - 2;
    db_lc = db_le = lstart;
    while (!db_inputchar(cngetc())) {
    }
    db_putchar('\n');
    *db_le = '\0';
    return static_cast<int>(db_le - db_lbuf_start);
}
