# The heap benchmark also compares the engine heap with jemalloc
# (libjemalloc-dev) and mimalloc (libmimalloc-dev), used by this benchmark
# only. Both libraries export malloc and free, so linking them would replace
# the C runtime's malloc for the whole process (and with it the side the
# engine heap is measured against): the bench loads each one at run time,
# with its symbols kept local, and calls it only through its own API
# (mallocx/sdallocx, mi_malloc/mi_free_size). A missing package skips only
# that comparison.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(PELM_JEMALLOC QUIET jemalloc)
endif()
if(PELM_JEMALLOC_FOUND)
  find_library(PELM_JEMALLOC_LIBRARY NAMES jemalloc HINTS ${PELM_JEMALLOC_LIBRARY_DIRS} NO_CACHE)
  if(PELM_JEMALLOC_LIBRARY)
    target_compile_definitions(${name} PRIVATE PELM_BENCH_JEMALLOC_PATH="${PELM_JEMALLOC_LIBRARY}")
  endif()
endif()
find_package(mimalloc CONFIG QUIET)
if(TARGET mimalloc)
  target_compile_definitions(${name} PRIVATE PELM_BENCH_MIMALLOC_PATH="$<TARGET_FILE:mimalloc>")
endif()
target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
