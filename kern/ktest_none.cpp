// The kernel image without in-kernel tests: start-up has no test points
// (kern/init_main.cpp without KERNEL_TEST_POINTS).

#include "ddb/db_command.h"

// A panic in the production image stops in the debugger.
int db_onpanic = 1;
