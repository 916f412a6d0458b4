// Precondition checks of the command-line tools' framework.  A failed
// precondition is a bug in the calling program, never bad input: it is
// reported with its source location and the text of the condition, and
// the process aborts.
#ifndef QUV_SANITY_HPP
#define QUV_SANITY_HPP

#include <cstdio>
#include <cstdlib>

namespace quv {
namespace sanity {

[[noreturn]] inline void precondition_failure(const char* file, int line, const char* text) {
    std::fprintf(stderr, "%s:%d: Precondition check failed: %s\n", file, line, text);
    std::fflush(stderr);
    std::abort();
}

}  // namespace sanity
}  // namespace quv

// The condition is spelled as written at the call, so the message names it
// exactly ("argv != NULL").
#define QUV_PRE(expr) QUV_PRE_MSG(expr, #expr)
#define QUV_PRE_MSG(expr, text)                                             \
    do {                                                                    \
        if (!(expr)) ::quv::sanity::precondition_failure(__FILE__, __LINE__, text); \
    } while (0)

#endif
