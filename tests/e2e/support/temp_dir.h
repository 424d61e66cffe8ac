#pragma once

#include "headless/temp_dir.h"

#include <fstream>
#include <string>
#include <string_view>

namespace qxe2e {

// A test's own directory (removed with everything in it when the test ends), with helpers
// to name and write files in it. Each test gets its own, so tests can run in parallel.
class TempDir : public qxheadless::TempDir {
public:
	TempDir() : qxheadless::TempDir("qx-e2e") {}

	std::string file(std::string_view name) const { return (path() / name).string(); }

	// Writes `bytes` to the file `name` in this directory and returns its path.
	std::string write(std::string_view name, std::string_view bytes) const
	{
		const std::string target = file(name);
		std::ofstream out(target, std::ios::binary);
		out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
		return target;
	}
};

} // namespace qxe2e
