#pragma once

#include <optional>
#include <string>

#include <gst/gst.h>

namespace qxrtc_janus {

// Keeps a webrtcbin's ICE on this machine's own terms, for the publisher and the viewer alike:
// UDP only, candidates only on `localAddress` when it is given, and libnice's UPnP off (or it
// sends SSDP multicast looking for a router). No STUN or TURN server is ever set. Call it once
// the element exists, before any offer or answer.
void confineIce(GstElement *webrtc, const std::optional<std::string> &localAddress);

} // namespace qxrtc_janus
