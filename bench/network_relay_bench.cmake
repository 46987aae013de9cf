# The relay benchmark's peer is ENet (Debian's libenet-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PELM_ENET REQUIRED IMPORTED_TARGET libenet)
target_link_libraries(${name} PRIVATE PkgConfig::PELM_ENET)
