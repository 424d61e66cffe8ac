#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a client library says of a failure through its optional entry point
// `qxrtc_failure_detail` (qxrtc/failure_detail.h).
//
// The entry point is looked up once, at the first call, with dlsym(RTLD_DEFAULT), never linked:
// from a module that libobs loaded with dlopen this searches the global scope and then the
// module's own dependencies, so it finds the function in the libqxrtc_shared.so the module
// links, although the module is built with hidden visibility and --exclude-libs,ALL against a
// library that lacks it (a weak reference was measured to work as well; the lookup keeps the
// library's header as it is). A library without it (the vendor's, the loopback) leaves every
// answer empty.
//
// Any thread. The text is as the library wrote it, cut to the record's size: outside text,
// to be cleaned by the caller.
struct LibraryFailure {
	int32_t code = 0; // the server's code; 0 for none
	std::string text;
};

// The library's last failure of `object` (the client after a failed login, a room after a
// failed join); nothing when the library has no entry point or knows no such failure.
std::optional<LibraryFailure> libraryFailureDetail(const void *object);
