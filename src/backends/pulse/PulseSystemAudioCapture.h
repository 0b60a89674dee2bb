// SPDX-License-Identifier: MIT
#pragma once
// System audio on the sound server: "displays" are the server's sinks (the
// default sink first), and a capture stream records the chosen sink's monitor
// at the configured rate and channel count as 32-bit float. Each chunk the
// server delivers becomes one sample buffer (non-interleaved float32, like the
// buffers a screen-capture service hands out), posted to the output's queue.
//
// Threads: getShareableContent, makeStream, startCapture and stopCapture run
// on the caller's thread and block on the server (with deadlines); their
// completions are called on that thread after every lock is released. Stream
// data arrives on the connection's loop thread and is copied and posted from
// there. A stream that dies is reported to its delegate from the service's
// own notice queue, never from the loop thread.
//
// A stream started on the default sink follows the default: when the user
// switches output (or the default sink goes away and the server picks
// another), a new record stream is made on the new default's monitor and,
// the moment it is ready, takes the old one's place, feeding the same output
// in the same format. The switch runs on the loop thread without blocking.
//
// Our own output is not taken out of the mix: a sink's monitor carries every
// stream played into it, and this program plays nothing.
#include <memory>
#include <mutex>
#include <string>

#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/ServerEventFanout.h"
#include "platform/SystemAudioCapture.h"
#include "services/runloop/AsioQueue.h"

namespace tolvex::pulse {

class PulseSystemAudioCapture final : public SystemAudioCapture {
 public:
  struct Options {
    std::string appName = "tolvex-capture";
    std::string appId = "dev.tolvex.capture";
    std::string server;  // empty: the default server
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(3);
  };

  PulseSystemAudioCapture();
  explicit PulseSystemAudioCapture(Options options);
  ~PulseSystemAudioCapture() override;
  PulseSystemAudioCapture(const PulseSystemAudioCapture&) = delete;
  PulseSystemAudioCapture& operator=(const PulseSystemAudioCapture&) = delete;

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ContentCompletion completion) override;
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override;

 private:
  // The live connection, made anew when the last one died. Throws ServiceError.
  std::shared_ptr<PulseConnection> connection();

  const Options options_;
  std::mutex mutex_;
  std::shared_ptr<PulseConnection> connection_;
  std::shared_ptr<SerialQueue> notices_;
  std::shared_ptr<ServerEventFanout> events_;
};

}  // namespace tolvex::pulse
