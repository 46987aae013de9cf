# The landscape benchmark also casts rays on Bullet's height field directly.
find_package(Bullet REQUIRED)
target_include_directories(${name} PRIVATE ${BULLET_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE ${BULLET_LIBRARIES})
