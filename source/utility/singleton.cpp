/*
 * Writes the misuse message to standard error, flushes it, then aborts the process.
 */
#include "utility/singleton.h"

#include <cstdio>
#include <cstdlib>

namespace tvx {

void singleton_failure(const char* what)
{
    std::fprintf(stderr, "Singleton misuse: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

} // namespace tvx
