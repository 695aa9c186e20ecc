# Every dependency comes from Debian's packages.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system regex)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)

# Header-only libraries without a usable CMake package.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(hx_rapidjson INTERFACE)
target_include_directories(hx_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(hx_rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

find_path(CPPTOML_INCLUDE_DIR cpptoml.h REQUIRED)
add_library(hx_cpptoml INTERFACE)
target_include_directories(hx_cpptoml SYSTEM INTERFACE ${CPPTOML_INCLUDE_DIR})

find_path(UTHASH_INCLUDE_DIR uthash.h REQUIRED)
add_library(hx_uthash INTERFACE)
target_include_directories(hx_uthash SYSTEM INTERFACE ${UTHASH_INCLUDE_DIR})

# Asio and Beast are header-only; one definition set for the whole tree.
add_library(hx_asio INTERFACE)
target_link_libraries(hx_asio INTERFACE Boost::boost Boost::system Threads::Threads)
target_compile_definitions(hx_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)

# The benchmarks that need test namespaces use the test support library.
if(HX_BUILD_TESTS OR HX_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(HX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# GeoIP databases (the route manager's country lookups).
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)

# The application's views (platform/appkit): Qt Widgets, and Network for the
# single-instance socket.
find_package(Qt6 6.4 REQUIRED COMPONENTS Widgets Network)

# LZ4 block decompression (the damage meter's compressed frames).
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
