// The program's entry point: reads the options, shows the splash screen,
// decides the data directory, makes sure only one copy runs, creates the main
// window and the application, runs it, reports every failure that escapes,
// and ends the process.
#include "application/entry_point.h"
#include "platform/system/c_heap.h"

int main(int argc, char** argv)
{
    // Before anything allocates: the driver's large per-draw blocks stay in
    // the heap instead of going back to the kernel each time.
    plat::keep_large_blocks_in_c_heap();
    return run_entry_point(argc, argv);
}
