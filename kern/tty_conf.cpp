// The line-discipline registry: records by name and number, with
// reference counts for every record but the two built-in ones.
// ttyldisc_list and the counts change under tty_lock; the records are
// their owners' static data and are never freed here.

#include "sys/tty.h"

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/poll.h"
#include "sys/systm.h"

namespace {

using disc_list = ilist<&linedisc::ld_link>;

struct {
    struct linedisc* lh_first;
} ttyldisc_list;

constexpr size_t kMaxNameLen = 31;
// Lies above the numbers in kKnownNumbers, so a number handed out by search cannot collide with a
// listed one.
constexpr int kFirstFreeNumber = 10;

struct known_number {
    const char* name;
    int number;
};
constexpr known_number kKnownNumbers[] = {
    {"termios", 0}, {"ntty", 2}, {"tablet", 3}, {"slip", 4}, {"ppp", 5}, {"strip", 6}, {"hdlc", 9},
};

// These two records are exempt from counting and can never be detached, so pointers to them stay
// good without a reference.
bool builtin(const struct linedisc* disc) { return disc == &termios_disc || disc == &ntty_disc; }

bool number_used(int number) {
    for (struct linedisc* d : disc_list(ttyldisc_list))
        if (d->ld_number == number) return true;
    return false;
}

// Called under tty_lock before the record is on the list. A listed name gets its fixed number;
// others get the lowest free one from 10. If 10 and 11 are taken the next gets 12, and a detached
// discipline's number can be given out again.
int number_for(const char* name) {
    for (const known_number& k : kKnownNumbers)
        if (libkern::strcmp(k.name, name) == 0) return k.number;
    int n = kFirstFreeNumber;
    while (number_used(n)) n++;
    return n;
}

// Must run under the same hold of tty_lock as the lookup, or ttyldisc_detach could remove the
// record before it is counted.
struct linedisc* hold(struct linedisc* disc) {
    if (disc != nullptr && !builtin(disc)) disc->ld_refs++;
    return disc;
}

}  // namespace

extern "C" {

struct linedisc termios_disc = {
    "termios", {}, 0, 0, ttylopen, ttylclose, ttread, ttwrite, ttynullioctl, ttyinput, ttstart, ttymodem, ttpoll,
};
struct linedisc ntty_disc = {
    "ntty", {}, 0, 2, ttylopen, ttylclose, ttread, ttwrite, ttynullioctl, ttyinput, ttstart, ttymodem, ttpoll,
};

int ttyldisc_attach(struct linedisc* disc) {
    if (libkern::strlen(disc->ld_name) > kMaxNameLen) return ENAMETOOLONG;
    mutex_guard g(&tty_lock);
    // The name test and the insertion share one hold of the lock, so two attaches of the same name
    // cannot both succeed.
    if (ttyldisc_lookup_locked(disc->ld_name) != nullptr) {
        return EEXIST;
    }
    disc->ld_number = number_for(disc->ld_name);
    disc_list(ttyldisc_list).insert_head(disc);
    return 0;
}

int ttyldisc_detach(struct linedisc* disc) {
    mutex_guard g(&tty_lock);
    // A discipline still referenced by a terminal or a lookup stays registered; its owner must try
    // again after the last ttyldisc_release.
    if (builtin(disc) || disc->ld_refs != 0) {
        return EBUSY;
    }
    disc_list::remove(disc);
    return 0;
}

// The caller holds tty_lock and gets no reference, so the result is good only until the lock is
// dropped unless it is held first.
struct linedisc* ttyldisc_lookup_locked(const char* name) {
    for (struct linedisc* d : disc_list(ttyldisc_list))
        if (libkern::strcmp(d->ld_name, name) == 0) return d;
    return nullptr;
}

// A discipline found here carries a reference that the caller gives back with ttyldisc_release.
struct linedisc* ttyldisc_lookup(const char* name) {
    mutex_enter(&tty_lock);
    struct linedisc* d = hold(ttyldisc_lookup_locked(name));
    mutex_exit(&tty_lock);
    return d;
}

struct linedisc* ttyldisc_lookup_bynum(int num) {
    mutex_enter(&tty_lock);
    struct linedisc* found = nullptr;
    for (struct linedisc* d : disc_list(ttyldisc_list)) {
        if (d->ld_number == num) {
            found = d;
            break;
        }
    }
    hold(found);
    mutex_exit(&tty_lock);
    return found;
}

void ttyldisc_release(struct linedisc* disc) {
    if (disc == nullptr) return;
    mutex_enter(&tty_lock);
    if (!builtin(disc)) {
        KASSERT(disc->ld_refs > 0);
        disc->ld_refs--;
    }
    mutex_exit(&tty_lock);
}

struct linedisc* ttyldisc_default(void) { return &termios_disc; }

// Needs tty_lock, so tty_init must have run. Attaching sets the numbers again from kKnownNumbers,
// to the same 0 and 2 as in the initializers.
void ttyldisc_init(void) {
    if (ttyldisc_attach(&termios_disc) != 0) panic("ttyldisc_init: termios_disc");
    if (ttyldisc_attach(&ntty_disc) != 0) panic("ttyldisc_init: ntty_disc");
}

int ttynullioctl(struct tty*, unsigned long, void*, int, struct lwp*) { return TTY_PASSTHROUGH; }

int ttyerrpoll(struct tty*, int, struct lwp*) { return POLLERR; }

}  // extern "C"
