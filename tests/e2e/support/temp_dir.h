#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qxe2e {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it on destruction.
// Each test gets its own, so tests can run in parallel.
class TempDir {
public:
	TempDir()
	{
		const char *base = std::getenv("TMPDIR");
		std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qx-e2e-XXXXXX";
		if (mkdtemp(pattern.data()) == nullptr) {
			throw std::runtime_error("mkdtemp failed for " + pattern);
		}
		path_ = pattern;
	}
	~TempDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::filesystem::path &path() const { return path_; }
	std::string file(std::string_view name) const { return (path_ / name).string(); }

	// Writes `bytes` to the file `name` in this directory and returns its path.
	std::string write(std::string_view name, std::string_view bytes) const
	{
		const std::string target = file(name);
		std::ofstream out(target, std::ios::binary);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
		return target;
	}

private:
	std::filesystem::path path_;
};

} // namespace qxe2e
