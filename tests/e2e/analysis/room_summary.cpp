/*
 * Extracts a room's JSON summary and a PNG picture's size, with two readers that share no state.
 * The JSON reader lets the library throw on bad syntax, a missing key or a wrong type, and turns
 * that into false with a reason. The PNG reader looks at the first 24 bytes and decodes no
 * picture.
 */
#include "room_summary.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <fstream>

namespace qxe2e {
namespace {

// at() throws on a missing key, so a lacking count becomes an error in readRoomSummary instead of
// passing as 0.
void readTrack(const nlohmann::json &json, TrackSummary &track)
{
	track.accepted = json.at("accepted").get<int64_t>();
	track.rejected = json.at("rejected").get<int64_t>();
	track.firstTimestamp = json.at("firstTimestamp").get<uint64_t>();
	track.lastTimestamp = json.at("lastTimestamp").get<uint64_t>();
	track.recorded = json.at("recorded").get<int64_t>();
	track.droppedFromRecording = json.at("droppedFromRecording").get<int64_t>();
}

} // namespace

bool readRoomSummary(const std::string &path, RoomSummary &summary, std::string &error)
{
	std::ifstream in(path);
	if (!in) {
		error = "cannot open " + path;
		return false;
	}
	try {
		const nlohmann::json json = nlohmann::json::parse(in);
		summary.room = json.at("room").get<std::string>();
		readTrack(json.at("video"), summary.video);
		readTrack(json.at("audio"), summary.audio);
		summary.videoFormats = json.at("video").at("formats").get<std::vector<int32_t>>();
	} catch (const nlohmann::json::exception &e) {
		// The fields read before the exception keep their new values, so the summary may be half
		// filled when this returns false.
		error = path + ": " + e.what();
		return false;
	}
	return true;
}

bool readPngSize(const std::string &path, uint32_t &width, uint32_t &height)
{
	// The signature, then the IHDR chunk: length, type, width, height (big-endian).
	static constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
	// 8 signature bytes and 4 each for length, type, width and height make 24; a shorter file
	// fails the gcount check.
	std::array<unsigned char, 24> header{};
	std::ifstream in(path, std::ios::binary);
	in.read(reinterpret_cast<char *>(header.data()), header.size());
	if (in.gcount() != static_cast<std::streamsize>(header.size()) ||
	    std::memcmp(header.data(), kSignature.data(), kSignature.size()) != 0 ||
	    std::memcmp(header.data() + 12, "IHDR", 4) != 0) {
		return false;
	}
	// The bytes 00 00 02 80 give 640.
	const auto bigEndian = [&](size_t at) {
		return (static_cast<uint32_t>(header[at]) << 24) | (static_cast<uint32_t>(header[at + 1]) << 16) |
		       (static_cast<uint32_t>(header[at + 2]) << 8) | header[at + 3];
	};
	width = bigEndian(16);
	height = bigEndian(20);
	return true;
}

} // namespace qxe2e
