// The boot-time configuration editor: a line-oriented command loop on the
// polled console that lists, finds, disables, enables and changes the
// rows of the compiled configuration table before autoconfiguration
// reads it.  Runs once, on the boot thread, before any device exists.

#include "kern/subr_userconf_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/systm.h"

// Affects output only; numbers typed in take their base from their own prefix.
int userconf_base = 16;
// Rows shown between two "-- more --" prompts.
int userconf_lines = 12;
// Rows shown since the last prompt, or -1 while paging is off. A listing sets it to 0 and must put
// -1 back.
int userconf_cnt = -1;
// Highest valid row index, so -1 stands for an empty table as well as for one not yet counted.
int userconf_maxdev = -1;
char userconf_cmdbuf[40];
// Answers need a buffer of their own: while userconf_change asks, userconf_common_dev is still
// matching rows against a pattern that lies in userconf_cmdbuf.
char userconf_argbuf[40];

namespace {

struct userconf_cmd {
    const char* name;
    char letter;
};

// Letters are case-sensitive keys for the switch in userconf_parse: 'l' lists, 'L' sets the page
// length. Synonyms share a letter, and the empty name ends the table.
constexpr userconf_cmd userconf_cmds[] = {
    {"base", 'b'}, {"change", 'c'}, {"disable", 'd'}, {"enable", 'e'}, {"exit", 'q'}, {"find", 'f'},
    {"help", 'h'}, {"list", 'l'},   {"lines", 'L'},   {"quit", 'q'},   {"?", 'h'},    {"", '\0'},
};

// Each text starts with a 20-column argument field, blank where there is no argument, to line up
// under the heading the help command prints.
const char* userconf_help(char letter) {
    switch (letter) {
    case 'b': return "8|10|16             base on large numbers";
    case 'c': return "devno|dev           change devices";
    case 'd': return "devno|dev           disable devices";
    case 'e': return "devno|dev           enable devices";
    case 'f': return "devno|dev           find devices";
    case 'h': return "                    this message";
    case 'l': return "                    list configuration";
    case 'L': return "[count]             number of lines before more";
    case 'q': return "                    leave userconf";
    default: return "";
    }
}

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool ends_word(char c) { return c == '\0' || is_blank(c); }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads n characters of both strings without looking for a terminator, so callers compare the
// lengths first.
bool equal_nocase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

// The board adds nothing to the editor.
void userconf_bootinfo(void) {}

// Must run before a command names a row; until then devno_ok turns every number down.
void userconf_init(void) {
    int i = 0;
    while (cfdata[i].cf_name != nullptr) i++;
    userconf_maxdev = i - 1;
    userconf_bootinfo();
}

// 0 and the value; -1 when malformed; 1 for a negative number whose
// magnitude reaches 2^31.
int userconf_number(const char* c, int* val) {
    // Unsigned, so that too many digits wrap instead of overflowing a signed int.
    uint32_t num = 0;
    bool neg = false;
    uint32_t base = 10;
    if (*c == '-') {
        neg = true;
        c++;
    }
    // The prefix picks the base as in C: "017" gives 15, "0x1f" gives 31, and a lone "0" is octal
    // with no digits left, hence 0.
    if (*c == '0') {
        base = 8;
        c++;
        if (*c == 'x' || *c == 'X') {
            base = 16;
            c++;
        }
    }
    for (; !ends_word(*c); c++) {
        uint32_t digit;
        if (*c >= '0' && *c <= '9')
            digit = static_cast<uint32_t>(*c - '0');
        else if (*c >= 'a' && *c <= 'f')
            digit = static_cast<uint32_t>(*c - 'a' + 10);
        else if (*c >= 'A' && *c <= 'F')
            digit = static_cast<uint32_t>(*c - 'A' + 10);
        else
            return -1;
        // Also what tells a device name from a number: in "fd0" the f is a hex digit worth 15, too
        // large for base 10, so the word is refused and can be tried as a pattern.
        if (digit >= base) return -1;
        num = num * base + digit;
    }
    if (neg && (num & 0x80000000u) != 0) return 1;
    *val = static_cast<int>(neg ? 0u - num : num);
    return 0;
}

// A device pattern: kind 0 a numbered unit, 1 every row of the name, 2
// the wildcard rows.  0, or -1 when malformed.
int userconf_device(const char* cmd, int* len, short* unit, short* kind) {
    const char* end = cmd;
    while (!ends_word(*end)) end++;
    // Only blanks may follow the pattern, so "com0 x" is refused.
    for (const char* c = end; *c != '\0'; c++)
        if (!is_blank(*c)) return -1;
    // Scans back from the end, so digits inside a name stay in it: "ne2k0" splits into "ne2k" and
    // unit 0. "com" gives kind 1, "com*" kind 2, both with length 3.
    const char* p = end;
    while (p > cmd && ((p[-1] >= '0' && p[-1] <= '9') || p[-1] == '*')) p--;
    *len = static_cast<int>(p - cmd);
    if (p == end) {
        *kind = 1;
        *unit = 0;
        return 0;
    }
    if (*p == '*') {
        // The star must be the whole suffix: "com*1" fails here and "com1*" in the loop below.
        if (p + 1 != end) return -1;
        *kind = 2;
        *unit = 0;
        return 0;
    }
    // Kept in 16 bits: accumulate unsigned so a long unit wraps instead
    // of overflowing.
    uint32_t u = 0;
    for (; p < end; p++) {
        if (*p == '*') return -1;
        u = u * 10 + static_cast<uint32_t>(*p - '0');
    }
    *unit = static_cast<short>(static_cast<uint16_t>(u));
    *kind = 0;
    return 0;
}

void userconf_pnum(int val) {
    // Values from -1 to 15 print in decimal whatever the base. In base 16, 15 prints as 15, 16 as
    // 0x10 and -2 as 0xfffffffe.
    if (val > -2 && val < 16) {
        kern::printf("%d", val);
        return;
    }
    switch (userconf_base) {
    case 8: kern::printf("0%o", val); break;
    case 10: kern::printf("%d", val); break;
    default: kern::printf("0x%x", val); break;
    }
}

// Indexes the table unchecked; callers pass the row through devno_ok first. Disabled rows look the
// same as enabled ones here, and the caller adds the state.
void userconf_pdevnam(short dev) {
    const struct cfdata* cd = &cfdata[dev];
    kern::printf("%s", cd->cf_name);
    switch (cd->cf_fstate) {
    case CFSTATE_NOTFOUND:
    case CFSTATE_DISABLED: kern::printf("%d", cd->cf_unit); break;
    case CFSTATE_FOUND: kern::printf("*FOUND*"); break;
    case CFSTATE_STAR:
    case CFSTATE_DISABLED_STAR: kern::printf("*"); break;
    default: kern::printf("*UNKNOWN*"); break;
    }
}

namespace {

// Prints the complaint itself, so callers just return on false.
bool devno_ok(int devno) {
    if (devno > userconf_maxdev || devno < 0) {
        kern::printf("Unknown devno (max is %d)\n", userconf_maxdev);
        return false;
    }
    return true;
}

}  // namespace

// Prints a row in the style of a configuration line, such as "[  3] com0 at isa? port 0x3f8 irq
// 4". The argument is already a short, so a caller holding an int checks its range before
// narrowing.
void userconf_pdev(short devno) {
    if (!devno_ok(devno)) return;
    const struct cfdata* cd = &cfdata[devno];
    kern::printf("[%3d] ", devno);
    userconf_pdevnam(devno);
    kern::printf(" at");
    // No parent spec means the root. A spec without a parent name accepts any device with the
    // attribute, so the attribute is shown; a named parent with any unit gets a question mark.
    const struct cfparent* cfp = cd->cf_pspec;
    if (cfp == nullptr)
        kern::printf(" root");
    else if (cfp->cfp_parent == nullptr)
        kern::printf(" %s?", cfp->cfp_iattr);
    else if (cfp->cfp_unit == DEVUNIT_ANY)
        kern::printf(" %s?", cfp->cfp_parent);
    else
        kern::printf(" %s%d", cfp->cfp_parent, cfp->cfp_unit);
    switch (cd->cf_fstate) {
    case CFSTATE_NOTFOUND:
    case CFSTATE_FOUND:
    case CFSTATE_STAR: break;
    case CFSTATE_DISABLED:
    case CFSTATE_DISABLED_STAR: kern::printf(" disable"); break;
    default: kern::printf(" ???"); break;
    }
    if (cfp != nullptr) {
        // The attribute supplies the locator names and cf_loc the values, matched by index; if
        // either is absent no locators are printed.
        const struct cfiattrdata* ia = cfiattr_lookup(cfp->cfp_iattr, nullptr);
        const int* l = cd->cf_loc;
        for (int i = 0; ia != nullptr && l != nullptr && i < ia->ci_loclen; i++) {
            const struct cflocdesc* ld = &ia->ci_locdesc[i];
            kern::printf(" %s ", ld->cld_name);
            // The question mark stands for the default, and userconf_change accepts the same mark
            // as input.
            if (ld->cld_defaultstr != nullptr && l[i] == ld->cld_default)
                kern::printf("?");
            else
                userconf_pnum(l[i]);
        }
    }
    kern::printf("\n");
}

// Called before each row is shown; true means the user wants to stop. With 12 lines and a count of
// 0, twelve calls pass and the thirteenth prompts.
bool userconf_more(void) {
    if (userconf_cnt == -1) return false;
    if (userconf_cnt != userconf_lines) {
        userconf_cnt++;
        return false;
    }
    kern::printf("-- more --");
    const int c = cngetc();
    userconf_cnt = 0;
    // Blanks out the prompt so the next row starts on a clean line.
    kern::printf("\r            \r");
    // Counts the row about to be printed, so later pages are as long as the first.
    userconf_cnt++;
    return c == 'q' || c == 'Q';
}

void userconf_disable(int devno) {
    if (!devno_ok(devno)) return;
    struct cfdata* cd = &cfdata[devno];
    bool done = false;
    // Each enabled state has its own disabled twin, which keeps a star row apart from a numbered
    // one and lets userconf_enable restore exactly what was there.
    switch (cd->cf_fstate) {
    case CFSTATE_NOTFOUND: cd->cf_fstate = CFSTATE_DISABLED; break;
    case CFSTATE_STAR: cd->cf_fstate = CFSTATE_DISABLED_STAR; break;
    case CFSTATE_DISABLED:
    case CFSTATE_DISABLED_STAR: done = true; break;
    default: kern::printf("Error unknown state\n"); break;
    }
    kern::printf("[%3d] ", devno);
    userconf_pdevnam(static_cast<short>(devno));
    if (done) kern::printf(" already");
    kern::printf(" disabled\n");
}

void userconf_enable(int devno) {
    if (!devno_ok(devno)) return;
    struct cfdata* cd = &cfdata[devno];
    bool done = false;
    // The reverse of the mapping in userconf_disable; a row already enabled is reported and left
    // alone.
    switch (cd->cf_fstate) {
    case CFSTATE_DISABLED: cd->cf_fstate = CFSTATE_NOTFOUND; break;
    case CFSTATE_DISABLED_STAR: cd->cf_fstate = CFSTATE_STAR; break;
    case CFSTATE_NOTFOUND:
    case CFSTATE_STAR: done = true; break;
    default: kern::printf("Error unknown state\n"); break;
    }
    kern::printf("[%3d] ", devno);
    userconf_pdevnam(static_cast<short>(devno));
    if (done) kern::printf(" already");
    kern::printf(" enabled\n");
}

void userconf_change(int devno) {
    if (!devno_ok(devno)) return;
    userconf_pdev(static_cast<short>(devno));
    // Any key other than y or n asks again, and n leaves the row untouched.
    for (;;) {
        kern::printf("change (y/n) ?");
        const int c = cngetc();
        kern::printf("\n");
        if (c == 'y' || c == 'Y') break;
        if (c == 'n' || c == 'N') return;
    }
    struct cfdata* cd = &cfdata[devno];
    const struct cfparent* cfp = cd->cf_pspec;
    const struct cfiattrdata* ia = cfp != nullptr ? cfiattr_lookup(cfp->cfp_iattr, nullptr) : nullptr;
    int* l = cd->cf_loc;
    // Each accepted answer goes straight into the table, so locators already answered keep their
    // new values while later ones are asked.
    for (int i = 0; ia != nullptr && l != nullptr && i < ia->ci_loclen; i++) {
        const struct cflocdesc* ld = &ia->ci_locdesc[i];
        for (;;) {
            kern::printf("%s [", ld->cld_name);
            if (ld->cld_defaultstr != nullptr && l[i] == ld->cld_default)
                kern::printf("?");
            else
                userconf_pnum(l[i]);
            kern::printf("] ? ");
            (void)cngetsn(userconf_argbuf, sizeof userconf_argbuf);
            const char* c = userconf_argbuf;
            while (is_blank(*c)) c++;
            // An empty answer keeps the current value.
            if (*c == '\0') break;
            // A lone question mark restores the default; a locator without one asks again.
            if (c[0] == '?' && ends_word(c[1])) {
                if (ld->cld_defaultstr != nullptr) {
                    l[i] = ld->cld_default;
                    break;
                }
                kern::printf("No default\n");
                continue;
            }
            int a;
            if (userconf_number(c, &a) == 0) {
                l[i] = a;
                break;
            }
            kern::printf("Unknown argument\n");
        }
    }
    kern::printf("[%3d] ", devno);
    userconf_pdevnam(static_cast<short>(devno));
    kern::printf(" changed\n");
    userconf_pdev(static_cast<short>(devno));
}

void userconf_common_dev(const char* dev, int len, short unit, short kind, char routine) {
    // Changing rows is a dialogue that waits for the user anyway, so paging stays off and
    // userconf_more lets every row through.
    if (routine != 'c') userconf_cnt = 0;
    for (int i = 0; cfdata[i].cf_name != nullptr; i++) {
        const struct cfdata* cd = &cfdata[i];
        // dev points into the command line and is not terminated after len characters, hence the
        // length test before the comparison.
        if (libkern::strlen(cd->cf_name) != static_cast<size_t>(len) || !equal_nocase(dev, cd->cf_name, static_cast<size_t>(len)))
            continue;
        bool take = false;
        switch (kind) {
        case 0:
            // The state test keeps star rows out: "com0" takes the row with fixed unit 0, never a
            // "com*" row whose cf_unit happens to be 0. Kind 2 is the opposite choice.
            take = cd->cf_unit == unit && (cd->cf_fstate == CFSTATE_NOTFOUND || cd->cf_fstate == CFSTATE_DISABLED);
            break;
        case 1: take = true; break;
        case 2: take = cd->cf_fstate == CFSTATE_STAR || cd->cf_fstate == CFSTATE_DISABLED_STAR; break;
        default: break;
        }
        if (!take) continue;
        // Asked only for rows that matched, so skipped rows do not use up the page. Leaving by
        // break still reaches the reset of userconf_cnt below.
        if (userconf_more()) break;
        switch (routine) {
        case 'c': userconf_change(i); break;
        case 'd': userconf_disable(i); break;
        case 'e': userconf_enable(i); break;
        case 'f': userconf_pdev(static_cast<short>(i)); break;
        default: break;
        }
    }
    if (routine != 'c') userconf_cnt = -1;
}

namespace {

// A number runs one routine on that row, a pattern on every row it takes.
void userconf_by_row_or_pattern(const char* c, const char* missing, void (*by_row)(int), char letter) {
    int a;
    int len;
    short unit;
    short kind;
    int n;
    // A number is tried before a pattern, so "3" is row 3, while "com3" fails as a number and is
    // then read as name and unit.
    if (*c == '\0')
        kern::printf("%s", missing);
    else if ((n = userconf_number(c, &a)) == 0)
        by_row(a);
    else if (n == 1)
        // A negative row number beyond 32 bits is still no row.
        (void)devno_ok(-1);
    else if (userconf_device(c, &len, &unit, &kind) == 0)
        userconf_common_dev(c, len, unit, kind, letter);
    else
        kern::printf("Unknown argument\n");
}

// The range check comes before the row number narrows to a short.
void userconf_find_row(int devno) {
    if (devno_ok(devno)) userconf_pdev(static_cast<short>(devno));
}

}  // namespace

// 0 to keep going, -1 to leave.
int userconf_parse(const char* cmd) {
    const char* c = cmd;
    while (*c == ' ' || *c == '\t') c++;
    const char* v = c;
    while (*c != '\0' && *c != '\t' && *c != '\n' && *c != ' ') c++;
    const size_t wordlen = static_cast<size_t>(c - v);
    int i = 0;
    // Whole words only, in either case, with no abbreviations. Without a match i stops on the
    // empty last entry, which the test below relies on.
    for (; userconf_cmds[i].name[0] != '\0'; i++)
        if (libkern::strlen(userconf_cmds[i].name) == wordlen && equal_nocase(v, userconf_cmds[i].name, wordlen))
            break;
    while (is_blank(*c)) c++;
    if (userconf_cmds[i].name[0] == '\0') {
        // A line holding just its newline passes without a complaint.
        if (*v != '\n') kern::printf("Unknown command, try help\n");
        return 0;
    }
    int a;
    switch (userconf_cmds[i].letter) {
    case 'b':
        if (*c == '\0')
            kern::printf("8|10|16 expected\n");
        else if (userconf_number(c, &a) == 0) {
            // The argument follows the usual prefixes, so "base 0x10" and "base 16" do the same.
            if (a == 8 || a == 10 || a == 16)
                userconf_base = a;
            else
                kern::printf("8|10|16 expected\n");
        } else
            kern::printf("Unknown argument\n");
        break;
    case 'c': userconf_by_row_or_pattern(c, "DevNo or Dev expected\n", userconf_change, 'c'); break;
    case 'd': userconf_by_row_or_pattern(c, "Attr, DevNo or Dev expected\n", userconf_disable, 'd'); break;
    case 'e': userconf_by_row_or_pattern(c, "Attr, DevNo or Dev expected\n", userconf_enable, 'e'); break;
    case 'f': userconf_by_row_or_pattern(c, "DevNo or Dev expected\n", userconf_find_row, 'f'); break;
    case 'h':
        kern::printf("command   args                description\n");
        for (int j = 0; userconf_cmds[j].name[0] != '\0'; j++) {
            kern::printf("%s", userconf_cmds[j].name);
            // Pads the name to the 10 columns the heading gives it.
            for (size_t k = libkern::strlen(userconf_cmds[j].name); k < 10; k++) kern::printf(" ");
            kern::printf("%s\n", userconf_help(userconf_cmds[j].letter));
        }
        break;
    case 'l':
        if (*c != '\0') {
            kern::printf("Unknown argument\n");
            break;
        }
        userconf_cnt = 0;
        for (int j = 0; cfdata[j].cf_name != nullptr; j++) {
            if (userconf_more()) break;
            userconf_pdev(static_cast<short>(j));
        }
        // Reached after a full listing and after the user stops one; otherwise output of later
        // commands would still be counted and paged.
        userconf_cnt = -1;
        break;
    case 'L':
        if (*c == '\0')
            kern::printf("Argument expected\n");
        else if (userconf_number(c, &a) == 0)
            userconf_lines = a;
        else
            kern::printf("Unknown argument\n");
        break;
    case 'q': return -1;
    default: break;
    }
    return 0;
}

void userconf_prompt(void) {
    kern::printf("userconf: configure system autoconfiguration:\n");
    for (;;) {
        kern::printf("uc> ");
        const int n = cngetsn(userconf_cmdbuf, sizeof userconf_cmdbuf);
        // An empty or failed read only brings the prompt back; the loop ends when userconf_parse
        // returns non-zero, which the exit and quit commands cause.
        if (n <= 0) continue;
        if (userconf_parse(userconf_cmdbuf) != 0) break;
    }
    kern::printf("Continuing...\n");
}
