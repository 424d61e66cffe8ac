#include "webrtc_ice.h"

#include <gst/webrtc/webrtc.h>

namespace qxrtc_janus {

void confineIce(GstElement *webrtc, const std::optional<std::string> &localAddress)
{
	GstWebRTCICE *ice = nullptr;
	g_object_get(webrtc, "ice-agent", &ice, nullptr);
	if (!ice) {
		return;
	}
	g_object_set(ice, "ice-tcp", FALSE, nullptr);
	if (localAddress) {
		gboolean added = FALSE;
		g_signal_emit_by_name(ice, "add-local-ip-address", localAddress->c_str(), &added);
	}
	GObject *agent = nullptr;
	if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
		g_object_get(ice, "agent", &agent, nullptr);
	}
	if (agent) {
		g_object_set(agent, "upnp", FALSE, nullptr);
		g_object_unref(agent);
	}
	gst_object_unref(ice);
}

} // namespace qxrtc_janus
