// SPDX-License-Identifier: MIT
#include "services/audio/WavFormat.h"

#include <cstring>

#include "services/audio/CafFormat.h"

namespace tolvex::wav {

namespace {

// Writes the headers of new RIFF/WAVE files and finds the samples in existing ones. On the writing
// side, makeHeader lays out the bytes with zero sizes and sizePatches later gives the offsets and
// final values of those fields, so the two must agree on the layout. On the reading side, parse
// walks the chunks, lets parseFmt turn the fmt chunk into an AudioFormat, and gives nullopt for a
// format it does not accept. The float test here decides which of the two header layouts is used.
bool isFloat(const AudioFormat& format) {
  return format.sampleType == SampleType::Float32 || format.sampleType == SampleType::Float64;
}

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(std::vector<std::byte>& out) : out_(out) {}
  // The parameter type takes a four-letter literal with its closing null; the null is not written.
  void tag(const char (&code)[5]) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::byte>(code[i]));
  }
  void u16(std::uint32_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }

 private:
  void put(std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xff));
  }
  std::vector<std::byte>& out_;
};

}  // namespace

// Integer headers take 12 + 24 + 8 = 44 bytes, float headers 12 + 26 + 12 + 8 = 58. A field added
// or resized here moves the offsets that sizePatches hard-codes.
std::vector<std::byte> makeHeader(const AudioFormat& stored) {
  std::vector<std::byte> header;
  LittleEndianWriter out(header);
  const bool floats = isFloat(stored);
  out.tag("RIFF");
  out.u32(0);  // patched
  out.tag("WAVE");
  out.tag("fmt ");
  out.u32(floats ? 18 : 16);
  out.u16(floats ? 3 : 1);
  out.u16(stored.channels);
  out.u32(static_cast<std::uint32_t>(stored.sampleRate));
  out.u32(static_cast<std::uint32_t>(stored.sampleRate) * stored.bytesPerFrame());
  out.u16(stored.bytesPerFrame());
  out.u16(stored.bytesPerSample() * 8);
  if (floats) {
    out.u16(0);  // no extension
    out.tag("fact");
    out.u32(4);
    out.u32(0);  // frames, patched
  }
  out.tag("data");
  out.u32(0);  // patched
  return header;
}

std::vector<Patch> sizePatches(const AudioFormat& stored, std::int64_t dataBytes, std::int64_t frames) {
  const bool floats = isFloat(stored);
  const std::int64_t headerBytes = floats ? 58 : 44;
  std::vector<Patch> patches;
  // The RIFF size leaves out its own 8-byte prefix but counts the pad byte after odd data: 9 bytes
  // of samples behind an integer header give 44 - 8 + 9 + 1 = 46, while the data size stays 9.
  patches.push_back({4, static_cast<std::uint32_t>(headerBytes - 8 + dataBytes + (dataBytes & 1))});
  if (floats) patches.push_back({46, static_cast<std::uint32_t>(frames)});
  patches.push_back({headerBytes - 4, static_cast<std::uint32_t>(dataBytes)});
  return patches;
}

namespace {

std::uint32_t le(const std::byte* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return value;
}

bool isTag(const std::byte* p, const char (&code)[5]) { return std::memcmp(p, code, 4) == 0; }

constexpr std::uint32_t kPcm = 1;
constexpr std::uint32_t kFloat = 3;
constexpr std::uint32_t kExtensible = 0xFFFE;

std::optional<AudioFormat> parseFmt(const std::byte* f, std::uint32_t size) {
  if (size < 16) return std::nullopt;
  std::uint32_t tag = le(f, 2);
  const std::uint32_t channels = le(f + 2, 2);
  const std::uint32_t rate = le(f + 4, 4);
  const std::uint32_t blockAlign = le(f + 12, 2);
  const std::uint32_t bits = le(f + 14, 2);
  if (tag == kExtensible) {
    if (size < 40 || le(f + 18, 2) != bits) return std::nullopt;  // padded samples: libsndfile's business
    // The sub-format field begins with an ordinary format tag, so the checks below serve both
    // kinds of header.
    tag = le(f + 24, 2);
  }
  SampleType type{};
  if (tag == kPcm && bits == 16) {
    type = SampleType::Int16;
  } else if (tag == kPcm && bits == 24) {
    type = SampleType::Int24;
  } else if (tag == kPcm && bits == 32) {
    type = SampleType::Int32;
  } else if (tag == kFloat && bits == 32) {
    type = SampleType::Float32;
  } else if (tag == kFloat && bits == 64) {
    type = SampleType::Float64;
  } else {
    return std::nullopt;
  }
  if (channels == 0 || channels > caf::kMaxChannels || rate < caf::kMinSampleRate || rate > caf::kMaxSampleRate)
    return std::nullopt;
  const AudioFormat format{static_cast<double>(rate), channels, type, true};
  // parse divides by bytesPerFrame to count frames, so a file with any other frame stride would be
  // misread.
  if (blockAlign != format.bytesPerFrame()) return std::nullopt;
  return format;
}

}  // namespace

std::optional<PcmRegion> parse(PosixFile& file) {
  const std::int64_t fileSize = file.size();
  std::byte head[12];
  if (file.readAt(0, head, sizeof head) < sizeof head || !isTag(head, "RIFF") || !isTag(head + 8, "WAVE"))
    return std::nullopt;
  std::optional<AudioFormat> format;
  std::int64_t offset = 12;
  while (offset + 8 <= fileSize) {
    std::byte chunk[8];
    if (file.readAt(offset, chunk, sizeof chunk) < sizeof chunk) return std::nullopt;
    // Held in 64 bits so that adding a chunk size near 4 GiB to the offset cannot wrap.
    const std::int64_t size = le(chunk + 4, 4);
    const std::int64_t body = offset + 8;
    if (isTag(chunk, "fmt ")) {
      std::byte fmt[40] = {};
      const auto want = static_cast<std::size_t>(size < 40 ? size : 40);
      if (file.readAt(body, fmt, want) < want) return std::nullopt;
      format = parseFmt(fmt, static_cast<std::uint32_t>(size));
      if (!format) return std::nullopt;
    } else if (isTag(chunk, "data")) {
      // A size of 0 may be a writer that never finished: leave it to libsndfile.
      if (!format || size == 0) return std::nullopt;
      const std::int64_t available = fileSize - body;
      const std::int64_t dataBytes = size < available ? size : available;
      // The division drops a trailing partial frame: 1005 available bytes at 4 bytes a frame give
      // 251 frames.
      return PcmRegion{*format, false, body, dataBytes / format->bytesPerFrame(), {}, std::nullopt};
    }
    // An odd chunk is followed by a pad byte its size does not count: a 5-byte body at 20 puts the
    // next chunk at 26.
    offset = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace tolvex::wav
