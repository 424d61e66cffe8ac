#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <utility>

namespace qxrtc {

// What `IRtcClient::createRoom` is given; the library copies what it keeps.
struct RoomConfig {
	std::string roomName;
	std::string roomLabel;
	bool roomFlag;
	int32_t roomKind;
	std::string serviceAddress; // carries the stream key: a secret
	bool closingFlags[2];
};

static_assert(offsetof(RoomConfig, roomName) == 0);
static_assert(offsetof(RoomConfig, roomLabel) == 32);
static_assert(offsetof(RoomConfig, roomFlag) == 64);
static_assert(offsetof(RoomConfig, roomKind) == 68);
static_assert(offsetof(RoomConfig, serviceAddress) == 72);
static_assert(offsetof(RoomConfig, closingFlags) == 104);
static_assert(sizeof(RoomConfig) == 112);

// One of the two lists that `IRoom::join` takes: pairs of strings.
using JoinList = std::list<std::pair<std::string, std::string>>;

} // namespace qxrtc
