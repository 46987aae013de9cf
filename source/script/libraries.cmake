# The interpreter loop jumps through its table of instruction addresses at
# the end of every instruction, not from one shared place, so that the
# processor predicts each instruction's successor on its own. The parameter
# is g++'s own. Global common subexpression elimination is off for the same
# loop, as g++'s manual advises for code built on computed gotos: without
# it the script benchmark's programs run 1 to 6% fewer instructions, and
# none more.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/source/script/script_vm.cpp PROPERTIES
    COMPILE_OPTIONS "--param=max-goto-duplication-insns=40;-fno-gcse")
endif()
