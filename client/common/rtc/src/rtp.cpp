#include "rtc/rtp.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace rtc::rtp {
namespace {

constexpr auto put16 = base::store_be<std::uint16_t>;
constexpr auto put32 = base::store_be<std::uint32_t>;
constexpr auto get16 = base::load_be<std::uint16_t>;
constexpr auto get32 = base::load_be<std::uint32_t>;

bool is_two_byte(std::uint16_t profile) { return (profile & 0xFFF0) == kTwoByteProfile; }

std::size_t extension_data_size(const Header& h) {
  if (!h.extension) return 0;
  std::size_t n = 0;
  if (h.extension_profile == kOneByteProfile) {
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if (is_two_byte(h.extension_profile)) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else {
    for (const auto& e : h.extensions) n += e.payload.size();
  }
  return (n + 3) / 4 * 4;
}

}  // namespace

base::Status Header::set_extension(std::uint8_t id, std::span<const std::uint8_t> value) {
  if (!extension) {
    if (value.size() <= 16) {
      extension_profile = kOneByteProfile;
    } else if (value.size() < 256) {
      extension_profile = kTwoByteProfile;
    } else {
      return base::Err("header extension value is too large");
    }
    extension = true;
    extensions.clear();
  }
  if (extension_profile == kOneByteProfile) {
    if (id < 1 || id > 14)
      return base::Err("header extension id must be between 1 and 14 for RFC 5285 one byte extensions");
    if (value.empty() || value.size() > 16)
      return base::Err("header extension payload must be 16 bytes or less for RFC 5285 one byte extensions");
  } else if (is_two_byte(extension_profile)) {
    if (id < 1) return base::Err("header extension id must be between 1 and 255 for RFC 5285 two byte extensions");
    if (value.size() > 255)
      return base::Err("header extension payload must be 255 bytes or less for RFC 5285 two byte extensions");
  } else {
    return base::Err("header extension profile is not RFC 8285");
  }
  for (auto& e : extensions) {
    if (e.id == id) {
      e.payload.assign(value.begin(), value.end());
      return base::ok();
    }
  }
  extensions.push_back(Extension{id, std::vector<std::uint8_t>(value.begin(), value.end())});
  return base::ok();
}

const Extension* Header::get_extension(std::uint8_t id) const {
  if (!extension || (extension_profile != kOneByteProfile && !is_two_byte(extension_profile))) return nullptr;
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

void Header::del_extension(std::uint8_t id) {
  extensions.erase(std::remove_if(extensions.begin(), extensions.end(), [&](const Extension& e) { return e.id == id; }),
                   extensions.end());
}

std::size_t Header::marshal_size() const {
  std::size_t n = 12 + 4 * csrc.size();
  if (extension) n += 4 + extension_data_size(*this);
  return n;
}

void Header::marshal_fixed_to(std::uint8_t* out) const {
  out[0] = static_cast<std::uint8_t>(2 << 6 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | (csrc.size() & 0x0F));
  out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  put16(out + 2, sequence_number);
  put32(out + 4, timestamp);
  put32(out + 8, ssrc);
}

void Header::assign_fixed(const Header& in) {
  padding = in.padding;
  marker = in.marker;
  payload_type = in.payload_type;
  sequence_number = in.sequence_number;
  timestamp = in.timestamp;
  ssrc = in.ssrc;
}

Extension& Header::assign_with_one_more(const Header& in) {
  assign_fixed(in);
  csrc.assign(in.csrc.begin(), in.csrc.end());
  extension = true;
  extension_profile = in.extension ? in.extension_profile : kOneByteProfile;
  const std::size_t n = in.extension ? in.extensions.size() : 0;
  // Resized, not assigned: the last element keeps its storage too.
  extensions.resize(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    extensions[i].id = in.extensions[i].id;
    extensions[i].payload.assign(in.extensions[i].payload.begin(), in.extensions[i].payload.end());
  }
  return extensions[n];
}

std::size_t Header::marshal_to(std::uint8_t* out) const {
  marshal_fixed_to(out);
  std::size_t off = 12;
  for (std::size_t i = 0; i < csrc.size() && i < 15; ++i, off += 4) put32(out + off, csrc[i]);
  if (extension) {
    std::size_t data = extension_data_size(*this);
    put16(out + off, extension_profile);
    put16(out + off + 2, static_cast<std::uint16_t>(data / 4));
    off += 4;
    std::size_t start = off;
    for (const auto& e : extensions) {
      if (extension_profile == kOneByteProfile) {
        out[off++] = static_cast<std::uint8_t>(e.id << 4 | ((e.payload.size() - 1) & 0x0F));
      } else if (is_two_byte(extension_profile)) {
        out[off++] = e.id;
        out[off++] = static_cast<std::uint8_t>(e.payload.size());
      }
      std::memcpy(out + off, e.payload.data(), e.payload.size());
      off += e.payload.size();
    }
    while (off < start + data) out[off++] = 0;
  }
  return off;
}

std::size_t Packet::marshal_size() const {
  return header.marshal_size() + payload_bytes().size() + (header.padding ? padding_size : 0);
}

std::vector<std::uint8_t> Packet::marshal() const {
  std::vector<std::uint8_t> out(marshal_size());
  std::size_t off = header.marshal_to(out.data());
  auto p = payload_bytes();
  if (!p.empty()) std::memcpy(out.data() + off, p.data(), p.size());
  if (header.padding && padding_size > 0) out.back() = static_cast<std::uint8_t>(padding_size);
  return out;
}

base::Result<Packet> Packet::parse(std::span<const std::uint8_t> d) {
  if (d.size() < 12) return base::Err("RTP header size insufficient");
  if ((d[0] >> 6) != 2) return base::Err("RTP version is not 2");
  Packet pkt;
  Header& h = pkt.header;
  h.padding = d[0] & 0x20;
  h.extension = d[0] & 0x10;
  std::size_t cc = d[0] & 0x0F;
  h.marker = d[1] & 0x80;
  h.payload_type = d[1] & 0x7F;
  h.sequence_number = get16(&d[2]);
  h.timestamp = get32(&d[4]);
  h.ssrc = get32(&d[8]);
  std::size_t off = 12;
  if (d.size() < off + 4 * cc) return base::Err("RTP header size insufficient for CSRC");
  for (std::size_t i = 0; i < cc; ++i, off += 4) h.csrc.push_back(get32(&d[off]));
  if (h.extension) {
    if (d.size() < off + 4) return base::Err("RTP header size insufficient for extension");
    h.extension_profile = get16(&d[off]);
    std::size_t len = std::size_t{get16(&d[off + 2])} * 4;
    off += 4;
    if (d.size() < off + len) return base::Err("RTP header size insufficient for extension");
    std::size_t end = off + len;
    if (h.extension_profile == kOneByteProfile) {
      std::size_t i = off;
      while (i < end) {
        if (d[i] == 0) {
          ++i;
          continue;
        }
        std::uint8_t id = d[i] >> 4;
        std::size_t n = (d[i] & 0x0F) + 1u;
        ++i;
        if (id == 15) break;
        if (i + n > end) return base::Err("RTP header extension element overruns");
        h.extensions.push_back(Extension{id, std::vector<std::uint8_t>(d.begin() + i, d.begin() + i + n)});
        i += n;
      }
    } else if (is_two_byte(h.extension_profile)) {
      std::size_t i = off;
      while (i < end) {
        if (d[i] == 0) {
          ++i;
          continue;
        }
        if (i + 2 > end) return base::Err("RTP header extension element overruns");
        std::uint8_t id = d[i];
        std::size_t n = d[i + 1];
        i += 2;
        if (i + n > end) return base::Err("RTP header extension element overruns");
        h.extensions.push_back(Extension{id, std::vector<std::uint8_t>(d.begin() + i, d.begin() + i + n)});
        i += n;
      }
    } else {
      h.extensions.push_back(Extension{0, std::vector<std::uint8_t>(d.begin() + off, d.begin() + end)});
    }
    off = end;
  }
  std::size_t end = d.size();
  if (h.padding) {
    std::size_t pad = d.back();
    if (pad == 0 || off + pad > end) return base::Err("RTP padding is invalid");
    pkt.padding_size = pad;
    end -= pad;
  }
  pkt.payload = std::make_shared<const std::vector<std::uint8_t>>(d.begin() + off, d.begin() + end);
  return pkt;
}

}  // namespace rtc::rtp
