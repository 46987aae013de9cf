// Placeholder entry point until the application shell lands: reports what the
// build contains and exits.
#include <cstdio>

int main()
{
    std::puts("pelm: engine foundation built; the application shell is not built yet.");
    return 0;
}
