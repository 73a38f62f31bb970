#include <gst/webrtc/webrtc.h>

#include "core.h"
#include "rtc/peer_connection.h"

namespace rtc {

// A first peer connection pays for the plugin registry, loading webrtcbin's plugins and making
// the DTLS certificate (over a second under load). One offer made here, before any viewer
// asks, moves that cost off the first connection; later pipelines reuse all three.
void warm_up() {
  detail::ensure_gst();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) {
    gst_object_unref(pipeline);
    return;
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    GstCaps* caps =
        gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);
    GObject* channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "warm-up", nullptr, &channel);
    if (channel) g_object_unref(channel);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

void prepare_ice_servers(const std::vector<IceServer>& servers) { detail::prepare_ice_servers(servers); }

}  // namespace rtc
