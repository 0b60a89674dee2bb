// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseSystemAudioCapture.h"

#include "backends/pulse/PulseCaptureStream.h"
#include "backends/pulse/PulseQueries.h"
#include "services/ServiceError.h"
#include "services/events/Output.h"

namespace tolvex::pulse {

PulseSystemAudioCapture::PulseSystemAudioCapture() : PulseSystemAudioCapture(Options{}) {}

PulseSystemAudioCapture::PulseSystemAudioCapture(Options options)
    : options_(std::move(options)),
      notices_(std::make_shared<SerialQueue>("dev.tolvex.pulse-system-audio")),
      events_(std::make_shared<ServerEventFanout>()) {}

PulseSystemAudioCapture::~PulseSystemAudioCapture() = default;

std::shared_ptr<PulseConnection> PulseSystemAudioCapture::connection() {
  std::lock_guard guard(mutex_);
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    if (connection_->isReady()) return connection_;
  }
  // Streams still on a dead connection keep it alive until they are gone.
  connection_ = std::make_shared<PulseConnection>(options_.appName, options_.appId, options_.connectTimeout,
                                                  options_.server);
  // Streams on the default output follow it when it changes: they hear of
  // changes to the defaults and to the sinks through here.
  PulseConnection::Lock lock(*connection_);
  try {
    connection_->subscribe(
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
        [events = events_, context = connection_->context()](pa_subscription_event_type_t type, std::uint32_t index) {
          events->dispatch(context, type, index);
        });
  } catch (const ServiceError& e) {
    // Capture still works, it only stays on the device it started on.
    log(std::string("WARN ") + e.what());
  }
  return connection_;
}

void PulseSystemAudioCapture::getShareableContent(bool /*excludingDesktopWindows*/, bool /*onScreenWindowsOnly*/,
                                                  ContentCompletion completion) {
  std::optional<ShareableContent> content;
  std::optional<ServiceError> error;
  try {
    auto live = connection();
    PulseConnection::Lock lock(*live);
    ShareableContent found;
    for (const auto& sink : sinksDefaultFirst(*live)) found.displays.push_back(Display{sink.name, sink.description});
    content = std::move(found);
  } catch (const ServiceError& e) {
    error = e;
  }
  completion(content, error);  // every lock released
}

std::unique_ptr<CaptureStream> PulseSystemAudioCapture::makeStream(const ContentFilter& filter,
                                                                   const StreamConfiguration& configuration,
                                                                   std::weak_ptr<StreamDelegate> delegate) {
  return std::make_unique<PulseCaptureStream>([this] { return connection(); }, filter.display.id, configuration,
                                              std::move(delegate), notices_, events_);
}

}  // namespace tolvex::pulse
