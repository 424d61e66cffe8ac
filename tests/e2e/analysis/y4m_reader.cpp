/*
 * Turns a YUV4MPEG2 stream into planes in strict file order: the constructor parses the header
 * line, and each next() call then takes one FRAME line and three planes whose sizes follow from
 * that header. The first failure is kept in `problem`, which makes ok() false for good, so later
 * next() calls return without reading. A file that ends between frames leaves `problem` empty,
 * which tells a normal end from damage.
 */
#include "y4m_reader.h"

#include <charconv>
#include <sstream>
#include <string_view>

namespace qxe2e {
namespace {

// Header and frame lines are short; anything longer is not a YUV4MPEG2 file.
constexpr size_t kMaxLineLength = 4096;
// Checked before next() allocates, so one plane takes at most 16384 * 16384 bytes, 256 MiB.
constexpr uint32_t kMaxDimension = 16384;

// True only when a newline ended the line. On false `line` keeps what was read, so next() can tell
// the end of the file (empty) from a cut-off line.
bool readLine(std::ifstream &in, std::string &line)
{
	line.clear();
	char c = 0;
	while (in.get(c)) {
		if (c == '\n') {
			return true;
		}
		if (line.size() == kMaxLineLength) {
			return false;
		}
		line.push_back(c);
	}
	return false;
}

// The whole text must be a number: "4x", an empty text, a sign and a value over 32 bits all fail.
bool parseNumber(std::string_view text, uint32_t &value)
{
	const char *end = text.data() + text.size();
	const auto [ptr, ec] = std::from_chars(text.data(), end, value);
	return ec == std::errc() && ptr == end;
}

bool readPlane(std::ifstream &in, std::vector<uint8_t> &plane, size_t size)
{
	plane.resize(size);
	in.read(reinterpret_cast<char *>(plane.data()), static_cast<std::streamsize>(size));
	return static_cast<size_t>(in.gcount()) == size;
}

} // namespace

Y4mReader::Y4mReader(const std::string &path) : file(path, std::ios::binary)
{
	if (!file) {
		fail("cannot open " + path);
		return;
	}
	std::string line;
	if (!readLine(file, line)) {
		fail("no header line");
		return;
	}
	parseHeader(line);
}

void Y4mReader::fail(std::string message)
{
	if (problem.empty()) {
		problem = std::move(message);
	}
}

bool Y4mReader::parseHeader(const std::string &line)
{
	std::istringstream tokens(line);
	std::string token;
	if (!(tokens >> token) || token != "YUV4MPEG2") {
		fail("not a YUV4MPEG2 header");
		return false;
	}
	while (tokens >> token) {
		// `>>` never yields an empty token, so substr(1) and token[0] are in range.
		const std::string_view rest = std::string_view(token).substr(1);
		switch (token[0]) {
		case 'W':
			if (!parseNumber(rest, streamHeader.width)) {
				fail("bad width " + token);
			}
			break;
		case 'H':
			if (!parseNumber(rest, streamHeader.height)) {
				fail("bad height " + token);
			}
			break;
		case 'F': {
			const size_t colon = rest.find(':');
			if (colon == std::string_view::npos ||
			    !parseNumber(rest.substr(0, colon), streamHeader.fpsNumerator) ||
			    !parseNumber(rest.substr(colon + 1), streamHeader.fpsDenominator) ||
			    streamHeader.fpsDenominator == 0) {
				fail("bad frame rate " + token);
			}
			break;
		}
		case 'C':
			streamHeader.colorSpace = std::string(rest);
			break;
		default:
			// Interlacing, aspect ratio and extensions do not change the layout.
			break;
		}
	}
	if (!ok()) {
		return false;
	}
	// Also catches a header without W or H, whose fields are still 0.
	if (streamHeader.width == 0 || streamHeader.height == 0 || streamHeader.width > kMaxDimension ||
	    streamHeader.height > kMaxDimension) {
		fail("bad frame size");
		return false;
	}

	const std::string &cs = streamHeader.colorSpace;
	// Halves round up, so that an odd edge keeps its chroma: 6x3 gives 3x2.
	if (cs.rfind("420", 0) == 0) {
		chromaWidth = (streamHeader.width + 1) / 2;
		chromaHeight = (streamHeader.height + 1) / 2;
	} else if (cs == "422") {
		chromaWidth = (streamHeader.width + 1) / 2;
		chromaHeight = streamHeader.height;
	} else if (cs == "444") {
		chromaWidth = streamHeader.width;
		chromaHeight = streamHeader.height;
	} else if (cs == "mono") {
		chromaWidth = 0;
		chromaHeight = 0;
	} else {
		fail("unsupported colour space C" + cs);
		return false;
	}
	return true;
}

bool Y4mReader::next(Y4mFrame &frame)
{
	if (!ok()) {
		return false;
	}
	std::string line;
	if (!readLine(file, line)) {
		if (!line.empty()) {
			fail("cut-off frame header");
		}
		return false;
	}
	if (line.rfind("FRAME", 0) != 0 || (line.size() > 5 && line[5] != ' ')) {
		fail("expected FRAME, found '" + line.substr(0, 16) + "'");
		return false;
	}
	// Widened before the multiplication, so the product is not computed in 32 bits.
	const size_t lumaSize = static_cast<size_t>(streamHeader.width) * streamHeader.height;
	const size_t chromaSize = static_cast<size_t>(chromaWidth) * chromaHeight;
	frame.chromaWidth = chromaWidth;
	frame.chromaHeight = chromaHeight;
	if (!readPlane(file, frame.y, lumaSize) || !readPlane(file, frame.u, chromaSize) ||
	    !readPlane(file, frame.v, chromaSize)) {
		fail("cut-off frame");
		return false;
	}
	return true;
}

} // namespace qxe2e
