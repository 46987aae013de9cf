// The program's entry point: reads the options, shows the splash screen,
// decides the data directory, makes sure only one copy runs, creates the main
// window and the application, runs it, reports every failure that escapes,
// and ends the process.
#include "application/entry_point.h"

int main(int argc, char** argv)
{
    return run_entry_point(argc, argv);
}
