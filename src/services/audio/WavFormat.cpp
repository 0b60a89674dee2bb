#include "services/audio/WavFormat.h"

namespace tolvex::wav {

namespace {

bool isFloat(const AudioFormat& format) {
  return format.sampleType == SampleType::Float32 || format.sampleType == SampleType::Float64;
}

class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(std::vector<std::byte>& out) : out_(out) {}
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
  patches.push_back({4, static_cast<std::uint32_t>(headerBytes - 8 + dataBytes + (dataBytes & 1))});
  if (floats) patches.push_back({46, static_cast<std::uint32_t>(frames)});
  patches.push_back({headerBytes - 4, static_cast<std::uint32_t>(dataBytes)});
  return patches;
}

}  // namespace tolvex::wav
