// On the target, kernel tests register with the in-kernel KTAP runner.
#pragma once

#include "sys/ktest_ktap.h"
