#include "messages/signaling.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"
#include "messages/log_form.h"
#include "signaling_records.h"
#include "messages/variant.h"

namespace signaling {
using namespace msg;
}

namespace signaling {

using messages::Decoded;
using messages::DecodeError;
using messages::MapState;
using messages::Reader;
using messages::SeqState;
using messages::Value;

namespace {

constexpr std::string_view kEnvelope = "adjacently tagged enum SignalingMessage";

using Variants = messages::VariantCodec<SignalingMessage, kVariantNames>;

std::string unit_expecting(size_t idx) { return "unit variant SignalingMessage::" + std::string(kVariantNames[idx]); }

// The payload of variant idx from the token stream. A unit variant takes only null; anything
// else fails naming it.
bool read_payload(Reader& r, size_t idx, SignalingMessage& out) {
  return Variants::emplace(
      idx, out, [&](auto& v) { return messages::read_record(r, v); },
      [&] {
        int c = r.skip_ws();
        if (c < 0) return r.fail_peek(messages::err::kEofValue);
        if (c == 'n') {
          r.eat();
          return r.parse_ident("ull");
        }
        if (c == '{' || c == '[') {
          if (!r.enter()) return false;
          r.eat();
          r.fail_data(messages::invalid_type_text(c == '{' ? "map" : "sequence", unit_expecting(idx)));
          r.leave();
          r.finish_container(false, c == '[');
          return r.fix_position();
        }
        return r.invalid_type(unit_expecting(idx));
      });
}

// The same from a payload already parsed.
bool read_payload(const Value& payload, size_t idx, SignalingMessage& out, DecodeError& e) {
  return Variants::emplace(
      idx, out, [&](auto& v) { return messages::read_record(payload, v, e); },
      [&] { return messages::buffered::read_unit(payload, e, unit_expecting(idx)); });
}

bool read_variant_name(Reader& r, size_t& idx) { return Variants::read_name(r, idx); }

enum class EnvelopeKey { Tag, Content, End };

// The next "type" or "payload" key, or the end; other keys are passed over with their values.
bool match_tag_or_content_key(Reader& r, MapState& s, EnvelopeKey& k) {
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.map_next_key(s, has, key)) return false;
    if (!has) {
      k = EnvelopeKey::End;
      return true;
    }
    if (key == "type") {
      k = EnvelopeKey::Tag;
      return true;
    }
    if (key == "payload") {
      k = EnvelopeKey::Content;
      return true;
    }
    if (!r.map_colon() || !r.ignore_value()) return false;
  }
}

// The value of "type": a name as a string, or {"Name":null}.
bool read_variant_tag(Reader& r, size_t& idx) {
  if (!r.map_colon()) return false;
  int c = r.skip_ws();
  if (c == '"') return read_variant_name(r, idx);
  if (c < 0) return r.fail_peek(messages::err::kEofValue);
  if (c != '{') return r.fail_peek(messages::err::kExpectedValue);
  return Variants::read_name_map(r, idx, [&] { return r.read_unit("unit"); });
}

// After the payload: only other keys may follow.
bool check_rest(Reader& r, MapState& s) {
  EnvelopeKey k;
  if (!match_tag_or_content_key(r, s, k)) return false;
  if (k == EnvelopeKey::Tag) return r.fail_data(messages::duplicate_field_text("type"));
  if (k == EnvelopeKey::Content) return r.fail_data(messages::duplicate_field_text("payload"));
  return true;
}

bool read_envelope_map(Reader& r, MapState& s, SignalingMessage& out) {
  EnvelopeKey k;
  if (!match_tag_or_content_key(r, s, k)) return false;
  if (k == EnvelopeKey::End) return r.fail_data(messages::missing_field_text("type"));
  if (k == EnvelopeKey::Tag) {
    size_t idx = 0;
    if (!read_variant_tag(r, idx)) return false;
    if (!match_tag_or_content_key(r, s, k)) return false;
    if (k == EnvelopeKey::End) {
      if (Variants::has_fields(idx)) return r.fail_data(messages::missing_field_text("payload"));
      DecodeError unused;
      return read_payload(Value(), idx, out, unused);
    }
    if (k == EnvelopeKey::Tag) return r.fail_data(messages::duplicate_field_text("type"));
    if (!r.map_colon() || !read_payload(r, idx, out)) return false;
    return check_rest(r, s);
  }
  // The payload before its type: kept as a parsed value until the variant is known.
  if (!r.map_colon()) return false;
  Value payload;
  if (!r.read_value(payload, false)) return false;
  if (!match_tag_or_content_key(r, s, k)) return false;
  if (k == EnvelopeKey::End) return r.fail_data(messages::missing_field_text("type"));
  if (k == EnvelopeKey::Content) return r.fail_data(messages::duplicate_field_text("payload"));
  size_t idx = 0;
  if (!read_variant_tag(r, idx)) return false;
  DecodeError e;
  if (!read_payload(payload, idx, out, e)) return r.fail_data(std::move(e.text));
  return check_rest(r, s);
}

bool read_envelope_seq(Reader& r, SeqState& s, SignalingMessage& out) {
  bool has = false;
  if (!r.seq_next(s, has)) return false;
  if (!has) return r.fail_data(messages::invalid_length_text(0, kEnvelope));
  size_t idx = 0;
  if (!read_variant_name(r, idx)) return false;
  if (!r.seq_next(s, has)) return false;
  if (!has) return r.fail_data(messages::invalid_length_text(1, kEnvelope));
  return read_payload(r, idx, out);
}

}  // namespace

std::string_view variant_name(const SignalingMessage& m) { return Variants::name(m); }

base::Result<size_t> match_variant(std::string_view name) { return Variants::match(name); }

std::string encode_message(const SignalingMessage& m) {
  std::string out;
  out.reserve(128);
  messages::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string(Variants::name(m));
  Variants::visit(
      m,
      [&](std::string_view, const auto& v) {
        w.key("payload");
        messages::write_record(w, v);
      },
      [](std::string_view) {});
  w.end_object();
  return out;
}

Decoded<SignalingMessage> decode_message(std::string_view text) {
  Reader r(text);
  SignalingMessage out;
  bool ok = r.read_struct(
      kEnvelope, true, [&](Reader& rr, MapState& s) { return read_envelope_map(rr, s, out); },
      [&](Reader& rr, SeqState& s) { return read_envelope_seq(rr, s, out); });
  if (!ok || !r.end()) return r.take_error();
  return out;
}

Decoded<SignalingMessage> decode_payload(size_t variant, const Value& payload) {
  if (variant >= kVariantCount) return DecodeError{"unknown variant", 0, 0};
  SignalingMessage out;
  DecodeError e;
  if (!read_payload(payload, variant, out, e)) return e;
  return out;
}

Decoded<msg::Registered> read_registered(const Value* payload, RegisteredRules rules) {
  msg::Registered out;
  if (rules == RegisteredRules::HostService) {
    DecodeError e;
    if (!payload) return DecodeError{messages::missing_field_text("payload"), 0, 0};
    if (!messages::read_record(*payload, out, e)) return e;
    return out;
  }
  if (payload) (void)messages::read_record_leniently(*payload, out, messages::OnMistyped::Skip);
  const auto blank = [](std::string_view id) { return base::trim_unicode_space(id).empty(); };
  if (blank(out.client_id)) out.client_id.clear();
  if (out.device_id && blank(*out.device_id)) out.device_id.reset();
  return out;
}

// ---- log form

namespace {

constexpr std::string_view kIcePwd = "a=ice-pwd:";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// Where an ICE password's attribute starts in text, whatever its case; npos when none.
size_t find_ice_pwd(std::string_view text, size_t from) {
  for (size_t at = text.find_first_of("aA", from); at != std::string_view::npos;
       at = text.find_first_of("aA", at + 1)) {
    if (starts_with_nocase(text.substr(at), kIcePwd)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string mask_sdp_secrets(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t eol = sdp.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = sdp.size();
    std::string_view line = sdp.substr(pos, eol - pos);
    size_t blanks = std::min(line.find_first_not_of(" \t"), line.size());
    if (starts_with_nocase(line.substr(blanks), kIcePwd)) {
      out.append(line.substr(0, blanks + kIcePwd.size())).append(messages::kLogMask);
    } else {
      out.append(line);
    }
    size_t next = sdp.find_first_not_of("\r\n", eol);
    if (next == std::string_view::npos) next = sdp.size();
    out.append(sdp.substr(eol, next - eol));
    pos = next;
  }
  return out;
}

bool is_secret_query_key(std::string_view key) {
  // Launch tokens, the stream's session key and the pairing handshake's secrets.
  static constexpr std::string_view kKeys[] = {
      "launch_token",       "rikey", "rikeyid", "salt", "pin", "clientchallenge", "serverchallengeresp",
      "clientpairingsecret"};
  std::string lower = base::ascii_lower(key);
  for (std::string_view k : kKeys)
    if (lower == k) return true;
  return false;
}

namespace {

// The end of the JSON string token that starts at text[start] (a quote): one past its closing
// quote, or the end of the text.
size_t string_token_end(std::string_view text, size_t start) {
  size_t i = start + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == '"') return i + 1;
    ++i;
  }
  return text.size();
}

bool is_secret_key(std::string_view key) {
  return key == "upload_token" || key == "gamestream_launch_token" || key == "connection_code" ||
         key == "access_token" || key == "refresh_token" || key == "body" || is_secret_query_key(key);
}

// The raw content of a string token with every ICE password replaced; the escaped line breaks
// of an SDP text end the value.
std::string mask_ice_pwd_raw(std::string_view raw) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = find_ice_pwd(raw, pos);
    if (at == std::string_view::npos) break;
    out.append(raw.substr(pos, at + kIcePwd.size() - pos)).append(messages::kLogMask);
    size_t end = raw.find_first_of("\\\"\r\n", at + kIcePwd.size());
    pos = end == std::string_view::npos ? raw.size() : end;
  }
  out.append(raw.substr(pos));
  return out;
}

}  // namespace

std::string mask_raw_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  bool mask_next_string = false;
  while (i < text.size()) {
    char c = text[i];
    if (c != '"') {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ':') mask_next_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    size_t end = string_token_end(text, i);
    std::string_view token = text.substr(i, end - i);
    if (mask_next_string) {
      out.append("\"").append(messages::kLogMask).append(end > i + 1 && text[end - 1] == '"' ? "\"" : "");
      mask_next_string = false;
    } else {
      // A key that names a credential masks the string after its colon. Keys are compared
      // after their escapes are resolved, as the reader compares them.
      std::string_view decoded;
      Reader r(token);
      r.eat();
      size_t after = end;
      while (after < text.size() &&
             (text[after] == ' ' || text[after] == '\t' || text[after] == '\r' || text[after] == '\n'))
        ++after;
      if (after < text.size() && text[after] == ':' && r.parse_str(decoded) && is_secret_key(decoded)) {
        mask_next_string = true;
      }
      out.append(mask_ice_pwd_raw(token));
    }
    i = end;
  }
  return out;
}

namespace {

// Credentials and secrets never reach the log: tokens, connection codes, ICE passwords inside SDP,
// and the bodies of relayed GameStream replies (which can carry pairing material).
bool mask_field(std::string& out, std::string_view variant, std::string_view key, const auto& value) {
  using V = std::decay_t<decltype(value)>;
  if constexpr (std::is_same_v<V, std::string>) {
    if ((variant == "RequestLogs" && key == "upload_token")) {
      out += messages::kLogMask;
      return true;
    }
    if (key == "sdp") {
      messages::log_text(out, mask_sdp_secrets(value));
      return true;
    }
    if (variant == "GameStreamControlResponse" && key == "body") {
      out += "<masked, " + std::to_string(value.size()) + " bytes>";
      return true;
    }
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    if ((variant == "ConnectionResponse" && key == "gamestream_launch_token") ||
        (variant == "Registered" && key == "connection_code")) {
      if (value)
        out += "Some(" + std::string(messages::kLogMask) + ")";
      else
        out += "None";
      return true;
    }
  } else if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
    if (variant == "GameStreamControlRequest" && key == "query") {
      out += "{";
      bool first = true;
      for (const auto& [k, v] : value) {
        if (!first) out += ", ";
        first = false;
        messages::log_text(out, k);
        out += ": ";
        if (is_secret_query_key(k))
          out += messages::kLogMask;
        else
          messages::log_text(out, v);
      }
      out += "}";
      return true;
    }
  }
  return false;
}

}  // namespace

std::string log_form(const SignalingMessage& m) {
  std::string out;
  Variants::visit(
      m,
      [&](std::string_view name, const auto& v) {
        messages::log_record(out, name, v, [&](std::string& o, std::string_view key, const auto& value) {
          return mask_field(o, name, key, value);
        });
      },
      [&](std::string_view name) { out += name; });
  return out;
}

}  // namespace signaling
