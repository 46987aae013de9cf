# libcurl (OpenSSL flavour) for the reminder pages over HTTPS; OpenSSL for
# the service's TLS stream.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
