#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace qxe2e {

// The stream header of a YUV4MPEG2 file.
struct Y4mHeader {
	uint32_t width = 0;
	uint32_t height = 0;
	uint32_t fpsNumerator = 0;
	uint32_t fpsDenominator = 0;
	// The colour space tag without its 'C' ("420jpeg", "420mpeg2", "444", "mono", ...);
	// "420jpeg" when the header names none, as the format prescribes.
	std::string colorSpace = "420jpeg";
};

// One frame: the luma plane, then the chroma planes (none for "mono"), each tightly packed.
struct Y4mFrame {
	std::vector<uint8_t> y;
	std::vector<uint8_t> u;
	std::vector<uint8_t> v;
	uint32_t chromaWidth = 0;
	uint32_t chromaHeight = 0;
};

// Reads a YUV4MPEG2 file frame by frame, so that long recordings need one frame of memory.
// Knows the 4:2:0 tags, "422", "444" and "mono". Not thread-safe.
class Y4mReader {
public:
	// Opens `path` and reads its header; `ok()` tells whether that worked, `error()` why not.
	explicit Y4mReader(const std::string &path);

	bool ok() const { return problem.empty(); }
	const std::string &error() const { return problem; }
	const Y4mHeader &header() const { return streamHeader; }

	// Reads the next frame into `frame`. False at the end of the file, and on a damaged or
	// cut-off frame, which also sets `error()`.
	bool next(Y4mFrame &frame);

private:
	bool parseHeader(const std::string &line);
	void fail(std::string message);

	std::ifstream file;
	Y4mHeader streamHeader;
	std::string problem;
	uint32_t chromaWidth = 0;
	uint32_t chromaHeight = 0;
};

} // namespace qxe2e
