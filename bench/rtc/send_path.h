#pragma once
// What the send-path benches share: a coded-looking access unit, and the transport end of a local
// track (the peer connection's appsrc writer into a fakesink) that counts what GStreamer took.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core.h"

namespace bench {

using namespace rtc;

// An Annex-B access unit: a small parameter NAL and one slice of coded-looking bytes (random, so
// 00 00 01 hardly ever occurs inside, as in a real slice).
inline std::vector<std::uint8_t> access_unit(std::size_t slice) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x65};
  std::uint32_t s = 0x9E3779B9;
  for (std::size_t i = 0; i < slice; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    au.push_back(static_cast<std::uint8_t>(s >> 24));
  }
  return au;
}

// The whole transport end: the peer connection's appsrc writer into a fakesink, on GStreamer's
// streaming thread.
struct AppSrcPipeline : RtpWriter {
  GstElement* pipeline = nullptr;
  GstElement* src = nullptr;
  std::shared_ptr<RtpWriter> writer;
  AppSrcPipeline() {
    detail::ensure_gst();
    pipeline = gst_parse_launch(
        "appsrc name=src format=time is-live=true max-bytes=0 block=false ! fakesink sync=false async=false "
        "silent=true enable-last-sample=false",
        nullptr);
    src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    writer = detail::make_appsrc_writer(src, true, 90000);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~AppSrcPipeline() override {
    writer.reset();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
  }
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override { return writer->write(p, a); }
};

// The appsrc writer into a fakesink whose pad counts the packets GStreamer has taken.
struct CountedSink {
  std::shared_ptr<AppSrcPipeline> sink = std::make_shared<AppSrcPipeline>();
  std::atomic<std::uint64_t> packets{0};
  CountedSink() {
    GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(sink->pipeline));
    GValue item = G_VALUE_INIT;
    if (gst_iterator_next(sinks, &item) != GST_ITERATOR_OK) std::abort();
    GstElement* fakesink = GST_ELEMENT(g_value_dup_object(&item));
    g_value_unset(&item);
    gst_iterator_free(sinks);
    GstPad* pad = gst_element_get_static_pad(fakesink, "sink");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer ud) {
          auto* c = static_cast<std::atomic<std::uint64_t>*>(ud);
          const std::uint64_t n = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                                      ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                                      : 1;
          c->fetch_add(n, std::memory_order_release);
          c->notify_one();
          return GST_PAD_PROBE_OK;
        },
        &packets, nullptr);
    gst_object_unref(pad);
    gst_object_unref(fakesink);
  }
  // Until GStreamer has taken n packets in all.
  void wait(std::uint64_t n) {
    for (std::uint64_t seen; (seen = packets.load(std::memory_order_acquire)) < n;)
      packets.wait(seen, std::memory_order_acquire);
  }
};

// Counts what the chain writes, on whichever thread writes.
struct Counting : RtpWriter {
  std::shared_ptr<RtpWriter> next;
  std::atomic<std::uint64_t> written{0};
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
    ++written;
    return next->write(p, a);
  }
};

}  // namespace bench
