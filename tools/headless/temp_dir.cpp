/*
 * Makes a uniquely named directory and deletes its whole tree with the object.
 */
#include "headless/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qxheadless {

TempDir::TempDir(std::string_view prefix)
{
	const char *base = std::getenv("TMPDIR");
	// An empty TMPDIR counts as unset; otherwise the directory would land in the root.
	std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/";
	pattern.append(prefix);
	pattern.append("-XXXXXX");
	// mkdtemp replaces the six X's in place, so on success the pattern holds the real name.
	if (mkdtemp(pattern.data()) == nullptr) {
		throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
	}
	dirPath = pattern;
}

TempDir::~TempDir()
{
	// The error_code overload reports a failed removal without throwing from the destructor.
	std::error_code ignored;
	std::filesystem::remove_all(dirPath, ignored);
}

} // namespace qxheadless
