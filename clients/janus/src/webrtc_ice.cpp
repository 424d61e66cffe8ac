/*
 * Sets the ICE agent inside `webrtc` through GObject properties and one signal, and leaves the
 * element untouched when it has no agent.
 */
#include "webrtc_ice.h"

#include <gst/webrtc/webrtc.h>

#include "qxrtc_glib/gst_owned.h"

namespace qxrtc_janus {

using qxrtc_glib::Owned;

void confineIce(GstElement *webrtc, const std::optional<std::string> &localAddress)
{
	Owned<GstWebRTCICE> ice;
	g_object_get(webrtc, "ice-agent", ice.out(), nullptr);
	if (!ice) {
		return;
	}
	g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
	if (localAddress) {
		gboolean added = FALSE;
		g_signal_emit_by_name(ice.get(), "add-local-ip-address", localAddress->c_str(), &added);
	}
	Owned<GObject> agent;
	// Asked first, since g_object_get on a property the class lacks logs a warning.
	if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
		g_object_get(ice.get(), "agent", agent.out(), nullptr);
	}
	if (agent) {
		g_object_set(agent.get(), "upnp", FALSE, nullptr);
	}
}

} // namespace qxrtc_janus
