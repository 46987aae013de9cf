# SQLite keeps the service's accounts; OpenSSL its TLS and password hashes.
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(${name} PUBLIC SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto)
