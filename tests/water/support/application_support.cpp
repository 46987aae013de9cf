// The application tests' in-process application, for the tests that run
// water in the started game.
#include "application/support/test_application.cpp"
