#include "gst_glue.h"

#include <gst/sdp/sdp.h>

#include "logging/log.h"

namespace rtc::detail {

std::optional<std::string> promise_error(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return std::string("operation interrupted");
  const GstStructure* reply = gst_promise_get_reply(p);
  if (!reply) return std::nullopt;
  if (gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string msg = err && err->message ? err->message : "operation failed";
    if (err) g_error_free(err);
    return msg;
  }
  return std::nullopt;
}

GstBusSyncReply log_bus_message(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(msg, &err, &dbg);
      VLOG_WARN("velmora_rtc", "pipeline error from {}: {}", GST_OBJECT_NAME(msg->src), err ? err->message : "?");
    } else {
      gst_message_parse_warning(msg, &err, &dbg);
      VLOG_DEBUG("velmora_rtc", "pipeline warning from {}: {}", GST_OBJECT_NAME(msg->src), err ? err->message : "?");
    }
    if (err) g_error_free(err);
    g_free(dbg);
  }
  // A dropped message is the handler's to release.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

std::string description_text(GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

unsigned transceiver_mline(GstWebRTCRTPTransceiver* t) {
  guint m = G_MAXUINT;
  g_object_get(t, "mlineindex", &m, nullptr);
  return m;
}

}  // namespace rtc::detail
