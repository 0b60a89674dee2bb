// SPDX-License-Identifier: MIT
#include "services/audio/CafFormat.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "services/ServiceError.h"

namespace tolvex::caf {

namespace {

// Builds and reads the CAF layout of channel files. makeHeader reserves 'free' slots ahead of the
// data chunk; peakChunk and timingChunk produce records of the same size as those slots, and
// dataSizeField the final size for the data chunk. parse walks the chunks up to the data chunk and
// returns where the samples lie, with the peaks and timing if their records pass the checks.
// Header fields are big-endian while the samples written are little-endian. The writing and
// reading halves share sizes and offsets, so they must change together.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr std::uint32_t kCaff = fourCC("caff");
constexpr std::uint32_t kDesc = fourCC("desc");
constexpr std::uint32_t kData = fourCC("data");
constexpr std::uint32_t kFree = fourCC("free");
constexpr std::uint32_t kUuid = fourCC("uuid");
// Names our peak record among 'uuid' chunks. CAF's own 'peak' chunk is not
// used: other writers fill it by rules of their own (libsndfile records 0.5
// for an infinite sample), and the merge must get exactly what a scan gives.
constexpr std::uint8_t kPeakRecordId[16] = {0x20, 0xba, 0x94, 0x69, 0x2e, 0x26, 0x41, 0x20,
                                            0xaa, 0xc0, 0x68, 0x2c, 0xc0, 0xc7, 0x72, 0x97};
// Names our timing record among 'uuid' chunks.
constexpr std::uint8_t kTimingRecordId[16] = {0x7c, 0x41, 0x0e, 0xd3, 0x5b, 0x92, 0x4f, 0x6a,
                                              0x9d, 0x18, 0xc2, 0x3e, 0x60, 0xf5, 0xa7, 0x0b};
constexpr std::uint32_t kTimingVersion = 1;
// Has to equal what timingChunk writes after the chunk header: 16 bytes of id, 4 of version, three
// 8-byte figures and a 4-byte checksum, 48 in all.
constexpr std::int64_t kTimingBodyBytes = kTimingChunkBytes - 12;
// A measured rate further than this from the file's own is no clock we
// record from: the record is damaged.
constexpr double kMaxRateDeviation = 0.01;
constexpr std::uint32_t kLpcm = fourCC("lpcm");
constexpr std::uint32_t kFlagFloat = 1;
constexpr std::uint32_t kFlagLittleEndian = 2;
constexpr std::uint32_t kFlagNonInterleaved = 32;
// A 4-byte type followed by an 8-byte size that does not count these 12 bytes.
constexpr std::int64_t kChunkHeaderBytes = 12;
// An 8-byte rate and six 4-byte fields.
constexpr std::int64_t kDescBytes = 32;

// Appends fields to the caller's vector, most significant byte first whatever the host's order. It
// keeps a reference, so the vector must outlive it.
class BigEndianWriter {
 public:
  explicit BigEndianWriter(std::vector<std::byte>& out) : out_(out) {}
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }

 private:
  void put(std::uint64_t v, int bytes) {
    // For example, 0x1234 in two bytes is pushed as 0x12, then 0x34.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
  }
  std::vector<std::byte>& out_;
};

// The inverse of BigEndianWriter::put. The caller must have checked that the bytes are there, and
// may ask for at most 8, since earlier ones would be shifted out.
std::uint64_t readBigEndian(const std::byte* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint64_t>(p[i]);
  return v;
}

// FNV-1a: enough to tell a record written whole from a torn or foreign one.
std::uint32_t checksum(const std::byte* p, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  // The product wraps modulo 2^32, which is part of the hash.
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<std::uint32_t>(p[i])) * 16777619u;
  return hash;
}

// Makes a chunk or format code fit for an error text: bytes outside printable ASCII become '?', so
// a damaged file cannot put control characters in the message.
std::string fourCCText(std::uint32_t code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xff);
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text + "'";
}

[[noreturn]] void reject(const PosixFile& file, const std::string& reason) {
  throw ServiceError(file.describeFailure(reason));
}

// Needs all 32 bytes at d. The result is marked interleaved because the other layout is refused;
// the byte order has no place in AudioFormat, so parse picks it up from the flags itself.
AudioFormat parseDesc(const PosixFile& file, const std::byte* d) {
  const double rate = std::bit_cast<double>(readBigEndian(d, 8));
  const auto formatId = static_cast<std::uint32_t>(readBigEndian(d + 8, 4));
  const auto flags = static_cast<std::uint32_t>(readBigEndian(d + 12, 4));
  const auto bytesPerPacket = static_cast<std::uint32_t>(readBigEndian(d + 16, 4));
  const auto framesPerPacket = static_cast<std::uint32_t>(readBigEndian(d + 20, 4));
  const auto channels = static_cast<std::uint32_t>(readBigEndian(d + 24, 4));
  const auto bits = static_cast<std::uint32_t>(readBigEndian(d + 28, 4));

  if (formatId != kLpcm) reject(file, "unsupported format " + fourCCText(formatId) + " (only linear PCM is read)");
  // The isfinite test is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(rate) || rate < kMinSampleRate || rate > kMaxSampleRate) {
    char text[64];
    std::snprintf(text, sizeof text, "unsupported format: sample rate %g", rate);
    reject(file, text);
  }
  // Bounded before bytesPerFrame multiplies by it and before parse sizes the peak record from it.
  if (channels == 0 || channels > kMaxChannels)
    reject(file, "unsupported format: " + std::to_string(channels) + " channels");
  if (framesPerPacket != 1)
    reject(file, "unsupported format: " + std::to_string(framesPerPacket) + " frames per packet");
  if (flags & kFlagNonInterleaved) reject(file, "unsupported format: non-interleaved samples");
  const bool isFloat = (flags & kFlagFloat) != 0;
  SampleType type{};
  if (isFloat && bits == 32) {
    type = SampleType::Float32;
  } else if (isFloat && bits == 64) {
    type = SampleType::Float64;
  } else if (!isFloat && bits == 16) {
    type = SampleType::Int16;
  } else if (!isFloat && bits == 24) {
    type = SampleType::Int24;
  } else if (!isFloat && bits == 32) {
    type = SampleType::Int32;
  } else {
    reject(file,
           "unsupported format: " + std::to_string(bits) + "-bit " + (isFloat ? "float" : "integer") + " samples");
  }
  AudioFormat format{rate, channels, type, true};
  // Refuses padded samples: 24-bit stereo must state 2 × 3 = 6 bytes, so a file that stores each
  // sample in four bytes, and states 8, is rejected.
  if (bytesPerPacket != format.bytesPerFrame())
    reject(file, "unsupported format: " + std::to_string(bytesPerPacket) + " bytes per frame for " +
                     std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
  return format;
}

// The peak record's body: our id, an edit count, then a value and a frame
// per channel.
std::int64_t peakBodyBytes(std::uint32_t channels) { return 16 + 4 + 12 * static_cast<std::int64_t>(channels); }

}  // namespace

// Fills the peak slot exactly when there is one entry per stored channel, in channel order. For
// stereo the body is 16 + 4 + 2 × 12 = 44 bytes and the chunk 56; another count would not fit the
// slot.
std::vector<std::byte> peakChunk(const std::vector<ChannelPeak>& peaks) {
  std::vector<std::byte> chunk;
  BigEndianWriter out(chunk);
  out.u32(kUuid);
  out.u64(static_cast<std::uint64_t>(peakBodyBytes(static_cast<std::uint32_t>(peaks.size()))));
  for (const std::uint8_t byte : kPeakRecordId) chunk.push_back(static_cast<std::byte>(byte));
  out.u32(0);  // edit count: the data chunk's
  for (const ChannelPeak& peak : peaks) {
    out.f32(peak.value);
    out.u64(static_cast<std::uint64_t>(peak.frame));
  }
  return chunk;
}

// Both slots stand before the data chunk because parse stops there and would not see records after
// it. For stereo with a peak slot, the file header and desc chunk take 8 + 44 bytes, so the peak
// slot starts at byte 52 and the timing slot at 108.
std::vector<std::byte> makeHeader(const AudioFormat& stored, bool peakSlot) {
  std::vector<std::byte> header;
  BigEndianWriter out(header);
  out.u32(kCaff);
  out.u16(1);  // version
  out.u16(0);  // flags
  out.u32(kDesc);
  out.u64(kDescBytes);
  out.f64(stored.sampleRate);
  out.u32(kLpcm);
  const bool isFloat = stored.sampleType == SampleType::Float32 || stored.sampleType == SampleType::Float64;
  out.u32((isFloat ? kFlagFloat : 0) | kFlagLittleEndian);
  out.u32(stored.bytesPerFrame());
  out.u32(1);  // frames per packet
  out.u32(stored.channels);
  out.u32(stored.bytesPerSample() * 8);
  // Until a record replaces it, the slot is a 'free' chunk that parse steps over, so an unfilled
  // slot reads as no record.
  if (peakSlot) {
    out.u32(kFree);
    out.u64(static_cast<std::uint64_t>(peakBodyBytes(stored.channels)));
    header.resize(header.size() + static_cast<std::size_t>(peakBodyBytes(stored.channels)));
  }
  out.u32(kFree);  // the timing slot
  out.u64(static_cast<std::uint64_t>(kTimingBodyBytes));
  header.resize(header.size() + static_cast<std::size_t>(kTimingBodyBytes));
  out.u32(kData);
  // All ones reads back as -1, which parse takes as "up to the end of the file", so the samples
  // can be found even if the size is never filled in.
  out.u64(static_cast<std::uint64_t>(-1));  // size unknown until closed
  out.u32(0);                               // edit count
  return header;
}

std::vector<std::byte> timingChunk(const ChannelTiming& timing) {
  std::vector<std::byte> chunk;
  BigEndianWriter out(chunk);
  out.u32(kUuid);
  out.u64(static_cast<std::uint64_t>(kTimingBodyBytes));
  for (const std::uint8_t byte : kTimingRecordId) chunk.push_back(static_cast<std::byte>(byte));
  out.u32(kTimingVersion);
  out.u64(static_cast<std::uint64_t>(timing.startNs));
  out.f64(timing.measuredRate);
  out.u64(static_cast<std::uint64_t>(timing.measuredOverNs));
  // Covers the 44 body bytes appended so far, not the chunk header, because timingFrom is handed
  // the body alone.
  out.u32(checksum(chunk.data() + kChunkHeaderBytes, chunk.size() - kChunkHeaderBytes));
  return chunk;
}

// The bytes that replace the unknown size in the header. For 1000 data bytes the size is 1004,
// stored as six zero bytes, then 0x03 and 0xec.
std::array<std::byte, 8> dataSizeField(std::int64_t dataBytes) {
  // The chunk size counts the edit count too.
  const auto size = static_cast<std::uint64_t>(dataBytes + 4);
  std::array<std::byte, 8> field{};
  for (int i = 0; i < 8; ++i)
    field[static_cast<std::size_t>(i)] = static_cast<std::byte>((size >> (8 * (7 - i))) & 0xff);
  return field;
}

namespace {

// The values of a peak chunk's body, when they describe frames frames of the
// edit dataEdit: finite or infinite, never negative or NaN, each at a frame
// that exists. Nothing otherwise.
std::vector<float> peaksFrom(const std::vector<std::byte>& body, std::uint64_t dataEdit, std::int64_t frames) {
  constexpr std::size_t kFirst = sizeof kPeakRecordId + 4;
  // A differing edit count means the record describes another state of the data.
  if (readBigEndian(body.data() + sizeof kPeakRecordId, 4) != dataEdit) return {};
  std::vector<float> peaks;
  // A stereo body of 44 bytes is read at 20 and 32, then the loop ends.
  for (std::size_t at = kFirst; at + 12 <= body.size(); at += 12) {
    const auto value = std::bit_cast<float>(static_cast<std::uint32_t>(readBigEndian(body.data() + at, 4)));
    const auto frame = readBigEndian(body.data() + at + 4, 8);
    // An empty file has no frame to point at, so only a peak of 0 at frame 0 fits. The comparison
    // is unsigned, so a frame stored as a negative number is out of range as well.
    const bool placed = frames == 0 ? value == 0.0f && frame == 0 : frame < static_cast<std::uint64_t>(frames);
    // The negation catches NaN. One bad channel discards the whole record, so peaks are never
    // returned for only some channels.
    if (!(value >= 0.0f) || !placed) return {};
    peaks.push_back(value);
  }
  return peaks;
}

// The figures of a timing record's body, when it is one of ours, whole, and
// describes a clock that a file of nominalRate could have been recorded from.
std::optional<ChannelTiming> timingFrom(const std::byte* body, double nominalRate) {
  // The length the checksum covers, and also the checksum's own offset.
  constexpr std::size_t kSigned = static_cast<std::size_t>(kTimingBodyBytes) - 4;
  if (std::memcmp(body, kTimingRecordId, sizeof kTimingRecordId) != 0) return std::nullopt;
  // Checked before any figure is decoded, so a half-written record yields nothing.
  if (readBigEndian(body + kSigned, 4) != checksum(body, kSigned)) return std::nullopt;
  const std::byte* p = body + sizeof kTimingRecordId;
  if (readBigEndian(p, 4) != kTimingVersion) return std::nullopt;
  ChannelTiming timing;
  timing.startNs = static_cast<std::int64_t>(readBigEndian(p + 4, 8));
  timing.measuredRate = std::bit_cast<double>(readBigEndian(p + 12, 8));
  timing.measuredOverNs = static_cast<std::int64_t>(readBigEndian(p + 20, 8));
  // Zero is accepted as a rate in its own right. Otherwise a 48000 Hz file takes about 47520 to
  // 48480; NaN fails the comparison and is refused.
  const bool rateUsable =
      timing.measuredRate == 0.0 || std::fabs(timing.measuredRate / nominalRate - 1.0) <= kMaxRateDeviation;
  if (timing.startNs <= 0 || timing.measuredOverNs < 0 || !rateUsable) return std::nullopt;
  return timing;
}

}  // namespace

// Depends on chunk order: desc must come before the data chunk, and before the peak and timing
// records, whose checks need the format. Unusable records are dropped quietly, while an unusable
// format or a missing data chunk throws.
PcmRegion parse(PosixFile& file) {
  const std::int64_t fileSize = file.size();
  std::byte head[8];
  // The length test comes first so that head is not examined unless it was filled.
  if (file.readAt(0, head, sizeof head) < sizeof head || readBigEndian(head, 4) != kCaff)
    reject(file, "not a CAF file");
  const auto version = static_cast<std::uint16_t>(readBigEndian(head + 4, 2));
  if (version != 1) reject(file, "unsupported CAF version " + std::to_string(version));

  std::optional<AudioFormat> format;
  bool bigEndian = false;
  std::vector<std::byte> peakBody;
  std::optional<ChannelTiming> timing;
  std::int64_t offset = 8;
  // Leftover bytes too few for a chunk header end the walk.
  while (offset <= fileSize - kChunkHeaderBytes) {
    std::byte chunk[kChunkHeaderBytes];
    if (file.readAt(offset, chunk, sizeof chunk) < sizeof chunk) break;
    const auto type = static_cast<std::uint32_t>(readBigEndian(chunk, 4));
    // Signed, so that the unknown size shows as -1 and absurdly large sizes turn negative.
    const auto size = static_cast<std::int64_t>(readBigEndian(chunk + 4, 8));
    const std::int64_t body = offset + kChunkHeaderBytes;
    const std::int64_t available = fileSize - body;

    if (type == kDesc) {
      // A longer desc chunk is accepted: its first 32 bytes are read and the rest is skipped.
      if (size < kDescBytes || available < kDescBytes) reject(file, "corrupt desc chunk");
      std::byte desc[kDescBytes];
      if (file.readAt(body, desc, sizeof desc) < sizeof desc) reject(file, "corrupt desc chunk");
      format = parseDesc(file, desc);
      const auto flags = static_cast<std::uint32_t>(readBigEndian(desc + 12, 4));
      bigEndian = (flags & kFlagLittleEndian) == 0;
    } else if (type == kUuid && format && size == kTimingBodyBytes && available >= size) {
      std::byte record[kTimingBodyBytes];
      // A later chunk of this size replaces the earlier result, even with nothing.
      if (file.readAt(body, record, sizeof record) == sizeof record) timing = timingFrom(record, format->sampleRate);
    } else if (type == kUuid && format && size == peakBodyBytes(format->channels) && available >= size) {
      // Kept raw for now: the edit count and frame count it is checked against are known only at
      // the data chunk.
      peakBody.resize(static_cast<std::size_t>(size));
      if (file.readAt(body, peakBody.data(), peakBody.size()) < peakBody.size() ||
          std::memcmp(peakBody.data(), kPeakRecordId, sizeof kPeakRecordId) != 0)
        peakBody.clear();
    } else if (type == kData) {
      if (!format) reject(file, "missing desc chunk");
      if (size != -1 && size < 4) reject(file, "corrupt data chunk size " + std::to_string(size));
      // Past the edit count. -1 and sizes beyond the file's end both mean
      // "whatever the file holds": a writer that died left them behind.
      std::int64_t dataBytes = available - 4;
      // With a stated size of 1004 and at least that much in the file, 1000 bytes are samples.
      if (size != -1 && size - 4 < dataBytes) dataBytes = size - 4;
      // The file may end inside the edit count.
      if (dataBytes < 0) dataBytes = 0;
      // The division drops a partly written last frame: 1003 bytes of 4-byte frames give 250.
      PcmRegion region{*format, bigEndian, body + 4, dataBytes / format->bytesPerFrame(), {}, timing};
      // The data chunk's edit count, which a peak record must share.
      std::byte edit[4] = {};
      // Peaks count only for a closed file of whole frames, since a cut or still open one may hold
      // other samples than the record describes. The read comes last, so edit is filled whenever
      // this is true.
      const bool finished = size != -1 && size <= available && dataBytes % format->bytesPerFrame() == 0 &&
                            file.readAt(body, edit, sizeof edit) == sizeof edit;
      if (finished && !peakBody.empty()) region.peaks = peaksFrom(peakBody, readBigEndian(edit, 4), region.frames);
      return region;
    }
    if (size < 0 || size > available) break;  // an unknown size anywhere but the data chunk
    // The size is not negative here, so each round moves at least 12 bytes on and the walk must
    // end.
    offset = body + size;
  }
  if (!format) reject(file, "missing desc chunk");
  reject(file, "missing data chunk");
}

}  // namespace tolvex::caf
