find_package(SDL2 CONFIG REQUIRED)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
target_link_libraries(${name} PUBLIC SDL2::SDL2 OpenGL::OpenGL)
