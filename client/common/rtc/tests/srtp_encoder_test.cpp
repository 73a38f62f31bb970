// Our SRTP encoder against libsrtp's decoder: what it sends must open there to the bytes given,
// across a sequence number wrap with a packet resent from before it, with CSRCs, an extension and
// padding, as compound RTCP, and nothing may leave in the clear before a key is set.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core.h"

namespace rtc::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSsrc = 0x11223344;

Bytes master_key() {
  Bytes k(30);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return k;
}

GstBuffer* buffer_of(const Bytes& b) {
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, b.size(), nullptr);
  gst_buffer_fill(buf, 0, b.data(), b.size());
  return buf;
}

Bytes rtp(std::uint16_t seq, std::size_t payload = 300) {
  Bytes p = {0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x10, 0};
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i)));
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(seq + i));
  return p;
}

// appsrc -> srtpenc (ours, by name) -> libsrtp's srtpdec -> appsink, for RTP or RTCP.
class Chain {
 public:
  explicit Chain(bool rtcp) {
    ensure_gst();
    pipeline_ = gst_pipeline_new(nullptr);
    src_ = gst_element_factory_make("appsrc", nullptr);
    enc_ = gst_element_factory_make("srtpenc", nullptr);
    GstElement* dec = gst_element_factory_make("srtpdec", nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string(
        rtcp ? "application/x-rtcp" : "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
    g_object_set(src_, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink_, "sync", FALSE, "emit-signals", FALSE, nullptr);
    g_signal_connect(dec, "request-key", G_CALLBACK(+[](GstElement*, guint, gpointer) -> GstCaps* {
                       const Bytes k = master_key();
                       GstBuffer* key = buffer_of(k);
                       GstCaps* c = gst_caps_new_simple(
                           "application/x-srtp", "srtp-key", GST_TYPE_BUFFER, key, "srtp-cipher", G_TYPE_STRING,
                           "aes-128-icm", "srtp-auth", G_TYPE_STRING, "hmac-sha1-80", "srtcp-cipher", G_TYPE_STRING,
                           "aes-128-icm", "srtcp-auth", G_TYPE_STRING, "hmac-sha1-80", nullptr);
                       gst_buffer_unref(key);
                       return c;
                     }),
                     nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), src_, enc_, dec, sink_, nullptr);
    const std::string kind = rtcp ? "rtcp" : "rtp";
    EXPECT_TRUE(gst_element_link_pads(src_, "src", enc_, (kind + "_sink_0").c_str()));
    EXPECT_TRUE(gst_element_link_pads(enc_, (kind + "_src_0").c_str(), dec, (kind + "_sink").c_str()));
    EXPECT_TRUE(gst_element_link_pads(dec, (kind + "_src").c_str(), sink_, "sink"));
    // libsrtp's decoder takes a list's packets as they are, shared with the list, and cannot
    // resize them: they are handed to it one by one.
    GstPad* out = gst_element_get_static_pad(enc_, (kind + "_src_0").c_str());
    gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BUFFER_LIST,
        +[](GstPad* pad, GstPadProbeInfo* info, gpointer lists) -> GstPadProbeReturn {
          ++*static_cast<int*>(lists);
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          GstPad* peer = gst_pad_get_peer(pad);
          for (guint i = 0; i < gst_buffer_list_length(list); ++i)
            gst_pad_chain(peer, gst_buffer_copy(gst_buffer_list_get(list, i)));
          gst_object_unref(peer);
          return GST_PAD_PROBE_DROP;
        },
        &lists_, nullptr);
    gst_object_unref(out);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Chain() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  GstElement* encoder() const { return enc_; }
  int lists() const { return lists_; }
  void set_key() {
    GstBuffer* key = buffer_of(master_key());
    g_object_set(enc_, "key", key, nullptr);
    gst_buffer_unref(key);
  }
  void push(const Bytes& b) { ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), buffer_of(b)), GST_FLOW_OK); }
  void push_list(const std::vector<Bytes>& packets) {
    GstBufferList* list = gst_buffer_list_new();
    for (const auto& p : packets) gst_buffer_list_add(list, buffer_of(p));
    ASSERT_EQ(gst_app_src_push_buffer_list(GST_APP_SRC(src_), list), GST_FLOW_OK);
  }
  // What came out of the decoder, until it is quiet for 300 ms.
  std::vector<Bytes> received() {
    std::vector<Bytes> out;
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 300 * GST_MSECOND)) {
      GstBuffer* b = gst_sample_get_buffer(s);
      Bytes bytes(gst_buffer_get_size(b));
      gst_buffer_extract(b, 0, bytes.data(), bytes.size());
      out.push_back(std::move(bytes));
      gst_sample_unref(s);
    }
    return out;
  }

 private:
  GstElement* pipeline_;
  GstElement* src_;
  GstElement* enc_;
  GstElement* sink_;
  int lists_ = 0;
};

TEST(SrtpEncoder, LibsrtpOpensWhatItSendsAcrossAWrapAndAResendFromBeforeIt) {
  Chain chain(false);
  g_object_set(chain.encoder(), "allow-repeat-tx", TRUE, nullptr);
  chain.set_key();
  Bytes extended = rtp(2);
  extended[0] = 0xb2;  // padding, an extension, two CSRCs
  const Bytes csrcs_and_extension = {0, 0, 0, 1, 0, 0, 0, 2, 0xbe, 0xde, 0, 1, 0x10, 0xaa, 0, 0};
  extended.insert(extended.begin() + 12, csrcs_and_extension.begin(), csrcs_and_extension.end());
  extended.insert(extended.end(), {0, 0, 0, 4});
  // 65535 is lost on the way and resent after the wrap, as a NACK asks.
  const std::vector<Bytes> sent = {rtp(65533), rtp(65534), rtp(0), rtp(1), rtp(65535), extended};
  chain.push(sent[0]);
  chain.push_list({sent[1], sent[2], sent[3]});
  chain.push(sent[4]);
  chain.push(sent[5]);
  EXPECT_EQ(chain.received(), sent);
  EXPECT_EQ(chain.lists(), 1) << "a list goes on as one";
}

TEST(SrtpEncoder, LibsrtpOpensCompoundRtcp) {
  Chain chain(true);
  chain.set_key();
  Bytes sr = {0x80, 200, 0, 6};
  for (int i = 0; i < 4; ++i) sr.push_back(static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i)));
  sr.resize(28, 0x5a);
  const Bytes sdes = {0x81, 202, 0, 2, 0x11, 0x22, 0x33, 0x44, 1, 1, 'x', 0};
  Bytes compound = sr;
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  chain.push(compound);
  chain.push(compound);
  EXPECT_EQ(chain.received(), (std::vector<Bytes>{compound, compound}));
}

TEST(SrtpEncoder, NothingLeavesInTheClearBeforeAKey) {
  {
    Chain chain(false);
    chain.push(rtp(10));
    EXPECT_TRUE(chain.received().empty()) << "no key: dropped";
    chain.set_key();
    chain.push(rtp(11));
    EXPECT_EQ(chain.received(), std::vector<Bytes>{rtp(11)});
  }
  Chain chain(false);
  g_object_set(chain.encoder(), "random-key", TRUE, nullptr);
  chain.push(rtp(10));
  EXPECT_TRUE(chain.received().empty()) << "a random key: the receiver cannot open it";
  chain.set_key();
  chain.push(rtp(11));
  EXPECT_EQ(chain.received(), std::vector<Bytes>{rtp(11)});
}

}  // namespace
}  // namespace rtc::detail
