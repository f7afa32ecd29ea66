# Every dependency comes from a Debian -dev package.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
if(LOCALPROXY_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(LOCALPROXY_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Standalone Asio, compiled once (src/net/asio_impl.cpp).
add_library(lp_asio INTERFACE)
target_compile_definitions(lp_asio INTERFACE ASIO_STANDALONE ASIO_SEPARATE_COMPILATION
                                             ASIO_NO_DEPRECATED)
target_link_libraries(lp_asio INTERFACE Threads::Threads)
# Asio decides between aligned_alloc and operator new by a libstdc++ macro that only exists once a
# standard header came first, so files that include Asio first (asio_impl.cpp) free with operator
# delete what others allocated with aligned_alloc. One choice for every file.
target_compile_definitions(lp_asio INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(WIN32)
  # The Windows build takes Asio's headers from its dependency prefix (scripts/windows/deps.sh);
  # Asio's pipes name themselves with BCrypt's random numbers.
  find_path(LP_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  target_include_directories(lp_asio SYSTEM INTERFACE ${LP_ASIO_INCLUDE_DIR})
  target_link_libraries(lp_asio INTERFACE ws2_32 mswsock bcrypt)
  # The static libcrypto draws its randomness from BCrypt.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 only detects coroutine support on GCC and MSVC by itself.
  target_compile_definitions(lp_asio INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()

if(TARGET yaml-cpp::yaml-cpp)
  set(LP_YAML yaml-cpp::yaml-cpp)
else()
  set(LP_YAML yaml-cpp)
endif()
