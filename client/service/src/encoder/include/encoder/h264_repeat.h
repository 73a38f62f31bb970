#pragma once
// Pictures that repeat the one before without running the encoder. A still screen still gets a
// picture every tick; coding it through libx264 costs as much as a changed one (the encoder
// copies, downscales and filters the whole picture whatever its blocks say), so a picture that
// equals the last one is written here instead: one P slice whose macroblocks are all skipped,
// with deblocking off, which a decoder turns into an exact copy of its reference. It is a
// reference picture of its own, so the encoder's later slices are renumbered to follow it.
//
// Works on Annex B H.264 with the parameters a low-latency libx264 stream has: CAVLC, frame
// numbers as picture order (no B-pictures), one reference frame, progressive frames, one slice
// group. Any other stream is left alone and `ready` stays false.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/default_init.h"

namespace encoder {

namespace h264_detail {
struct Nal {
  std::size_t begin;  // the NAL header byte
  std::size_t end;    // the next start code, or the end of the unit
};
// A slice header's escaped bytes in the unit, and their rewritten form in a buffer.
struct HeaderEdit {
  std::size_t at, used, from, size;
};
}  // namespace h264_detail

class H264Repeats {
 public:
  // Follows one access unit the encoder produced, in stream order: learns the parameters from
  // its SPS and PPS, renumbers its slices after repeats, notes the last reference's number.
  void follow(base::ByteBuffer& unit);
  // A repeat can be written: the stream is one this knows how to extend and has a reference.
  bool ready() const { return usable_ && have_reference_; }
  // The access unit of a picture that repeats the last one exactly. Only when ready().
  base::ByteBuffer repeat();
  // Takes the last repeat back out of the stream, as if it had never been written: true when the
  // last unit was a repeat not yet taken back.
  bool withdraw();

 private:
  void renumber(base::ByteBuffer& unit);

  bool usable_ = false;
  bool have_reference_ = false;
  std::uint32_t sps_id_ = 0;
  std::uint32_t pps_id_ = 0;
  std::uint32_t log2_max_frame_num_ = 4;
  std::uint32_t mbs_ = 0;  // macroblocks in a picture
  bool redundant_pic_cnt_ = false;
  bool deblocking_control_ = false;
  std::uint32_t last_ref_frame_num_ = 0;  // as the stream carries it
  std::uint32_t shift_ = 0;               // added to the encoder's frame numbers since its last IDR
  bool withdrawable_ = false;             // the last unit written was a repeat, not taken back
  // Kept from unit to unit, so following one allocates nothing once they have grown.
  std::vector<h264_detail::Nal> nals_;
  std::vector<std::uint8_t> rbsp_;  // a parameter set's or slice header's payload bytes
  std::vector<h264_detail::HeaderEdit> edits_;
  base::ByteBuffer headers_;  // the rewritten slice headers, escaped, back to back
  base::ByteBuffer scratch_;  // a unit built anew when a header changed its escaped length
};

}  // namespace encoder
