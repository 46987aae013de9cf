// The application tests' in-process application, for the tests that drive
// input through scripts.
#include "application/support/test_application.cpp"

// The engine's game classes (application, input) live in tvx.
using namespace tvx;
