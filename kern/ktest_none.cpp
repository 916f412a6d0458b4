// The kernel image without in-kernel tests: start-up still calls
// ktest_point at each test point, and nothing happens there.

#include "ddb/db_command.h"
#include "sys/ktest_ktap.h"

// A panic in the production image stops in the debugger.
int db_onpanic = 1;

void ktest_point(int) {}
