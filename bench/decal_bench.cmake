# The decal benchmark also finds the triangles with Bullet's triangle-mesh tree.
find_package(Bullet REQUIRED)
target_include_directories(${name} PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE ${BULLET_LIBRARIES})
