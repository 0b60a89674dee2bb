#include "backends/pulse/PulseSystemAudioCapture.h"

#include "backends/pulse/PulseCaptureStream.h"
#include "backends/pulse/PulseQueries.h"
#include "services/ServiceError.h"

namespace tolvex::pulse {

PulseSystemAudioCapture::PulseSystemAudioCapture() : PulseSystemAudioCapture(Options{}) {}

PulseSystemAudioCapture::PulseSystemAudioCapture(Options options)
    : options_(std::move(options)), notices_(std::make_shared<SerialQueue>("dev.tolvex.pulse-system-audio")) {}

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
                                              std::move(delegate), notices_);
}

}  // namespace tolvex::pulse
