// Reads the head of an Itanium C++ ABI mangled name: an optional "L"
// (internal linkage), then one source name, "St" and one, or a nested
// name N [r][V][K] name... E whose last part may be a constructor or a
// destructor.  Templates, operators, local names and substitutions are
// left mangled: printing them wrongly would mislead more than the raw name.

#include "ddb/db_demangle.h"

namespace {

class Writer {
public:
    Writer(char* buf, size_t len) : buf_(buf), len_(len) {}
    bool put(const char* s, size_t n) {
        if (n >= len_ - used_) return false;
        for (size_t i = 0; i < n; i++) buf_[used_++] = s[i];
        buf_[used_] = '\0';
        return true;
    }
    bool put(const char* s) {
        size_t n = 0;
        while (s[n] != '\0') n++;
        return put(s, n);
    }

private:
    char* buf_;
    size_t len_;
    size_t used_ = 0;
};

// <number><identifier>: the identifier's start and length, *p moved past it.
bool source_name(const char** p, const char** start, size_t* len) {
    const char* s = *p;
    if (*s < '1' || *s > '9') return false;
    size_t n = 0;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + static_cast<size_t>(*s - '0');
        if (n > 1024) return false;
        s++;
    }
    for (size_t i = 0; i < n; i++)
        if (s[i] == '\0') return false;
    *start = s;
    *len = n;
    *p = s + n;
    return true;
}

bool is_anonymous_namespace(const char* s, size_t n) {
    static const char kAnon[] = "_GLOBAL__N";
    if (n < sizeof kAnon - 1) return false;
    for (size_t i = 0; i < sizeof kAnon - 1; i++)
        if (s[i] != kAnon[i]) return false;
    return true;
}

bool put_part(Writer& w, const char* s, size_t n) {
    return is_anonymous_namespace(s, n) ? w.put("(anonymous namespace)") : w.put(s, n);
}

// What may follow the name: the end, parameter types, or a clone suffix.
bool name_ends(const char* p) { return *p != 'I'; }

}  // namespace

bool db_demangle(const char* name, char* buf, size_t buflen) {
    if (name == nullptr || buf == nullptr || buflen == 0) return false;
    if (name[0] != '_' || name[1] != 'Z') return false;
    const char* p = name + 2;
    if (*p == 'L') p++;
    char tmp[256];
    Writer w(tmp, sizeof tmp);
    const char* part = nullptr;
    size_t len = 0;
    if (*p == 'N') {
        p++;
        while (*p == 'r' || *p == 'V' || *p == 'K') p++;
        if (*p == 'S' && p[1] == 't') {
            if (!w.put("std")) return false;
            p += 2;
            part = "std";
            len = 3;
        }
        const char* last = nullptr;
        size_t last_len = 0;
        bool first = part == nullptr;
        while (*p != 'E') {
            if (!first && !w.put("::")) return false;
            first = false;
            if ((*p == 'C' && (p[1] >= '1' && p[1] <= '3')) || (*p == 'D' && (p[1] >= '0' && p[1] <= '2'))) {
                if (last == nullptr) return false;
                if (*p == 'D' && !w.put("~")) return false;
                if (!w.put(last, last_len)) return false;
                p += 2;
                if (*p != 'E') return false;
                break;
            }
            if (!source_name(&p, &part, &len) || !put_part(w, part, len)) return false;
            last = part;
            last_len = len;
        }
        p++;
    } else {
        if (*p == 'S' && p[1] == 't') {
            if (!w.put("std::")) return false;
            p += 2;
        }
        if (!source_name(&p, &part, &len) || !put_part(w, part, len)) return false;
    }
    if (!name_ends(p)) return false;
    size_t n = 0;
    while (tmp[n] != '\0') n++;
    if (n >= buflen) return false;
    for (size_t i = 0; i <= n; i++) buf[i] = tmp[i];
    return true;
}
