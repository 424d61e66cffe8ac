#include "qxrtc_common/frame_plane.h"

namespace qxrtc_common {

FramePlane framePlane(const RtcVideoFrame &frame, int plane)
{
	switch (plane) {
	case 0:
		return {frame.dataY, frame.strideY};
	case 1:
		return {frame.dataU, frame.strideU};
	default:
		return {frame.dataV, frame.strideV};
	}
}

} // namespace qxrtc_common
