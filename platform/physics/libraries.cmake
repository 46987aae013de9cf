# Bullet (CMake's own find module: Debian's BulletConfig.cmake names paths
# that do not exist) and the re-entrant qhull for convex hulls. Bullet's
# headers stay inside this folder's .cpp files.
find_package(Bullet REQUIRED)
find_package(Qhull CONFIG REQUIRED)
target_include_directories(${name} PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${name} PUBLIC ${BULLET_LIBRARIES} Qhull::qhull_r)
