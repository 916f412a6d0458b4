// The message-queue and semaphore modules started in the test image, which
// starts no modules: for the tests whose programs make those calls.
#pragma once

// Starts both once, as start-up's module step would (board only).
void mqsem_modules_up();
