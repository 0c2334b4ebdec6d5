# Third-party libraries as imported targets, the same names on both builds:
#   dep::gcrypt   libgcrypt (Ed25519, SHA-256)
#   dep::zlib     zlib (raw inflate and CRC-32 of ZIP entries)
#   dep::asio     Boost.Asio and Boost.Beast, header-only, with the platform's socket libraries
#   dep::json     nlohmann/json, header-only
# The mingw build finds its static libraries in the mingw sysroot; headers shared with Linux
# come through .dev/mingw/include (made by `./dev setup`), which holds only links, so that
# /usr/include never lands on the cross compiler's path.
find_package(Threads REQUIRED)

if(WIN32)
  set(QUARN_MINGW_PREFIX "${CMAKE_SOURCE_DIR}/.dev/mingw")
  if(NOT EXISTS "${QUARN_MINGW_PREFIX}/include/boost")
    message(FATAL_ERROR "mingw header links missing: run ./dev setup")
  endif()
  add_library(dep::gcrypt INTERFACE IMPORTED)
  target_link_libraries(dep::gcrypt INTERFACE gcrypt gpg-error ws2_32)
  add_library(dep::zlib INTERFACE IMPORTED)
  target_link_libraries(dep::zlib INTERFACE z)
  add_library(dep::asio INTERFACE IMPORTED)
  target_include_directories(dep::asio SYSTEM INTERFACE "${QUARN_MINGW_PREFIX}/include")
  target_compile_definitions(dep::asio INTERFACE _WIN32_WINNT=0x0A00 BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(dep::asio INTERFACE ws2_32 mswsock Threads::Threads)
  add_library(dep::json INTERFACE IMPORTED)
  target_include_directories(dep::json SYSTEM INTERFACE "${QUARN_MINGW_PREFIX}/include")
  # One static executable: no libstdc++, libgcc or winpthread DLLs beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(dep::gcrypt ALIAS PkgConfig::GCRYPT)
  find_package(ZLIB REQUIRED)
  add_library(dep::zlib ALIAS ZLIB::ZLIB)
  find_package(Boost 1.74 REQUIRED)
  add_library(dep::asio INTERFACE IMPORTED)
  target_link_libraries(dep::asio INTERFACE Boost::boost Threads::Threads)
  target_compile_definitions(dep::asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
  find_package(nlohmann_json 3.11 REQUIRED)
  add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
endif()
