// The kernel image without in-kernel tests: start-up still calls
// ktest_point at each test point, and nothing happens there.

#include "sys/ktest_ktap.h"

void ktest_point(int) {}
