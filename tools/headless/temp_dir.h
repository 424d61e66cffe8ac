#pragma once

#include <filesystem>
#include <string_view>

namespace qxheadless {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it on destruction.
// Throws std::runtime_error when it cannot be made. Not copied, not moved.
class TempDir {
public:
	explicit TempDir(std::string_view prefix = "qx-headless");
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::filesystem::path &path() const { return dirPath; }

private:
	std::filesystem::path dirPath;
};

} // namespace qxheadless
