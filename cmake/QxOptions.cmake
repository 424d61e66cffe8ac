# Build settings shared by the project's own targets, carried as usage requirements of
# interface targets rather than as global flags. Every target of ours links qx::options.

add_library(qx_options INTERFACE)
add_library(qx::options ALIAS qx_options)
target_compile_options(qx_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wconversion -Wsign-conversion -Woverloaded-virtual -Wnull-dereference)

if(QX_SANITIZE)
  string(REPLACE "," ";" _qx_sanitizers "${QX_SANITIZE}")
  foreach(_qx_sanitizer IN LISTS _qx_sanitizers)
    if(NOT _qx_sanitizer MATCHES "^(thread|address|undefined)$")
      message(FATAL_ERROR "QX_SANITIZE: unknown sanitizer '${_qx_sanitizer}'")
    endif()
  endforeach()
  # -O1 and line tables (after the build type's flags, so they win): a sanitizer build exists
  # for its tests, its reports need no more than file and line, and it compiles in about half
  # the time of -O2 with full debug information (CI builds two of them on two cores).
  target_compile_options(qx_options INTERFACE
    -fsanitize=${QX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -O1 -g1)
  target_link_options(qx_options INTERFACE -fsanitize=${QX_SANITIZE})
  if(QX_SANITIZE MATCHES "thread")
    # GCC warns that TSan does not model std::atomic_thread_fence, from Asio's inlined code.
    target_compile_options(qx_options INTERFACE -Wno-tsan)
  endif()
endif()

# Standalone Asio from Debian's libasio-dev: header-only, no Boost.
find_path(QX_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(qx_asio INTERFACE)
add_library(qx::asio ALIAS qx_asio)
target_include_directories(qx_asio SYSTEM INTERFACE ${QX_ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new for its handler memory depending on which
# standard headers a unit included before it; one choice everywhere keeps new and delete paired.
target_compile_definitions(qx_asio INTERFACE ASIO_STANDALONE ASIO_DISABLE_STD_ALIGNED_ALLOC)
find_package(Threads REQUIRED)
target_link_libraries(qx_asio INTERFACE Threads::Threads)

# A static library that a shared client library links in: position-independent, its symbols
# hidden, so that they stay inside the library that links it.
function(qx_library_piece target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
