# The scene-model bench's peer places its bodies directly on Bullet.
find_package(Bullet REQUIRED)
target_include_directories(${name} PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE ${BULLET_LIBRARIES})
