# Third-party libraries as imported targets, the same names on both builds:
#   dep::gcrypt   libgcrypt (Ed25519, SHA-256)
#   dep::zip      libzip (with zlib)
#   dep::asio     Boost.Asio and Boost.Beast, header-only, with the platform's socket libraries
#   dep::json     nlohmann/json, header-only
# The mingw build finds its static libraries in the mingw sysroot and in .dev/mingw (made by
# `./dev setup`); headers shared with Linux come through .dev/mingw/include, which holds only
# links, so that /usr/include never lands on the cross compiler's path.
find_package(Threads REQUIRED)

if(WIN32)
  set(QUARN_MINGW_PREFIX "${CMAKE_SOURCE_DIR}/.dev/mingw")
  if(NOT EXISTS "${QUARN_MINGW_PREFIX}/lib/libzip.a")
    message(FATAL_ERROR "mingw libraries missing: run ./dev setup")
  endif()
  add_library(dep::gcrypt INTERFACE IMPORTED)
  target_link_libraries(dep::gcrypt INTERFACE gcrypt gpg-error ws2_32)
  add_library(dep::zip INTERFACE IMPORTED)
  target_include_directories(dep::zip INTERFACE "${QUARN_MINGW_PREFIX}/include")
  target_link_libraries(dep::zip INTERFACE "${QUARN_MINGW_PREFIX}/lib/libzip.a" z bcrypt advapi32)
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
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_library(dep::gcrypt ALIAS PkgConfig::GCRYPT)
  add_library(dep::zip ALIAS PkgConfig::LIBZIP)
  find_package(Boost 1.74 REQUIRED)
  add_library(dep::asio INTERFACE IMPORTED)
  target_link_libraries(dep::asio INTERFACE Boost::boost Threads::Threads)
  target_compile_definitions(dep::asio INTERFACE BOOST_ASIO_NO_DEPRECATED)
  find_package(nlohmann_json 3.11 REQUIRED)
  add_library(dep::json ALIAS nlohmann_json::nlohmann_json)
endif()
