#include "sys/ktest.h"
