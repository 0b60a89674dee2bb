// SPDX-License-Identifier: MIT
#pragma once
// The system-audio capture service: the mix of every application's output but
// our own, captured by a stream attached to a "display" (on the sound server,
// an output device). Shaped like a screen-capture service whose video side we
// reduce to nothing, so the logic reads the same on any platform.
//
// Contract, for every implementation (the sound-server backend and the fakes):
// - Every completion is called exactly once, on a thread of the service's
//   choosing (possibly before the call that took it returns). Completions and
//   delegate calls must not be made while the service holds a lock that the
//   caller might need to make another call into the service.
// - A stream holds its output and its delegate weakly: once they are gone,
//   calls for them are dropped.
// - Sample buffers are handed to the output one at a time, in capture order,
//   by posting them to the queue given with addStreamOutput. Once the
//   completion of stopCapture has been called, nothing more is posted (buffers
//   posted before may still be waiting on that queue).
// - stream-stopped-with-error may be reported at any time while the stream is
//   capturing, on a thread of the service's choosing, never on the output queue
//   in the middle of a buffer.
// - Destroying a stream stops its capture (if running) without a completion.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/StreamDescription.h"
#include "services/ServiceError.h"
#include "services/audio/AudioBuffer.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

struct Display {
  std::string id;    // what the service needs to find it again (a device name)
  std::string name;  // for people
};

// What may be captured right now. The first display is the default one.
struct ShareableContent {
  std::vector<Display> displays;
};

struct ContentFilter {
  Display display;
  std::vector<std::string> excludedWindows;
};

// A media time: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

// Stream settings. Defaults are the service's own; the system-audio tap sets
// every field it relies on.
struct StreamConfiguration {
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  std::uint32_t width = 0;   // picture size in pixels; 0 = the display's own
  std::uint32_t height = 0;
  MediaTime minimumFrameInterval{};  // 0/0 = as fast as the display refreshes
};

enum class SampleBufferType : int { Screen = 0, Audio = 1 };

// One buffer of captured samples, valid only during the output call.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  virtual bool isValid() const = 0;
  // The stream description of the buffer's format, or nothing when the buffer
  // has no (audio) format description.
  virtual std::optional<StreamDescription> streamDescription() const = 0;
  // Frames in the buffer; may be 0 or, from a broken source, out of range.
  virtual std::int64_t numSamples() const = 0;
  // Copies frames [frameOffset, frameOffset + frames) into the start of
  // buffer, whose format must be the one formatFrom(streamDescription()) gives
  // and whose frame length must already be at least frames. Returns 0 on
  // success, another status otherwise (and then the contents are unspecified).
  virtual int copyPCMDataInto(std::int64_t frameOffset, std::int64_t frames, AudioBuffer& buffer) const = 0;
};

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  // On the queue given with addStreamOutput.
  virtual void didOutputSampleBuffer(const SampleBuffer& buffer, SampleBufferType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped by itself; error carries the service's text.
  virtual void didStopWithError(const ServiceError& error) = 0;
};

// Called with nothing on success, or the service's error.
using CaptureCompletion = std::function<void(const std::optional<ServiceError>& error)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Adds output for samples of type, delivered on queue (which must outlive the
  // stream). Throws ServiceError.
  virtual void addStreamOutput(std::weak_ptr<StreamOutput> output, SampleBufferType type, TaskQueue& queue) = 0;
  virtual void startCapture(CaptureCompletion completion) = 0;
  // Also completes (possibly with an error) for a stream that died or never
  // started.
  virtual void stopCapture(CaptureCompletion completion) = 0;
};

class SystemAudioCapture {
 public:
  using ContentCompletion =
      std::function<void(const std::optional<ShareableContent>& content, const std::optional<ServiceError>& error)>;

  virtual ~SystemAudioCapture() = default;

  // Lists what may be captured: exactly one of content and error is set.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ContentCompletion completion) = 0;

  // A new stream, not yet capturing. delegate is held weakly.
  virtual std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace tolvex
