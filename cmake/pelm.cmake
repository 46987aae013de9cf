# Helpers shared by every folder's build.

# Every engine library, lower layers first.
set_property(GLOBAL PROPERTY PELM_ENGINE_LIBRARIES "")
# The folders that build a library of their own; a folder's library leaves
# out the subfolders listed here.
set_property(GLOBAL PROPERTY PELM_LIBRARY_FOLDERS "")

# pelm_add_library(<name> <folder> [DEPENDS <library>...]):
# one static library from the sources of a subsystem folder (its subfolders
# included, except a "main" subfolder and subfolders declared as libraries of
# their own before it). DEPENDS names every engine library of a lower layer
# whose headers it includes, and no other; tools/check_layers.py reads these
# calls and holds the includes to them.
function(pelm_add_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
    ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX "/${folder}/main/")
  get_property(library_folders GLOBAL PROPERTY PELM_LIBRARY_FOLDERS)
  foreach(other IN LISTS library_folders)
    string(FIND "${other}/" "${folder}/" at)
    if(at EQUAL 0)
      list(FILTER sources EXCLUDE REGEX "/${other}/")
    endif()
    string(FIND "${folder}/" "${other}/" at)
    if(at EQUAL 0)
      message(FATAL_ERROR "${folder} lies inside ${other}: declare a subfolder's library before its parent's")
    endif()
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_BINARY_DIR}/empty/${name}_empty.cpp)
    file(WRITE ${stub} "// ${folder} has no sources yet\n")
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC pelm_common ${arg_DEPENDS})
  set_property(GLOBAL PROPERTY PELM_DEPENDS_${name} ${arg_DEPENDS})
  if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/libraries.cmake)
    # A folder names the outside libraries it needs here.
    include(${PROJECT_SOURCE_DIR}/${folder}/libraries.cmake)
  endif()
  set_property(GLOBAL APPEND PROPERTY PELM_ENGINE_LIBRARIES ${name})
  set_property(GLOBAL APPEND PROPERTY PELM_LIBRARY_FOLDERS ${folder})
endfunction()

# pelm_engine_closure(<out> <library>...): the engine libraries named and
# every library they depend on, directly or through others.
function(pelm_engine_closure out)
  set(closure "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending lib)
    if(NOT lib IN_LIST closure)
      list(APPEND closure ${lib})
      get_property(deps GLOBAL PROPERTY PELM_DEPENDS_${lib})
      list(APPEND pending ${deps})
    endif()
  endwhile()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# pelm_link_engine(<target>): link every engine library; each brings the
# libraries it depends on after it, so the linker meets them in layer order.
# No library is linked whole: nothing registers itself from a static
# initialiser, and the heap hook's operators are pulled in by the first use
# of new. (A library that comes to need it can be wrapped in
# $<LINK_LIBRARY:WHOLE_ARCHIVE,...> here and in every DEPENDS naming it.)
function(pelm_link_engine target)
  get_property(libs GLOBAL PROPERTY PELM_ENGINE_LIBRARIES)
  target_link_libraries(${target} PRIVATE ${libs} pelm_common)
endfunction()
