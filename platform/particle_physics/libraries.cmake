# Bullet, as the rigid-body layer finds it; its headers stay inside this
# folder's .cpp files.
find_package(Bullet REQUIRED)
target_include_directories(${name} PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${name} PUBLIC ${BULLET_LIBRARIES})
