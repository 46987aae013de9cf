# The image benchmark compares the engine's Targa and DDS readers with
# SDL2_image (libsdl2-image-dev, used by this benchmark only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELM_SDL2_IMAGE REQUIRED IMPORTED_TARGET SDL2_image)
target_link_libraries(${name} PRIVATE PkgConfig::PELM_SDL2_IMAGE)
# The DDS part compares the engine's DXT5 decode with libsquish's
# (libsquish-dev, used by this benchmark only); without it that comparison
# is left out.
find_path(PELM_SQUISH_INCLUDE_DIR squish.h NO_CACHE)
find_library(PELM_SQUISH_LIBRARY squish NO_CACHE)
if(PELM_SQUISH_INCLUDE_DIR AND PELM_SQUISH_LIBRARY)
  target_include_directories(${name} PRIVATE ${PELM_SQUISH_INCLUDE_DIR})
  target_link_libraries(${name} PRIVATE ${PELM_SQUISH_LIBRARY})
  target_compile_definitions(${name} PRIVATE PELM_BENCH_SQUISH=1)
endif()
