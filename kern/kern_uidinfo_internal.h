// Private to the per-user counts and their tests.
#pragma once

#include "sys/uidinfo.h"

extern "C" {
// uid_find as it goes on after reading head as its chain's head: a head
// that is no longer current makes it look again.
struct uidinfo* uid_find_from(uint32_t uid, struct uidinfo* head);
}
