// The host's console for the security-model tests' own program, as
// kernel_host_tests installs it (kern/tests/cons_host_test.cpp): kernel
// printing reaches the early_putchar capture that the tests read back.

#include "sys/cons.h"
#include "sys/early_cons.h"

namespace {

int host_cngetc(dev_t) { return -1; }
void host_cnputc(dev_t, int c) {
    if (c != '\r') early_putchar(c);
}

struct consdev host_consdev = {
    nullptr, nullptr, host_cngetc, host_cnputc, nullptr, nullptr, nullptr, nullptr, NODEV, CN_NORMAL,
};

[[maybe_unused]] const bool host_console_installed = [] {
    cn_tab = &host_consdev;
    return true;
}();

}  // namespace
