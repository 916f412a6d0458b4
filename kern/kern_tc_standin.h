// What the time-keeping code and its neighbours include for the system
// scope they ask.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"  // the time code asks the system scope
