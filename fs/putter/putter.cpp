#include "fs/putter/putter.h"
