// The SRTP encoder webrtcbin's DTLS-SRTP bin makes by the name "srtpenc", protecting on OpenSSL.
// Debian's libsrtp2 does AES and HMAC through NSS and makes a PKCS #11 context per packet for
// each, about 14 µs a 1,200-byte packet, half of what a viewer costs the host; keyed once, the
// same packet costs its cipher and its digest. Its properties, pads and enum types are the ones
// the bin sets and binds.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core.h"
#include "crypto/srtp.h"
#include "logging/log.h"

namespace rtc::detail {
namespace {

// Buffers of the pool take any packet up to an MTU with its tag; a larger one is allocated.
constexpr gsize kPooledBytes = 1536;

enum Prop : guint {
  PROP_0,
  PROP_KEY,
  PROP_RTP_CIPHER,
  PROP_RTP_AUTH,
  PROP_RTCP_CIPHER,
  PROP_RTCP_AUTH,
  PROP_RANDOM_KEY,
  PROP_REPLAY_WINDOW_SIZE,
  PROP_ALLOW_REPEAT_TX,
};

GType g_cipher_type = 0;
GType g_auth_type = 0;

struct PadPair {
  GstPad* sink = nullptr;
  GstPad* src = nullptr;
  bool rtcp = false;
};

struct State {
  std::mutex m;  // everything below, and the sender's use
  GstBuffer* key = nullptr;
  gint rtp_cipher = 1, rtp_auth = 2, rtcp_cipher = 1, rtcp_auth = 2;  // AES-128-ICM, HMAC-SHA1-80
  bool random_key = false;
  guint replay_window = 128;
  bool allow_repeat = false;
  std::unique_ptr<crypto::SrtpSender> sender;
  bool stale = true;  // the sender no longer matches the properties
  bool warned = false;
  std::vector<std::unique_ptr<PadPair>> pads;
  guint next_pad = 0;
  GstBufferPool* pool = nullptr;
};

}  // namespace
}  // namespace rtc::detail

struct VelmoraSrtpEnc {
  GstElement parent;
  rtc::detail::State* state;
};
struct VelmoraSrtpEncClass {
  GstElementClass parent;
};

G_DEFINE_TYPE(VelmoraSrtpEnc, velmora_srtp_enc, GST_TYPE_ELEMENT)

namespace rtc::detail {
namespace {

GstStaticPadTemplate rtp_sink_template =
    GST_STATIC_PAD_TEMPLATE("rtp_sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS("application/x-rtp"));
GstStaticPadTemplate rtp_src_template =
    GST_STATIC_PAD_TEMPLATE("rtp_src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("application/x-srtp"));
GstStaticPadTemplate rtcp_sink_template =
    GST_STATIC_PAD_TEMPLATE("rtcp_sink_%u", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS("application/x-rtcp"));
GstStaticPadTemplate rtcp_src_template =
    GST_STATIC_PAD_TEMPLATE("rtcp_src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS("application/x-srtcp"));

State& state_of(gpointer element) { return *reinterpret_cast<VelmoraSrtpEnc*>(element)->state; }

std::string_view nick_of(GType type, gint value) {
  GEnumClass* c = static_cast<GEnumClass*>(g_type_class_peek(type));
  GEnumValue* v = c ? g_enum_get_value(c, value) : nullptr;
  return v ? v->value_nick : "";
}

bool cipher_from(gint value, crypto::SrtpCipher& out) {
  const auto nick = nick_of(g_cipher_type, value);
  if (nick == "null")
    out = crypto::SrtpCipher::Null;
  else if (nick == "aes-128-icm")
    out = crypto::SrtpCipher::Aes128Cm;
  else if (nick == "aes-256-icm")
    out = crypto::SrtpCipher::Aes256Cm;
  else
    return false;
  return true;
}

bool auth_from(gint value, crypto::SrtpAuth& out) {
  const auto nick = nick_of(g_auth_type, value);
  if (nick == "null")
    out = crypto::SrtpAuth::Null;
  else if (nick == "hmac-sha1-32")
    out = crypto::SrtpAuth::HmacSha1_32;
  else if (nick == "hmac-sha1-80")
    out = crypto::SrtpAuth::HmacSha1_80;
  else
    return false;
  return true;
}

// Under s.m: the sender for the properties as they are, made anew after a change. Null when
// there is no key yet or the key does not fit the policies: packets are then dropped, never
// sent in the clear.
crypto::SrtpSender* sender_locked(State& s) {
  if (!s.stale) return s.sender.get();
  s.stale = false;
  s.sender.reset();
  crypto::SrtpPolicy rtp, rtcp;
  if (!cipher_from(s.rtp_cipher, rtp.cipher) || !auth_from(s.rtp_auth, rtp.auth) ||
      !cipher_from(s.rtcp_cipher, rtcp.cipher) || !auth_from(s.rtcp_auth, rtcp.auth)) {
    VLOG_ERROR(kLogTarget, "SRTP: the protection {}/{} is not supported; packets are dropped",
               nick_of(g_cipher_type, s.rtp_cipher), nick_of(g_auth_type, s.rtp_auth));
    return nullptr;
  }
  std::vector<std::uint8_t> master;
  if (s.key) {
    master.resize(gst_buffer_get_size(s.key));
    gst_buffer_extract(s.key, 0, master.data(), master.size());
  } else if (s.random_key) {
    master.resize(crypto::srtp_master_key_bytes(rtp.cipher) + crypto::kSrtpSaltBytes);
    if (RAND_bytes(master.data(), static_cast<int>(master.size())) != 1) master.clear();
  }
  const bool keyed = !master.empty();
  if (keyed) s.sender = crypto::SrtpSender::create(master, rtp, rtcp);
  OPENSSL_cleanse(master.data(), master.size());
  if (s.sender) {
    s.sender->allow_repeats(s.allow_repeat);
  } else if (keyed || s.key) {
    VLOG_ERROR(kLogTarget, "SRTP: the master key does not fit {}; packets are dropped",
               nick_of(g_cipher_type, s.rtp_cipher));
  }
  return s.sender.get();
}

// The protected copy of `in`, or null when it is dropped.
GstBuffer* protect(State& s, GstBuffer* in, bool rtcp) {
  GstMapInfo src;
  if (!gst_buffer_map(in, &src, GST_MAP_READ)) return nullptr;
  const gsize need = src.size + crypto::kSrtpMaxOverhead;
  GstBuffer* out = nullptr;
  if (need > kPooledBytes || gst_buffer_pool_acquire_buffer(s.pool, &out, nullptr) != GST_FLOW_OK) {
    out = gst_buffer_new_allocate(nullptr, need, nullptr);
  }
  GstMapInfo dst;
  std::size_t n = 0;
  if (out && gst_buffer_map(out, &dst, GST_MAP_WRITE)) {
    std::lock_guard lk(s.m);
    if (crypto::SrtpSender* sender = sender_locked(s)) {
      const std::span<const std::uint8_t> bytes(src.data, src.size);
      const std::span<std::uint8_t> room(dst.data, dst.size);
      n = rtcp ? sender->protect_rtcp(bytes, room) : sender->protect_rtp(bytes, room);
      if (n == 0 && !s.warned) {
        s.warned = true;
        VLOG_WARN(kLogTarget, "SRTP: a {} packet of {} bytes could not be protected and is dropped",
                  rtcp ? "RTCP" : "RTP", src.size);
      }
    } else if (!s.warned) {
      s.warned = true;
      VLOG_DEBUG(kLogTarget, "SRTP: no key yet; packets are dropped");
    }
    gst_buffer_unmap(out, &dst);
  }
  gst_buffer_unmap(in, &src);
  if (n == 0) {
    if (out) gst_buffer_unref(out);
    return nullptr;
  }
  gst_buffer_set_size(out, static_cast<gssize>(n));
  gst_buffer_copy_into(out, in, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
                       -1);
  return out;
}

PadPair* pair_of(GstPad* pad) { return static_cast<PadPair*>(gst_pad_get_element_private(pad)); }

GstFlowReturn sink_chain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  PadPair* p = pair_of(pad);
  GstBuffer* out = protect(state_of(parent), buffer, p->rtcp);
  gst_buffer_unref(buffer);
  return out ? gst_pad_push(p->src, out) : GST_FLOW_OK;
}

// A frame's packets stay one list down to the socket, which sends them in one call.
GstFlowReturn sink_chain_list(GstPad* pad, GstObject* parent, GstBufferList* list) {
  PadPair* p = pair_of(pad);
  State& s = state_of(parent);
  const guint n = gst_buffer_list_length(list);
  GstBufferList* out = gst_buffer_list_new_sized(n);
  for (guint i = 0; i < n; ++i) {
    if (GstBuffer* b = protect(s, gst_buffer_list_get(list, i), p->rtcp)) gst_buffer_list_add(out, b);
  }
  gst_buffer_list_unref(list);
  if (gst_buffer_list_length(out) == 0) {
    gst_buffer_list_unref(out);
    return GST_FLOW_OK;
  }
  return gst_pad_push_list(p->src, out);
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return gst_pad_event_default(pad, parent, event);
  PadPair* p = pair_of(pad);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  caps = gst_caps_copy(caps);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    gst_structure_set_name(gst_caps_get_structure(caps, i), p->rtcp ? "application/x-srtcp" : "application/x-srtp");
  }
  gst_event_unref(event);
  const gboolean ok = gst_pad_push_event(p->src, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  return ok;
}

GstIterator* internal_links(GstPad* pad, GstObject*) {
  PadPair* p = pair_of(pad);
  GstPad* other = pad == p->sink ? p->src : p->sink;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, GST_TYPE_PAD);
  g_value_set_object(&v, other);
  GstIterator* it = gst_iterator_new_single(GST_TYPE_PAD, &v);
  g_value_unset(&v);
  return it;
}

GstPad* request_new_pad(GstElement* element, GstPadTemplate* templ, const gchar* name, const GstCaps*) {
  State& s = state_of(element);
  GstElementClass* klass = GST_ELEMENT_GET_CLASS(element);
  const bool rtcp = templ == gst_element_class_get_pad_template(klass, "rtcp_sink_%u");
  if (!rtcp && templ != gst_element_class_get_pad_template(klass, "rtp_sink_%u")) return nullptr;
  guint index = 0;
  {
    std::lock_guard lk(s.m);
    index = s.next_pad;
    if (name) {
      const char* digits = std::strrchr(name, '_');
      if (digits) index = static_cast<guint>(g_ascii_strtoull(digits + 1, nullptr, 10));
    }
    const std::string wanted = (rtcp ? "rtcp_sink_" : "rtp_sink_") + std::to_string(index);
    for (const auto& p : s.pads) {
      if (wanted == GST_PAD_NAME(p->sink)) return nullptr;
    }
    s.next_pad = std::max(s.next_pad, index + 1);
  }
  const std::string prefix = rtcp ? "rtcp_" : "rtp_";
  auto pair = std::make_unique<PadPair>();
  pair->rtcp = rtcp;
  pair->sink = gst_pad_new_from_template(templ, (prefix + "sink_" + std::to_string(index)).c_str());
  pair->src = gst_pad_new_from_template(gst_element_class_get_pad_template(klass, rtcp ? "rtcp_src_%u" : "rtp_src_%u"),
                                        (prefix + "src_" + std::to_string(index)).c_str());
  for (GstPad* pad : {pair->sink, pair->src}) {
    gst_pad_set_element_private(pad, pair.get());
    gst_pad_set_iterate_internal_links_function(pad, internal_links);
  }
  gst_pad_set_chain_function(pair->sink, sink_chain);
  gst_pad_set_chain_list_function(pair->sink, sink_chain_list);
  gst_pad_set_event_function(pair->sink, sink_event);
  GstPad* sink = pair->sink;
  GstPad* src = pair->src;
  {
    std::lock_guard lk(s.m);
    s.pads.push_back(std::move(pair));
  }
  if (GST_STATE(element) > GST_STATE_READY) {
    gst_pad_set_active(src, TRUE);
    gst_pad_set_active(sink, TRUE);
  }
  gst_element_add_pad(element, src);
  gst_element_add_pad(element, sink);
  return sink;
}

void release_pad(GstElement* element, GstPad* pad) {
  State& s = state_of(element);
  std::unique_ptr<PadPair> pair;
  {
    std::lock_guard lk(s.m);
    for (auto it = s.pads.begin(); it != s.pads.end(); ++it) {
      if ((*it)->sink == pad) {
        pair = std::move(*it);
        s.pads.erase(it);
        break;
      }
    }
  }
  if (!pair) return;
  gst_pad_set_active(pair->sink, FALSE);
  gst_pad_set_active(pair->src, FALSE);
  gst_element_remove_pad(element, pair->src);
  gst_element_remove_pad(element, pair->sink);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  State& s = state_of(object);
  std::lock_guard lk(s.m);
  switch (id) {
    case PROP_KEY:
      if (s.key) gst_buffer_unref(s.key);
      s.key = static_cast<GstBuffer*>(g_value_dup_boxed(value));
      break;
    case PROP_RTP_CIPHER: s.rtp_cipher = g_value_get_enum(value); break;
    case PROP_RTP_AUTH: s.rtp_auth = g_value_get_enum(value); break;
    case PROP_RTCP_CIPHER: s.rtcp_cipher = g_value_get_enum(value); break;
    case PROP_RTCP_AUTH: s.rtcp_auth = g_value_get_enum(value); break;
    case PROP_RANDOM_KEY: s.random_key = g_value_get_boolean(value); break;
    case PROP_REPLAY_WINDOW_SIZE: s.replay_window = g_value_get_uint(value); return;
    case PROP_ALLOW_REPEAT_TX:
      s.allow_repeat = g_value_get_boolean(value);
      if (s.sender) s.sender->allow_repeats(s.allow_repeat);
      return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); return;
  }
  s.stale = true;
  s.warned = false;
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  State& s = state_of(object);
  std::lock_guard lk(s.m);
  switch (id) {
    case PROP_KEY: g_value_set_boxed(value, s.key); break;
    case PROP_RTP_CIPHER: g_value_set_enum(value, s.rtp_cipher); break;
    case PROP_RTP_AUTH: g_value_set_enum(value, s.rtp_auth); break;
    case PROP_RTCP_CIPHER: g_value_set_enum(value, s.rtcp_cipher); break;
    case PROP_RTCP_AUTH: g_value_set_enum(value, s.rtcp_auth); break;
    case PROP_RANDOM_KEY: g_value_set_boolean(value, s.random_key); break;
    case PROP_REPLAY_WINDOW_SIZE: g_value_set_uint(value, s.replay_window); break;
    case PROP_ALLOW_REPEAT_TX: g_value_set_boolean(value, s.allow_repeat); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<VelmoraSrtpEnc*>(object);
  State* s = self->state;
  if (s->key) gst_buffer_unref(s->key);
  gst_buffer_pool_set_active(s->pool, FALSE);
  gst_object_unref(s->pool);
  delete s;
  G_OBJECT_CLASS(velmora_srtp_enc_parent_class)->finalize(object);
}

}  // namespace
}  // namespace rtc::detail

static void velmora_srtp_enc_class_init(VelmoraSrtpEncClass* klass) {
  using namespace rtc::detail;
  auto* object = G_OBJECT_CLASS(klass);
  auto* element = GST_ELEMENT_CLASS(klass);
  object->set_property = set_property;
  object->get_property = get_property;
  object->finalize = finalize;
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(object, PROP_KEY,
                                  g_param_spec_boxed("key", "Key", "Master key and salt", GST_TYPE_BUFFER,
                                                     static_cast<GParamFlags>(rw | GST_PARAM_MUTABLE_PLAYING)));
  g_object_class_install_property(object, PROP_RTP_CIPHER,
                                  g_param_spec_enum("rtp-cipher", "RTP cipher", "SRTP cipher", g_cipher_type, 1, rw));
  g_object_class_install_property(object, PROP_RTP_AUTH,
                                  g_param_spec_enum("rtp-auth", "RTP auth", "SRTP authentication", g_auth_type, 2, rw));
  g_object_class_install_property(
      object, PROP_RTCP_CIPHER, g_param_spec_enum("rtcp-cipher", "RTCP cipher", "SRTCP cipher", g_cipher_type, 1, rw));
  g_object_class_install_property(
      object, PROP_RTCP_AUTH, g_param_spec_enum("rtcp-auth", "RTCP auth", "SRTCP authentication", g_auth_type, 2, rw));
  g_object_class_install_property(
      object, PROP_RANDOM_KEY,
      g_param_spec_boolean("random-key", "Random key", "Protect with a random key until one is set", FALSE, rw));
  g_object_class_install_property(
      object, PROP_REPLAY_WINDOW_SIZE,
      g_param_spec_uint("replay-window-size", "Replay window size",
                        "Kept for the bin that sets it; repeats are refused or allowed whole", 64, 0x8000, 128, rw));
  g_object_class_install_property(
      object, PROP_ALLOW_REPEAT_TX,
      g_param_spec_boolean("allow-repeat-tx", "Allow repeat", "Let a sequence number be sent again", FALSE, rw));
  gst_element_class_add_static_pad_template(element, &rtp_sink_template);
  gst_element_class_add_static_pad_template(element, &rtp_src_template);
  gst_element_class_add_static_pad_template(element, &rtcp_sink_template);
  gst_element_class_add_static_pad_template(element, &rtcp_src_template);
  element->request_new_pad = request_new_pad;
  element->release_pad = release_pad;
  gst_element_class_set_static_metadata(element, "SRTP encoder", "Filter/Network/SRTP",
                                        "Protects RTP and RTCP with SRTP", "Velmora");
}

static void velmora_srtp_enc_init(VelmoraSrtpEnc* self) {
  auto* s = new rtc::detail::State;
  s->pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(s->pool);
  gst_buffer_pool_config_set_params(config, nullptr, rtc::detail::kPooledBytes, 0, 0);
  gst_buffer_pool_set_config(s->pool, config);
  gst_buffer_pool_set_active(s->pool, TRUE);
  self->state = s;
}

namespace rtc::detail {

void register_srtp_encoder() {
  // The SRTP plugin's own registration of the name runs as the plugin loads: load it first so
  // it cannot take the name back later. Its enum types are the ones the DTLS-SRTP bin binds.
  if (GstPlugin* plugin = gst_plugin_load_by_name("srtp")) gst_object_unref(plugin);
  g_cipher_type = g_type_from_name("GstSrtpCipherType");
  g_auth_type = g_type_from_name("GstSrtpAuthType");
  if (!g_cipher_type || !g_auth_type) {
    VLOG_WARN(kLogTarget, "the SRTP plugin is missing; libsrtp's encoder is kept");
    return;
  }
  g_type_class_ref(g_cipher_type);
  g_type_class_ref(g_auth_type);
  if (!gst_element_register(nullptr, "srtpenc", GST_RANK_PRIMARY, velmora_srtp_enc_get_type())) {
    VLOG_WARN(kLogTarget, "the SRTP encoder could not be registered; libsrtp's is kept");
  }
}

}  // namespace rtc::detail
