#include "video_codec/video_codec.h"

namespace gpu_pipeline {

std::string_view display_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H.264";
    case VideoCodec::H265: return "H.265/HEVC";
    case VideoCodec::AV1: return "AV1";
  }
  return "H.264";
}

std::string_view short_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::H265: return "H265";
    case VideoCodec::AV1: return "AV1";
  }
  return "H264";
}

std::string_view codec_word(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::H265: return "h265";
    case VideoCodec::AV1: return "av1";
  }
  return "h264";
}

VideoSubtype video_subtype(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return kSubtypeH264;
    case VideoCodec::H265: return kSubtypeHevc;
    case VideoCodec::AV1: return kSubtypeAv1;
  }
  return kSubtypeH264;
}

}  // namespace gpu_pipeline
