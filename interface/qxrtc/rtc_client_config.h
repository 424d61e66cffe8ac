#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxrtc {

class IRtcClientObserver;

// What `IRtcClient::initialize` is given. The record lives only for the duration of the
// call: the library copies what it keeps. Its observer receives the client's
// notifications from then on, replacing any earlier one.
struct RtcClientConfig {
	IRtcClientObserver *observer;
	std::string appId;
	std::string serverHost;
	int16_t serverPort;
	std::string tlsMode;
	std::string clientType;
	int32_t logLevel;
	std::string logPath;
	int64_t logFileSizeLimit; // bytes
};

static_assert(sizeof(std::string) == 32, "the library reads std::string fields as 32 bytes");
static_assert(offsetof(RtcClientConfig, observer) == 0);
static_assert(offsetof(RtcClientConfig, appId) == 8);
static_assert(offsetof(RtcClientConfig, serverHost) == 40);
static_assert(offsetof(RtcClientConfig, serverPort) == 72);
static_assert(offsetof(RtcClientConfig, tlsMode) == 80);
static_assert(offsetof(RtcClientConfig, clientType) == 112);
static_assert(offsetof(RtcClientConfig, logLevel) == 144);
static_assert(offsetof(RtcClientConfig, logPath) == 152);
static_assert(offsetof(RtcClientConfig, logFileSizeLimit) == 184);
static_assert(sizeof(RtcClientConfig) == 192);

} // namespace qxrtc
