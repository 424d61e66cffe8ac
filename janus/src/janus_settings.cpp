#include "janus_settings.h"

#include <cstdlib>

namespace qxrtc_janus {

VideoCodec videoCodecFromEnvironment()
{
	const char *value = std::getenv(kVideoCodecVariable);
	return value && std::string(value) == "h264" ? VideoCodec::kH264 : VideoCodec::kVp8;
}

const char *videoCodecName(VideoCodec codec)
{
	return codec == VideoCodec::kH264 ? "h264" : "vp8";
}

std::optional<std::string> mediaAddressFromEnvironment()
{
	const char *value = std::getenv(kMediaAddressVariable);
	if (!value || !*value) {
		return std::nullopt;
	}
	return std::string(value);
}

} // namespace qxrtc_janus
