// The union vnode operations on existing files: open, close, access,
// attributes, data, pages and forwarding (fs/union/union.h).

#include "fs/union/union.h"
