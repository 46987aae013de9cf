# The unit-mover benchmark also walks the same capsules with Bullet's own character controller.
find_package(Bullet REQUIRED)
target_include_directories(${name} PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE ${BULLET_LIBRARIES})
