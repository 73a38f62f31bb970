// gpu_roundtrip_probe: checks on this machine that the runner's video path works: the Annex-B
// inspector, the presenter's CPU-fallback upload, the decoder's activation, an H.264 round trip
// through libx264, and H.264 or H.265 fixture files. One marker on stdout when the test passes,
// one line on stderr and the failed step's exit code otherwise. The decoder's backend (VAAPI, or
// the software backend with VELMORA_GS_SOFTWARE_DECODER=1) names the markers; without either,
// every test fails at the presenter (exit code 3).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gpu_video.h"

namespace {

using runner::DecodeResult;
using runner::DecodeStatus;
using runner::FramePresenter;
using runner::InspectAnnexB;

// The GPU the presenter stands on: a VAAPI display, or the software backend in its place.
bool OpenGpuDevice(std::string& error) {
  if (runner::SoftwareBackendSelected()) return true;
  setenv("LIBVA_MESSAGING_LEVEL", "0", 0);  // one line on stderr at most
  AVBufferRef* device = nullptr;
  const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
  if (rc < 0 || device == nullptr) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    error = std::string("VAAPI device creation failed: ") + text;
    return false;
  }
  av_buffer_unref(&device);
  return true;
}

bool is_surface(const DecodeResult& r) {
  return r.status == DecodeStatus::kFrame && r.frame && r.frame->shared_handle != 0 && r.frame->surface;
}

bool RunAnnexBInspectorTest(std::string& error) {
  const std::uint8_t h264[] = {0,    0,    0,    1,    0x67, 0x64, 0, 0x28, 0,    0,    1,
                               0x68, 0xEE, 0x3C, 0x80, 0,    0,    0, 1,    0x65, 0x88, 0x84};
  auto s = InspectAnnexB(h264, sizeof h264, 1);
  if (!(s.annex_b && s.leading_bytes == 0 && s.nal_units == 3 && !s.vps && s.sps && s.pps && s.idr && s.vcl)) {
    error = "H264 Annex-B inspection failed";
    return false;
  }
  const std::uint8_t h265[] = {0, 0, 1, 0x40, 1, 0x0C, 0, 0, 0, 1, 0x42, 1, 1,
                               0, 0, 1, 0x44, 1, 0xC0, 0, 0, 0, 1, 0x26, 1, 0xAF};
  s = InspectAnnexB(h265, sizeof h265, 256);
  if (!(s.annex_b && s.nal_units == 4 && s.vps && s.sps && s.pps && s.idr && s.vcl)) {
    error = "H265 Annex-B inspection failed";
    return false;
  }
  const std::uint8_t prefixed[] = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  s = InspectAnnexB(prefixed, sizeof prefixed, 1);
  if (s.annex_b || s.nal_units != 0 || s.idr) {
    error = "Length-prefixed H264 was misidentified as Annex-B";
    return false;
  }
  return true;
}

// libx264, Baseline, 64x64 at 60 fps: frames of flat luma (k + 4) * 8 until an IDR comes out.
bool EncodeTestIdr(std::vector<std::uint8_t>& out, std::string& error) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    error = "No libx264 H264 encoder is available";
    return false;
  }
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!ctx || !frame || !packet) {
    error = "libx264 H264 encoder activation failed";
    return false;
  }
  ctx->width = 64;
  ctx->height = 64;
  ctx->time_base = {1, 60};
  ctx->framerate = {60, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->bit_rate = 1'000'000;
  ctx->profile = FF_PROFILE_H264_BASELINE;
  av_opt_set(ctx->priv_data, "profile", "baseline", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
    error = "libx264 H264 encoder media type configuration failed";
    return false;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 64;
  frame->height = 64;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    error = "libx264 H264 encoder input sample setup failed";
    return false;
  }
  auto drain = [&]() -> int {
    for (;;) {
      int rc = avcodec_receive_packet(ctx.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) {
        error = "libx264 H264 encoder ProcessOutput failed";
        return -1;
      }
      out.insert(out.end(), packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
      if (InspectAnnexB(out.data(), out.size(), 1).idr) return 1;
    }
  };
  for (int k = 0; k < 12; ++k) {
    if (av_frame_make_writable(frame.get()) < 0) {
      error = "libx264 H264 encoder input sample setup failed";
      return false;
    }
    for (int y = 0; y < 64; ++y) std::memset(frame->data[0] + y * frame->linesize[0], (k + 4) * 8, 64);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < 32; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, 32);
    frame->pts = k;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) {
      error = "libx264 H264 encoder ProcessInput failed";
      return false;
    }
    int got = drain();
    if (got < 0) return false;
    if (got == 1) break;
  }
  auto s = InspectAnnexB(out.data(), out.size(), 1);
  if (!s.idr) {
    avcodec_send_frame(ctx.get(), nullptr);
    if (drain() < 0) return false;
    s = InspectAnnexB(out.data(), out.size(), 1);
  }
  if (s.annex_b && s.sps && s.pps && s.idr) return true;
  auto b = [](bool v) { return v ? "true" : "false"; };
  error = "libx264 encoder output was incomplete (bytes=" + std::to_string(out.size()) + ", annex_b=" + b(s.annex_b) +
          ", nals=" + std::to_string(s.nal_units) + ", sps=" + b(s.sps) + ", pps=" + b(s.pps) + ", idr=" + b(s.idr) +
          ")";
  return false;
}

bool RunH264RoundTrip(FramePresenter& presenter, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!EncodeTestIdr(bytes, error)) return false;
  DecodeResult r = presenter.decoder().SubmitAccessUnit(bytes.data(), bytes.size(), true);
  if (is_surface(r)) return true;
  error = !r.error.empty() ? r.error : "Complete H264 IDR produced no decoder surface";
  return false;
}

// 1 a decoded surface, 0 none, -1 an error (in `error`).
int SubmitUnit(FramePresenter& presenter, const std::uint8_t* bytes, std::size_t length, std::uint32_t codec,
               std::string& error) {
  bool key = InspectAnnexB(bytes, length, codec).idr;
  DecodeResult r = presenter.decoder().SubmitAccessUnit(bytes, length, key);
  if (is_surface(r)) return 1;
  if (r.status == DecodeStatus::kDeviceLost || r.status == DecodeStatus::kError) {
    error = r.error;
    return -1;
  }
  return 0;
}

bool DecodeFixtureFile(FramePresenter& presenter, const std::string& path, bool h265, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "Smoke fixture could not be opened";
    return false;
  }
  std::vector<std::uint8_t> data(std::istreambuf_iterator<char>(file), {});
  if (data.empty()) {
    error = "Smoke fixture was empty";
    return false;
  }
  struct Nal {
    std::size_t offset;
    int type;
  };
  std::vector<Nal> nals;
  if (data.size() > 5) {
    for (std::size_t i = 0; i + 5 < data.size();) {
      std::size_t code = 0;
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
        code = 3;
      else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
        code = 4;
      if (code == 0) {
        ++i;
        continue;
      }
      std::uint8_t b = data[i + code];
      nals.push_back({i, h265 ? (b >> 1) & 0x3F : b & 0x1F});
      i += code + 1;
    }
  }
  if (nals.size() < 3) {
    error = "Smoke fixture had no Annex-B access units";
    return false;
  }
  std::uint32_t codec = h265 ? 256 : 1;
  int delimiter = h265 ? 35 : 9;
  auto is_vcl = [&](int t) { return h265 ? t <= 31 : (t == 1 || t == 5); };
  bool has_delimiters = false;
  for (const auto& n : nals) has_delimiters = has_delimiters || n.type == delimiter;
  std::size_t start = nals.front().offset;
  bool holds_vcl = is_vcl(nals.front().type);
  for (std::size_t k = 1; k < nals.size(); ++k) {
    bool begins = has_delimiters ? nals[k].type == delimiter : (is_vcl(nals[k].type) && holds_vcl);
    if (!begins) {
      holds_vcl = holds_vcl || is_vcl(nals[k].type);
      continue;
    }
    int got = SubmitUnit(presenter, data.data() + start, nals[k].offset - start, codec, error);
    if (got != 0) return got == 1;
    start = nals[k].offset;
    holds_vcl = is_vcl(nals[k].type);
  }
  if (holds_vcl && start < data.size()) {
    int got = SubmitUnit(presenter, data.data() + start, data.size() - start, codec, error);
    if (got != 0) return got == 1;
  }
  error = "Fixture produced no decoder surface";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Test { activation, inspector, cpu_fallback, roundtrip, file };
  Test test = Test::activation;
  bool h265 = false;
  std::string path;
  if (argc == 2 && std::strcmp(argv[1], "--inspect-annex-b") == 0)
    test = Test::inspector;
  else if (argc == 2 && std::strcmp(argv[1], "--cpu-fallback") == 0)
    test = Test::cpu_fallback;
  else if (argc == 2 && std::strcmp(argv[1], "--h264-roundtrip") == 0)
    test = Test::roundtrip;
  else if (argc == 3 && (std::strcmp(argv[1], "--h264-file") == 0 || std::strcmp(argv[1], "--h265-file") == 0)) {
    test = Test::file;
    h265 = std::strcmp(argv[1], "--h265-file") == 0;
    path = argv[2];
  }
  const char* name = h265 ? "H265" : "H264";
  // One line on stderr at most: FFmpeg's own chatter stays out.
  av_log_set_level(AV_LOG_QUIET);

  std::string error;
  std::unique_ptr<FramePresenter> presenter;
  if (OpenGpuDevice(error)) presenter = FramePresenter::Create(64, 64, error, 60);
  if (!presenter) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  if (test == Test::inspector) {
    if (!RunAnnexBInspectorTest(error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 7;
    }
    std::puts("ANNEX_B_INSPECTOR_OK");
    return 0;
  }
  if (test == Test::cpu_fallback) {
    std::shared_ptr<std::uint8_t[]> bgra(new std::uint8_t[64 * 64 * 4]);
    std::memset(bgra.get(), 0x40, 64 * 64 * 4);
    DecodeResult r = presenter->UploadBgra(bgra, 64 * 64 * 4, 64, 64);
    if (!is_surface(r)) {
      std::fprintf(stderr, "Forced CPU fallback upload failed: %s\n", r.error.c_str());
      return 4;
    }
    std::puts("CPU_FALLBACK_SHARED_TEXTURE_OK");
    return 0;
  }
  if (!presenter->decoder().InitGpuDecoder(h265 ? 256 : 1, error)) {
    std::fprintf(stderr, "GPU %s decoder activation failed: %s\n", name, error.c_str());
    return 5;
  }
  // A fixed 60 frames per second, whatever the stream says.
  presenter->decoder().SetFrameRate(60);
  const std::string backend = presenter->decoder().backend();
  if (test == Test::roundtrip) {
    if (!RunH264RoundTrip(*presenter, error)) {
      std::fprintf(stderr, "GPU H264 round-trip failed: %s\n", error.c_str());
      return 8;
    }
    std::printf("GPU_H264_REAL_IDR_%s_DECODE_OK\n", backend.c_str());
    return 0;
  }
  if (test == Test::file) {
    if (!DecodeFixtureFile(*presenter, path, h265, error)) {
      std::fprintf(stderr, "GPU %s decode failed: %s\n", name, error.c_str());
      return 6;
    }
    std::printf("GPU_%s_%s_DECODE_OK\n", name, backend.c_str());
    return 0;
  }
  std::printf("GPU_H264_%s_OK\n", backend.c_str());
  return 0;
}
