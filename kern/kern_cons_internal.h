// Private to the console layer (kern_cons.cpp) and its tests.
#pragma once

// The polling reference count, for tests that must leave it as found.
int cn_pollc_depth(void);
