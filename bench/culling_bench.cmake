# The culling benchmark also pairs the boxes with Bullet's bounding-volume tree.
find_package(Bullet REQUIRED)
target_include_directories(${name} PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE ${BULLET_LIBRARIES})
