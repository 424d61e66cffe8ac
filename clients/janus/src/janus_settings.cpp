#include "janus_settings.h"

#include <cstdlib>
#include <string_view>

#include "qx_base/step_timeout.h"

namespace qxrtc_janus {
namespace {

// A whole number in [minimum, maximum] of the variable `name`, else `fallback`: digits only,
// at most seven of them.
int boundedFromEnvironment(const char *name, int minimum, int maximum, int fallback)
{
	const char *value = std::getenv(name);
	if (!value) {
		return fallback;
	}
	const std::string_view text(value);
	if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string_view::npos) {
		return fallback;
	}
	const long number = std::strtol(value, nullptr, 10);
	return number >= minimum && number <= maximum ? static_cast<int>(number) : fallback;
}

} // namespace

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

int roomPublishersFromEnvironment()
{
	return boundedFromEnvironment(kRoomPublishersVariable, kMinimumRoomPublishers, kMaximumRoomPublishers,
				      kDefaultRoomPublishers);
}

std::chrono::milliseconds requestDeadlineFromEnvironment()
{
	const int stepMs = boundedFromEnvironment(qx_step_timeout::kVariable, qx_step_timeout::kMinimumMs,
						  qx_step_timeout::kMaximumMs, qx_step_timeout::kDefaultMs);
	return std::chrono::milliseconds(stepMs) + kRequestMargin;
}

} // namespace qxrtc_janus
