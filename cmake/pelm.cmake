# Helpers shared by every folder's build.

# Every engine library, in link order. Executables link them whole so that
# classes registering themselves from static initialisers are kept.
set_property(GLOBAL PROPERTY PELM_ENGINE_LIBRARIES "")

# pelm_add_library(<name> <folder>): one static library from the sources of a
# subsystem folder (its subfolders included, a "main" subfolder excluded).
function(pelm_add_library name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.cpp
    ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX "/${folder}/main/")
  if(NOT sources)
    set(stub ${CMAKE_BINARY_DIR}/empty/${name}_empty.cpp)
    file(WRITE ${stub} "// ${folder} has no sources yet\n")
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC pelm_common)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/libraries.cmake)
    # A folder names the outside libraries it needs here.
    include(${PROJECT_SOURCE_DIR}/${folder}/libraries.cmake)
  endif()
  set_property(GLOBAL APPEND PROPERTY PELM_ENGINE_LIBRARIES ${name})
endfunction()

# pelm_link_engine(<target>): link every engine library, whole-archive, so
# that cyclic references between subsystems and static registration resolve.
function(pelm_link_engine target)
  get_property(libs GLOBAL PROPERTY PELM_ENGINE_LIBRARIES)
  set(whole "")
  foreach(lib IN LISTS libs)
    list(APPEND whole "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  target_link_libraries(${target} PRIVATE ${whole} pelm_common)
endfunction()
