#include "publisher/library_failure_detail.h"

#include <cstring>

#include <dlfcn.h>

#include "qxrtc/failure_detail.h"

namespace {

using FailureDetailFunction = int (*)(const void *, QxrtcFailureDetail *);

FailureDetailFunction entryPoint()
{
	static const FailureDetailFunction function =
	    reinterpret_cast<FailureDetailFunction>(dlsym(RTLD_DEFAULT, "qxrtc_failure_detail"));
	return function;
}

} // namespace

std::optional<LibraryFailure> libraryFailureDetail(const void *object)
{
	const FailureDetailFunction function = entryPoint();
	if (!function || !object) {
		return std::nullopt;
	}
	QxrtcFailureDetail detail{};
	detail.structSize = sizeof(detail);
	if (function(object, &detail) != 0) {
		return std::nullopt;
	}
	// The library means to end the text with a zero; nothing past the record is read if not.
	const std::size_t length = strnlen(detail.text, sizeof(detail.text));
	return LibraryFailure{detail.code, std::string(detail.text, length)};
}
