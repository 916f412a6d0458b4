#include "fs/cd9660/cd9660_node.h"
