#include "test_support/media.h"

#include <opus/opus.h>

#include <cmath>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace test_support {

std::vector<EncodedFrame> encode_video(const std::string& name, int width, int height, int count, int gop,
                                       const std::string& x264_params) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (!codec) throw std::runtime_error("no encoder " + name);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = width;
  c->height = height;
  c->time_base = {1, 30};
  c->framerate = {30, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = gop;
  c->max_b_frames = 0;
  c->bit_rate = 500000;
  AVDictionary* opts = nullptr;
  if (name == "libx264") {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "baseline", 0);
    av_dict_set(&opts, "x264-params", x264_params.c_str(), 0);
  } else if (name == "libx265") {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "x265-params", "repeat-headers=1:log-level=error", 0);
  } else if (name == "libsvtav1") {
    av_dict_set(&opts, "preset", "12", 0);
  }
  if (avcodec_open2(c, codec, &opts) < 0) throw std::runtime_error("cannot open " + name);
  av_dict_free(&opts);
  AVFrame* f = av_frame_alloc();
  f->format = c->pix_fmt;
  f->width = width;
  f->height = height;
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  std::vector<EncodedFrame> out;
  auto drain = [&] {
    while (avcodec_receive_packet(c, pkt) == 0) {
      EncodedFrame e;
      e.data.assign(pkt->data, pkt->data + pkt->size);
      e.keyframe = pkt->flags & AV_PKT_FLAG_KEY;
      out.push_back(std::move(e));
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < count; ++i) {
    av_frame_make_writable(f);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = pattern_y(x, y, i);
    for (int y = 0; y < height / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        f->data[1][y * f->linesize[1] + x] = pattern_u(x, y, i);
        f->data[2][y * f->linesize[2] + x] = pattern_v(x, y, i);
      }
    f->pts = i;
    if (i % gop == 0)
      f->pict_type = AV_PICTURE_TYPE_I;
    else
      f->pict_type = AV_PICTURE_TYPE_NONE;
    avcodec_send_frame(c, f);
    drain();
  }
  avcodec_send_frame(c, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&c);
  return out;
}

double pattern_distance(const std::uint8_t* y, int stride, int width, int height, int i) {
  double total = 0;
  int blocks = 0;
  for (int by = 0; by + 16 <= height; by += 16)
    for (int bx = 0; bx + 16 <= width; bx += 16) {
      double got = 0, want = 0;
      for (int r = by; r < by + 16; ++r)
        for (int c = bx; c < bx + 16; ++c) {
          got += y[r * stride + c];
          want += pattern_y(c, r, i);
        }
      total += std::abs(got - want) / 256.0;
      ++blocks;
    }
  return blocks ? total / blocks : 1e9;
}

std::vector<std::vector<std::uint8_t>> encode_opus(int count) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (!enc) throw std::runtime_error("opus encoder");
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<opus_int16> pcm(960 * 2);
  for (int i = 0; i < count; ++i) {
    for (int s = 0; s < 960; ++s) {
      auto v = static_cast<opus_int16>(8000 * std::sin(2 * M_PI * 440 * (i * 960 + s) / 48000.0));
      pcm[2 * s] = pcm[2 * s + 1] = v;
    }
    std::vector<std::uint8_t> buf(1500);
    int n = opus_encode(enc, pcm.data(), 960, buf.data(), static_cast<opus_int32>(buf.size()));
    buf.resize(n > 0 ? n : 0);
    out.push_back(std::move(buf));
  }
  opus_encoder_destroy(enc);
  return out;
}

Decoder::Decoder(const std::string& name) {
  const AVCodec* codec = avcodec_find_decoder_by_name(name.c_str());
  if (!codec) throw std::runtime_error("no decoder " + name);
  auto* c = avcodec_alloc_context3(codec);
  if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open decoder " + name);
  ctx_ = c;
  frame_ = av_frame_alloc();
  pkt_ = av_packet_alloc();
}

Decoder::~Decoder() {
  auto* c = static_cast<AVCodecContext*>(ctx_);
  auto* f = static_cast<AVFrame*>(frame_);
  auto* p = static_cast<AVPacket*>(pkt_);
  av_frame_free(&f);
  av_packet_free(&p);
  avcodec_free_context(&c);
}

int Decoder::decode(const std::vector<std::uint8_t>& data) {
  auto* c = static_cast<AVCodecContext*>(ctx_);
  auto* f = static_cast<AVFrame*>(frame_);
  auto* p = static_cast<AVPacket*>(pkt_);
  if (av_new_packet(p, static_cast<int>(data.size())) < 0) return -1;
  std::copy(data.begin(), data.end(), p->data);
  int r = avcodec_send_packet(c, p);
  av_packet_unref(p);
  if (r < 0) return -1;
  int n = 0;
  while (avcodec_receive_frame(c, f) == 0) {
    width_ = f->width;
    height_ = f->height;
    ++n;
    av_frame_unref(f);
  }
  return n;
}

}  // namespace test_support
