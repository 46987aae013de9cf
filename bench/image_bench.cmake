# The image benchmark compares the engine's Targa and DDS readers with
# SDL2_image (libsdl2-image-dev, used by this benchmark only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELM_SDL2_IMAGE REQUIRED IMPORTED_TARGET SDL2_image)
target_link_libraries(${name} PRIVATE PkgConfig::PELM_SDL2_IMAGE)
