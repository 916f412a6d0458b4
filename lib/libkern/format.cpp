// snprintb, humanize_number, format_bytes (declared in format.h).

#include "lib/libkern/format.h"

#include "lib/libkern/libkern.h"
#include "sys/systm.h"

namespace {

using uchar = unsigned char;

// Formats v in the base's number format; the length, or -1.
int format_number(char* out, size_t size, int base, uint64_t v) {
    switch (base) {
    case 8:
        return snprintf(out, size, "0%llo", static_cast<unsigned long long>(v));
    case 10:
        return snprintf(out, size, "%lld", static_cast<long long>(v));
    default:
        return snprintf(out, size, "0x%llx", static_cast<unsigned long long>(v));
    }
}

// The writer of snprintb_m.  Every character goes through store, which
// keeps it only while it leaves room for the NUL and counts it either way.
// With l_max > 0 it also keeps the line within l_max: a line is closed
// ("...>" NUL) and the next begins with the number and "<" again.  When a
// line closes, the text from the last "," on is taken back and the
// directive after that "," printed again on the new line, so that lines
// break between descriptions rather than inside one.
class Writer {
public:
    Writer(char* buf, size_t size, size_t l_max, int base, uint64_t val)
        : buf_(buf), size_(size), l_max_(l_max), base_(base), val_(val) {}

    // The number that starts the text and every line.
    bool put_number(uint64_t v) {
        char tmp[32];  // 64 bits take at most 23 characters ("0" and 22 octal digits)
        const int n = format_number(tmp, sizeof tmp, base_, v);
        if (n < 0 || n >= static_cast<int>(sizeof tmp)) return false;
        for (int i = 0; i < n; ++i) store(tmp[i]);
        l_len_ += n;
        return true;
    }

    // The separator before a description: "<" for the first, "," later.
    // False when the line broke and the caller must start again at
    // restart().
    bool put_sep(const uchar* directive) {
        if (l_max_ > 0 && l_len_ >= l_max_ && close_line()) return false;
        if (sep_ == ',' && l_max_ > 0) {
            mark_ = directive;
            mark_tlen_ = t_len_;
            mark_llen_ = l_len_;
        }
        if (sep_ != '\0') {
            store(sep_);
            ++l_len_;
        }
        sep_ = ',';
        open_ = true;
        return true;
    }

    // A character of a description; false as for put_sep.
    bool put_char(char c) {
        if (l_max_ > 0 && l_len_ + 1 >= l_max_ && close_line()) return false;
        store(c);
        ++l_len_;
        return true;
    }

    bool line_too_long() const { return l_max_ > 0 && l_len_ > l_max_; }
    const uchar* restart() const { return restart_; }
    bool failed() const { return failed_; }

    size_t finish() {
        if (open_) store('>');
        if (size_ > 0) buf_[t_len_ < size_ ? t_len_ : size_ - 1] = '\0';
        return t_len_;
    }

private:
    void store(char c) {
        if (t_len_ + 1 < size_) buf_[t_len_] = c;
        ++t_len_;
    }

    // Closes the current line and opens the next.  True when the caller
    // must go back to the remembered directive.
    bool close_line() {
        const uchar* back = mark_;
        if (back != nullptr) {
            t_len_ = mark_tlen_;
            l_len_ = mark_llen_;
            mark_ = nullptr;
        }
        store('>');
        store('\0');
        l_len_ = 0;
        if (!put_number(val_)) failed_ = true;
        store('<');
        ++l_len_;
        sep_ = '\0';  // the new line's "<" stands in for the next separator
        restart_ = back;
        return back != nullptr;
    }

    char* buf_;
    size_t size_;
    size_t l_max_;
    int base_;
    uint64_t val_;
    size_t t_len_ = 0;
    size_t l_len_ = 0;
    char sep_ = '<';
    bool open_ = false;
    bool failed_ = false;
    const uchar* mark_ = nullptr;
    size_t mark_tlen_ = 0;
    size_t mark_llen_ = 0;
    const uchar* restart_ = nullptr;
};

inline bool bit_set(uint64_t v, unsigned bit) { return bit < 64 && ((v >> bit) & 1) != 0; }

inline uint64_t field_of(uint64_t v, unsigned first, unsigned width) {
    if (first >= 64) return 0;
    v >>= first;
    return width >= 64 ? v : v & ((uint64_t{1} << width) - 1);
}

inline const uchar* skip_string(const uchar* p) {
    while (*p != '\0') ++p;
    return p + 1;
}

// Each description returns false when the line broke with a restart, in
// which case the loops resume at the writer's restart point.

void old_format(Writer& w, const uchar* p, uint64_t val) {
    while (*p != '\0') {
        const uchar* entry = p;
        const unsigned bit = *p++;
        if (bit <= 32 && bit_set(val, bit - 1)) {
            bool ok = w.put_sep(entry);
            while (ok && *p > ' ') ok = w.put_char(static_cast<char>(*p++));
            if (!ok) {
                p = w.restart();
                continue;
            }
        }
        while (*p > ' ') ++p;
    }
}

void new_format(Writer& w, const uchar* p, uint64_t val) {
    uint64_t field = val & 0xffffffffu;
    while (*p != '\0') {
        const uchar* directive = p;
        const uchar ch = *p++;
        bool ok = true;
        switch (ch) {
        case 'b': {
            const unsigned bit = *p++;
            if (bit_set(val, bit)) {
                ok = w.put_sep(directive);
                while (ok && *p != '\0') ok = w.put_char(static_cast<char>(*p++));
            }
            break;
        }
        case 'f':
        case 'F': {
            const unsigned first = *p++;
            const unsigned width = *p++;
            field = field_of(val, first, width);
            ok = w.put_sep(directive);
            if (ch == 'F') break;
            while (ok && *p != '\0') ok = w.put_char(static_cast<char>(*p++));
            if (ok) ok = w.put_char('=');
            if (ok) {
                if (!w.put_number(field)) return;
                if (w.line_too_long()) ok = w.put_char('#');
            }
            break;
        }
        case '=':
        case ':': {
            const unsigned cmp = *p++;
            if (field == cmp) {
                if (ch == '=') ok = w.put_char('=');
                while (ok && *p != '\0') ok = w.put_char(static_cast<char>(*p++));
            }
            break;
        }
        default:
            ++p;
            break;
        }
        if (!ok) {
            p = w.restart();
            continue;
        }
        if (ch != 'F') p = skip_string(p);
    }
}

}  // namespace

extern "C" {

int snprintb_m(char* buf, size_t bufsize, const char* bitfmt, uint64_t val, size_t l_max) {
    if (bufsize > 0) memset(buf, 0, bufsize);
    const uchar* fmt = reinterpret_cast<const uchar*>(bitfmt);
    const bool new_fmt = fmt[0] == 0177;
    const int base = new_fmt ? fmt[1] : fmt[0];
    if (base != 8 && base != 10 && base != 16) return -1;
    const uchar* p = fmt + (new_fmt ? 2 : 1);

    // Line mode keeps the last byte for the second NUL.
    const size_t size = l_max > 0 && bufsize > 0 ? bufsize - 1 : bufsize;
    Writer w(buf, size, l_max, base, val);
    if (!w.put_number(val)) return -1;
    if (new_fmt)
        new_format(w, p, val);
    else if (val != 0)
        old_format(w, p, val);
    if (w.failed()) return -1;
    const size_t t_len = w.finish();
    if (l_max == 0) return static_cast<int>(t_len);
    if (bufsize > 1) buf[(t_len < size ? t_len : size - 1) + 1] = '\0';
    return static_cast<int>(t_len + 1);
}

int snprintb(char* buf, size_t bufsize, const char* bitfmt, uint64_t val) {
    return snprintb_m(buf, bufsize, bitfmt, val, 0);
}

int humanize_number(char* buf, size_t len, uint64_t bytes, const char* suffix, uint64_t divisor) {
    if (buf == nullptr || suffix == nullptr) return -1;
    if (len > 0) buf[0] = '\0';
    const size_t suffixlen = strlen(suffix);
    if (len < suffixlen + 4 || divisor == 0) return -1;
    const char* prefixes = divisor == 1024 ? " KMGTPE" : " kMGTPE";

    // 10^digits, the first amount that no longer fits; beyond 19 digits
    // every 64-bit amount fits.
    const size_t digits = len - suffixlen - 3;
    uint64_t limit = 0;
    if (digits < 20) {
        limit = 1;
        for (size_t i = 0; i < digits; ++i) limit *= 10;
    }
    if (limit == 0 || bytes < limit)
        return snprintf(buf, len, "%qu%s%c%s", static_cast<unsigned long long>(bytes), "", ' ', suffix);

    unsigned i = 0;
    do {
        bytes /= divisor;
        ++i;
    } while (bytes >= limit && prefixes[i + 1] != '\0');
    return snprintf(buf, len, "%qu%s%c%s", static_cast<unsigned long long>(bytes), " ", prefixes[i], suffix);
}

int format_bytes(char* buf, size_t len, uint64_t bytes) {
    const int rv = humanize_number(buf, len, bytes, "B", 1024);
    if (rv < 0) return -1;
    const size_t n = strlen(buf);
    if (n >= 2 && buf[n - 2] == ' ' && buf[n - 1] == 'B') buf[n - 2] = '\0';
    return rv;
}

}  // extern "C"
