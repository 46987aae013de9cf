find_package(OpenAL REQUIRED)
target_link_libraries(${name} PUBLIC OpenAL::OpenAL)
