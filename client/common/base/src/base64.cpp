#include "base/base64.h"

namespace base {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Appends the bytes of `digits` (symbols only, no padding) to `out`; false when a symbol is
// foreign (its offset in `bad`) or the leftover bits are not zero.
template <class Out>
bool decode_symbols(std::string_view digits, bool url, Out& out, std::size_t& bad) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int d = digit(digits[i], url);
    if (d < 0) {
      bad = i;
      return false;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xff));
    }
  }
  bad = digits.size();
  return bits == 0 || (acc & ((1u << bits) - 1)) == 0;
}

template <class Out>
Result<Out> decode_standard(std::string_view in) {
  // A foreign symbol anywhere is named first, then the length, then the padding's place.
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i] != '=' && digit(in[i], false) < 0) return Err("invalid base64 symbol at offset " + std::to_string(i));
  if (in.size() % 4 != 0) return Err("invalid base64 length " + std::to_string(in.size()));
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = in.size() >= 2 && in[in.size() - 2] == '=' ? 2 : 1;
  Out out;
  out.reserve(in.size() / 4 * 3);
  std::size_t bad = 0;
  if (!decode_symbols(in.substr(0, in.size() - pad), false, out, bad)) {
    if (bad < in.size() - pad) return Err("invalid base64 symbol at offset " + std::to_string(bad));
    return Err("invalid base64 padding");
  }
  return out;
}

template <class Out>
Result<Out> decode_url(std::string_view in) {
  if (in.size() % 4 == 1) return Err("invalid base64url length " + std::to_string(in.size()));
  Out out;
  out.reserve(in.size() * 3 / 4);
  std::size_t bad = 0;
  if (!decode_symbols(in, true, out, bad)) {
    if (bad < in.size()) return Err("invalid base64url symbol at offset " + std::to_string(bad));
    return Err("invalid base64url padding");
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kStandard[(v >> s) & 63];
  }
  if (const std::size_t left = in.size() - i; left > 0) {
    const std::uint32_t v = (in[i] << 16) | (left == 2 ? in[i + 1] << 8 : 0);
    out += kStandard[(v >> 18) & 63];
    out += kStandard[(v >> 12) & 63];
    out += left == 2 ? kStandard[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode_standard<std::vector<std::uint8_t>>(text);
}
Result<std::string> base64_decode_text(std::string_view text) { return decode_standard<std::string>(text); }
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_url<std::vector<std::uint8_t>>(text);
}
Result<std::string> base64url_decode_text(std::string_view text) { return decode_url<std::string>(text); }

}  // namespace base
