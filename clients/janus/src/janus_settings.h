#pragma once

#include <chrono>
#include <optional>
#include <string>

// What a deployment chooses for the Janus client library, read from the environment, and the
// names the library uses towards Janus.
namespace qxrtc_janus {

// The video codec published: "vp8" (the default) or "h264".
inline constexpr const char *kVideoCodecVariable = "QX_JANUS_VIDEO_CODEC";
// The only address libnice gathers candidates on (the media address of a test sandbox);
// unset, libnice gathers on every interface as usual.
inline constexpr const char *kMediaAddressVariable = "QX_JANUS_MEDIA_ADDRESS";
// How many publishers a room the library creates admits (Janus's `publishers`): a whole
// number from kMinimumRoomPublishers to kMaximumRoomPublishers; unset or anything else means
// kDefaultRoomPublishers. A room that exists already keeps the limit it was made with.
inline constexpr const char *kRoomPublishersVariable = "QX_JANUS_ROOM_PUBLISHERS";
inline constexpr int kDefaultRoomPublishers = 6;
inline constexpr int kMinimumRoomPublishers = 1;
inline constexpr int kMaximumRoomPublishers = 100;

inline constexpr const char *kVideoRoomPlugin = "janus.plugin.videoroom";
// The publish option (`IRoom::join`'s first list) whose value is the room's Janus pin.
inline constexpr const char *kPinOption = "pin";

// Janus's VideoRoom answers to `create` for a room id that is taken.
inline constexpr int kVideoRoomRoomExists = 427;

// How long each request of a leave may take before the leave goes on without its answer.
inline constexpr std::chrono::milliseconds kLeaveStepDeadline{3000};
// How much longer than the publisher's step timeout a request of a login, a room creation or
// a join may wait, so that the publisher's timeout, which names the step, is the one heard.
inline constexpr std::chrono::milliseconds kRequestMargin{2000};

enum class VideoCodec { kVp8, kH264 };

// The codec of QX_JANUS_VIDEO_CODEC; anything but "h264" is VP8.
VideoCodec videoCodecFromEnvironment();
const char *videoCodecName(VideoCodec codec); // as Janus names it: "vp8", "h264"
// QX_JANUS_MEDIA_ADDRESS, when set and not empty.
std::optional<std::string> mediaAddressFromEnvironment();
// QX_JANUS_ROOM_PUBLISHERS as described above.
int roomPublishersFromEnvironment();
// The publisher's step timeout (qx_base/step_timeout.h, read as the publisher reads it)
// plus kRequestMargin: the deadline of each request of a login, a room creation or a join,
// and of a join as a whole.
std::chrono::milliseconds requestDeadlineFromEnvironment();

} // namespace qxrtc_janus
