#pragma once
// The audio object model that call watch reads: numbered audio objects (the
// system object, devices, client processes of the sound system) whose
// properties are read by address, and change listeners on those properties.
//
// Contract, for every implementation (the sound-server backend and the fakes):
// - Reads are synchronous and answer from the platform's current state; nothing
//   is promised to be cached. Every call returns a Status: 0 is success, any
//   other value a failure, after which the outputs are unspecified.
// - propertyDataSize(object, address, size): size comes back as the byte size of
//   the property's current value.
// - propertyData(object, address, size, data): size goes in as the byte size of
//   the buffer at data and comes back as the number of bytes written, never
//   more than went in. A value that grew since the size query is cut to fit.
//   List properties hold AudioObjectIDs (4 bytes each); flag properties one
//   std::uint32_t; string properties one PropertyString (see below) and need a
//   size of at least sizeof(PropertyString), or the read fails.
// - addPropertyListener(object, address, queue, listener): from then on, each
//   change of that property posts listener onto queue (never runs it inline,
//   never on the caller's thread otherwise). Listeners are never removed; the
//   model keeps queue alive for as long as it may post to it. A registration
//   that fails returns a non-zero Status and posts nothing.
// - Calls come from one thread at a time (call watch makes them all on its
//   own serial queue). A listener must not assume anything about how many
//   changes one call stands for: several changes may be reported as one.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "services/runloop/TaskQueue.h"

namespace tolvex {

using AudioObjectID = std::uint32_t;
using AudioPropertySelector = std::uint32_t;
using AudioPropertyScope = std::uint32_t;
using Status = std::int32_t;

// Four ASCII characters packed most significant first: fourCharCode("prs#") == 0x70727323.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct AudioPropertyAddress {
  AudioPropertySelector selector = 0;
  AudioPropertyScope scope = 0;
  std::uint32_t element = 0;
  friend bool operator==(const AudioPropertyAddress&, const AudioPropertyAddress&) = default;
};

// A string property's value: an owned handle to the text, null when the object
// has no such string. The reader owns what the read put there.
using PropertyString = std::unique_ptr<const std::string>;

namespace audio_status {
inline constexpr Status ok = 0;
// The object does not exist (any more).
inline constexpr Status badObject = static_cast<Status>(fourCharCode("!obj"));
// The object has no such property, or not in that scope.
inline constexpr Status unknownProperty = static_cast<Status>(fourCharCode("who?"));
// The buffer is too small for even one value.
inline constexpr Status badPropertySize = static_cast<Status>(fourCharCode("!siz"));
// The operation is not offered for this property.
inline constexpr Status illegalOperation = static_cast<Status>(fourCharCode("nope"));
// The sound system cannot be reached.
inline constexpr Status notRunning = static_cast<Status>(fourCharCode("stop"));
}  // namespace audio_status

class AudioObjectModel {
 public:
  // The platform reports which addresses changed; call watch looks at none of them.
  using PropertyListener = std::function<void(std::span<const AudioPropertyAddress> changed)>;

  virtual ~AudioObjectModel() = default;

  virtual Status propertyDataSize(AudioObjectID object, const AudioPropertyAddress& address,
                                  std::uint32_t& size) = 0;
  virtual Status propertyData(AudioObjectID object, const AudioPropertyAddress& address, std::uint32_t& size,
                              void* data) = 0;
  virtual Status addPropertyListener(AudioObjectID object, const AudioPropertyAddress& address,
                                     std::shared_ptr<TaskQueue> queue, PropertyListener listener) = 0;
};

}  // namespace tolvex
