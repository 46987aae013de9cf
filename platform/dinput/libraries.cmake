find_package(SDL2 CONFIG REQUIRED)
target_link_libraries(${name} PUBLIC SDL2::SDL2)
