// SPDX-License-Identifier: MIT
#include "backends/pulse/PulseSystemAudio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/PulseQueries.h"
#include "backends/pulse/RecordStream.h"
#include "services/ServiceError.h"
#include "services/events/Output.h"

namespace tolvex::pulse {

namespace {

const std::string kWhat = "Couldn't start system-audio capture";

// How long one chunk is: short enough for live levels, long enough to keep
// the per-chunk work small.
constexpr std::chrono::milliseconds kChunk{20};
// The server hands monitor data over in pieces of a few ms whatever the chunk
// asked for; they are gathered into blocks of this length before one hand-over
// and one file write each. Short enough for two blocks per level tick and for
// a crash to lose little.
constexpr double kGatherSeconds = 0.04;

// How long the server may take to name a new default output after the one we
// recorded went away. PipeWire's session manager chooses it a moment after the
// removal, and until then the server still names the removed one.
constexpr std::chrono::milliseconds kSuccessorWait{3000};

// While an output is sought (after a loss, or for a successor), how soon to
// look again when a look found none: a server that has just started may name
// no default yet, or one it cannot open yet, and sends no event when that
// settles.
constexpr std::chrono::milliseconds kLookAgain{250};

}  // namespace

// One capture. Shared, so the grace timer can hold it weakly.
class PulseSystemAudio::Capture final : public SoundServer::Client, public std::enable_shared_from_this<Capture> {
 public:
  Capture(std::shared_ptr<SoundServer> server, std::optional<std::string> outputId, const AudioFormat& format,
          TaskQueue& queue, BlockHandler onBlock, DeathHandler onDeath)
      : server_(std::move(server)),
        outputId_(std::move(outputId)),
        format_(format),
        queue_(queue),
        onBlock_(std::move(onBlock)),
        onDeath_(std::move(onDeath)) {}

  // Caller's thread: opens the first stream, then listens to the server.
  void start() {
    const auto asked = std::chrono::steady_clock::now();  // CLOCK_MONOTONIC
    const auto link = server_->connection();
    {
      PulseConnection::Lock lock(*link);
      const auto defaults = link->serverDefaults();
      const std::string sink = outputId_ ? *outputId_ : defaults.sinkName;
      captureTimes_ = captureTimesWanted(defaults.pipeWire);
      const auto facts = sinkByName(*link, sink);
      if (!facts || facts->monitorSourceName.empty()) {
        throw ServiceError(kWhat + ": " + pa_strerror(PA_ERR_NOENTITY) + " (output device " + sink + ")");
      }
      // Opened without mutex_: the wait lets the loop run, and its callbacks take it.
      auto first = settings(facts->monitorSourceName, sink);
      first.notBeforeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(asked.time_since_epoch()).count();
      auto stream = RecordStream::open(*link, first, handlers());
      std::lock_guard guard(mutex_);
      stream_ = std::move(stream);
      link_ = link;
      sinkNow_ = sink;
      live_ = true;
    }
    server_->addClient(this);
  }

  // Caller's thread. Nothing is posted once this returns.
  void stop() {
    server_->removeClient(this);  // no server callback from here on
    std::shared_ptr<PulseConnection> link;
    {
      std::lock_guard guard(mutex_);
      link = link_;
    }
    if (!link) return;
    PulseConnection::Lock lock(*link);
    std::lock_guard guard(mutex_);
    stopped_ = true;
    live_ = false;
    awaitingLink_ = false;
    cancelQueries();
    pending_.reset();
    if (stream_) stream_->handOverGathered();  // the last frames captured belong in the file
    stream_.reset();                           // from here on no block is posted
    link_.reset();                             // never the last owner here: the local above still holds it
  }

  std::string recordingSourceName() {
    std::shared_ptr<PulseConnection> link;
    {
      std::lock_guard guard(mutex_);
      link = link_;
    }
    if (!link) return {};
    PulseConnection::Lock lock(*link);
    std::lock_guard guard(mutex_);
    return stream_ && live_ ? stream_->sourceName() : std::string();
  }

 private:
  RecordStream::Settings settings(const std::string& monitor, const std::string& sink) const {
    RecordStream::Settings s;
    s.source = monitor;
    s.monitorOf = sink;
    s.name = "System audio";
    s.rate = format_.sampleRate;
    s.channels = format_.channels;
    s.fragment = kChunk;
    s.gatherFrames = static_cast<std::uint32_t>(std::max(256.0, format_.sampleRate * kGatherSeconds));
    s.dontMove = true;
    s.captureTimes = captureTimes_;
    s.what = kWhat;
    return s;
  }

  RecordStream::Handlers handlers() {
    RecordStream::Handlers h;
    h.onBlock = [this](std::unique_ptr<AudioBuffer>& block, std::optional<std::int64_t> time, std::int64_t missing,
                       bool clockStep) {
      std::shared_ptr<const AudioBuffer> taken = std::move(block);
      StreamBreak broken = std::exchange(breakBefore_, StreamBreak::None);
      if (broken == StreamBreak::None && clockStep) broken = StreamBreak::ClockStep;
      queue_.post([onBlock = onBlock_, taken, time, missing, broken] {
        onBlock(CapturedBlock{*taken, time, missing, broken});
      });
    };
    h.onEnded = [this](const std::string& reason) { streamEnded(reason); };
    return h;
  }

  // --- loop thread (lock held) -------------------------------------------

  void serverEvent(PulseConnection& link, std::uint32_t facility, std::uint32_t type, std::uint32_t) override {
    std::lock_guard guard(mutex_);
    if (outputId_ || stopped_ || link_.get() != &link) return;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
        (facility == PA_SUBSCRIPTION_EVENT_SINK && type != PA_SUBSCRIPTION_EVENT_CHANGE)) {
      checkDefaultSink();
    }
  }

  void streamEnded(const std::string& reason) {
    std::lock_guard guard(mutex_);
    // Its frames go out before any death notice, which comes after every block.
    if (stream_) stream_->handOverGathered();
    if (!live_ || stopped_) return;
    if (!link_->isReady()) return;  // the link's own loss has rules of its own
    live_ = false;
    const std::string text = "The sound server ended the system-audio stream: " + reason;
    if (outputId_) return reportDeath(text);
    // The default output removed: the server has picked another by now; if
    // there is one, carry on there. The death stands only when there is none.
    deathText_ = text;
    checkDefaultSink();
  }

  void lost(PulseConnection& link) override {
    std::lock_guard guard(mutex_);
    if (stopped_ || link_.get() != &link) return;
    const bool wasLive = live_ || deathText_.has_value() || pending_ != nullptr;
    cancelQueries();
    pending_.reset();
    if (stream_) stream_->handOverGathered();
    stream_.reset();
    live_ = false;
    const std::string text = "The sound server ended the system-audio stream: " + link.lastErrorText();
    if (!wasLive && !awaitingLink_) return;
    if (outputId_) return reportDeath(text);
    // Wait for the server to come back; give up after the grace period.
    deathText_ = text;
    if (awaitingLink_) return;
    awaitingLink_ = true;
    const auto loss = ++losses_;
    server_->postAfter(server_->options().gracePeriod, [weak = weak_from_this(), loss] {
      if (const auto self = weak.lock()) self->graceOver(loss);
    });
  }

  // Maintenance thread, the new link's lock held.
  void back(const std::shared_ptr<PulseConnection>& link) override {
    std::lock_guard guard(mutex_);
    if (stopped_ || !awaitingLink_) return;
    link_ = link;  // the old link stays owned by the server until now: not released on its loop thread
    sinkNow_.clear();
    checkDefaultSink();
  }

  // Maintenance thread.
  void graceOver(std::uint64_t loss) {
    std::lock_guard guard(mutex_);
    if (stopped_ || !awaitingLink_ || loss != losses_) return;
    awaitingLink_ = false;
    if (deathText_) reportDeath(*deathText_);
  }

  void reportDeath(std::string text) {  // a copy: it may come from deathText_
    deathText_.reset();
    if (dead_) return;
    dead_ = true;
    queue_.post([onDeath = onDeath_, text = std::move(text)] { onDeath(text); });
  }

  void cancelQueries() {
    for (auto* op : {&serverQuery_, &sinkQuery_}) {
      if (!*op) continue;
      pa_operation_cancel(*op);
      pa_operation_unref(*op);
      *op = nullptr;
    }
  }

  void checkDefaultSink() {
    if (!live_ && !deathText_ && !awaitingLink_) return;
    if (serverQuery_) {
      pa_operation_cancel(serverQuery_);
      pa_operation_unref(serverQuery_);
    }
    auto onInfo = [](pa_context*, const pa_server_info* info, void* self) {
      auto* capture = static_cast<Capture*>(self);
      std::lock_guard guard(capture->mutex_);
      pa_operation_unref(capture->serverQuery_);
      capture->serverQuery_ = nullptr;
      capture->onDefaultSink(defaultDeviceName(info ? info->default_sink_name : nullptr));
    };
    serverQuery_ = pa_context_get_server_info(link_->context(), onInfo, this);
    if (!serverQuery_) onDefaultSink("");  // the link is going: nothing to follow
  }

  void onDefaultSink(const std::string& name) {
    if (awaitingLink_) {
      // Back after a loss: any default output will do, the same one too. None
      // yet: the next sink or server event looks again, or a look soon.
      if (name.empty()) return lookAgainSoon();
    } else if (deathText_ && !name.empty()) {
      // Our output ended: even one of the same name must be opened afresh.
    } else if (name.empty() || name == sinkNow_) {
      // Back where we are (or nowhere to go): a switch under way is moot.
      pending_.reset();
      pendingSink_.clear();
      if (deathText_) awaitSuccessor();
      return;
    }
    if (pending_ && name == pendingSink_) return;  // already on the way there
    if (sinkQuery_) {
      pa_operation_cancel(sinkQuery_);
      pa_operation_unref(sinkQuery_);
    }
    auto onInfo = [](pa_context*, const pa_sink_info* info, int eol, void* self) {
      auto* capture = static_cast<Capture*>(self);
      std::lock_guard guard(capture->mutex_);
      if (eol == 0 && info) return capture->onNextSink(info);
      pa_operation_unref(capture->sinkQuery_);
      capture->sinkQuery_ = nullptr;
      if (eol < 0) capture->onNextSink(nullptr);  // gone again already
    };
    sinkQuery_ = pa_context_get_sink_info_by_name(link_->context(), name.c_str(), onInfo, this);
    if (!sinkQuery_) onNextSink(nullptr);
  }

  void onNextSink(const pa_sink_info* info) {
    pending_.reset();
    pendingSink_.clear();
    if (info && info->name && info->monitor_source_name) {
      RecordStream::Handlers h;
      h.onReady = [this] {
        std::lock_guard guard(mutex_);
        switchToPending();
      };
      h.onEnded = [this](const std::string&) {
        std::lock_guard guard(mutex_);
        pending_.reset();  // RecordStream allows it: nothing touches it after the handler
        pendingSink_.clear();
        keepSeeking();
      };
      pending_ = RecordStream::begin(*link_, settings(info->monitor_source_name, info->name), std::move(h));
      if (pending_) {
        pendingSink_ = info->name;
        pendingDescription_ = info->description ? info->description : info->name;
        return;  // onReady takes it from here
      }
    }
    keepSeeking();
  }

  // The output sought was not found or did not open: after a loss, look
  // again soon; after our output ended, wait for a successor.
  void keepSeeking() {
    if (awaitingLink_) return lookAgainSoon();
    if (deathText_) awaitSuccessor();
  }

  // Sought output not found or not opened: look again in a moment, as long
  // as one is still sought (the grace period or the successor wait ends that).
  void lookAgainSoon() {
    if (lookScheduled_) return;
    lookScheduled_ = true;
    server_->postAfter(kLookAgain, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->lookAgain();
    });
  }

  // Maintenance thread.
  void lookAgain() {
    std::shared_ptr<PulseConnection> link;
    {
      std::lock_guard guard(mutex_);
      lookScheduled_ = false;
      link = link_;
    }
    if (!link) return;
    PulseConnection::Lock lock(*link);
    std::lock_guard guard(mutex_);
    const bool seeking = awaitingLink_ || (deathText_ && successorAwaited_);
    if (stopped_ || !seeking || pending_ || link_ != link || !link->isReady()) return;
    checkDefaultSink();
  }

  // Our output ended and no other is there yet: the next sink or server event
  // looks again, or a look soon, and the death stands if none has come when
  // the wait is over.
  void awaitSuccessor() {
    if (!successorAwaited_) {
      successorAwaited_ = true;
      const auto wait = ++successorWaits_;
      server_->postAfter(kSuccessorWait, [weak = weak_from_this(), wait] {
        if (const auto self = weak.lock()) self->successorWaitOver(wait);
      });
    }
    lookAgainSoon();
  }

  // Maintenance thread.
  void successorWaitOver(std::uint64_t wait) {
    std::lock_guard guard(mutex_);
    if (wait != successorWaits_ || !successorAwaited_) return;
    successorAwaited_ = false;
    if (stopped_ || awaitingLink_ || pending_ || !deathText_) return;
    reportDeath(*deathText_);
  }

  void switchToPending() {
    // Both streams are handled on this thread: the old one delivers nothing
    // from here on, the new one nothing before, so no audio is doubled.
    if (!pending_) return;
    if (stream_) stream_->handOverGathered();  // what the old output played goes first
    stream_ = std::move(pending_);
    stream_->setHandlers(handlers());
    sinkNow_ = pendingSink_;
    pendingSink_.clear();
    live_ = true;
    deathText_.reset();
    successorAwaited_ = false;
    const bool resumed = awaitingLink_;
    awaitingLink_ = false;
    // The new stream's first block comes after a gap the timeline measures.
    breakBefore_ = resumed ? StreamBreak::ServerRestart : StreamBreak::OutputSwitch;
    const std::string line =
        (resumed ? "System audio resumed on " : "System audio follows the output to ") + pendingDescription_;
    pendingDescription_.clear();
    queue_.post([line] { log(line); });
  }

  const std::shared_ptr<SoundServer> server_;
  const std::optional<std::string> outputId_;  // empty: follows the default output
  const AudioFormat format_;
  TaskQueue& queue_;
  const BlockHandler onBlock_;
  const DeathHandler onDeath_;
  CaptureTimes captureTimes_ = CaptureTimes::ServerTiming;  // set by start(), before any stream

  // Recursive: a stream's callbacks may run inside our own calls into libpulse.
  std::recursive_mutex mutex_;
  std::shared_ptr<PulseConnection> link_;
  std::unique_ptr<RecordStream> stream_;
  std::string sinkNow_;  // the sink stream_ records
  bool live_ = false;    // stream_ records and was not ended by us
  bool stopped_ = false;
  bool dead_ = false;                     // the death was reported
  std::optional<std::string> deathText_;  // stream_ is gone; set while a successor is sought
  bool awaitingLink_ = false;             // the link was lost; waiting for it to come back
  std::uint64_t losses_ = 0;
  bool successorAwaited_ = false;  // a successor wait is running
  std::uint64_t successorWaits_ = 0;
  bool lookScheduled_ = false;             // a lookAgain() is on its way
  std::unique_ptr<RecordStream> pending_;  // the next sink's stream, until ready
  std::string pendingSink_;
  std::string pendingDescription_;
  StreamBreak breakBefore_ = StreamBreak::None;  // loop thread: for the next block handed over
  pa_operation* serverQuery_ = nullptr;
  pa_operation* sinkQuery_ = nullptr;
};

class PulseSystemAudio::Handle final : public SystemAudioCapture {
 public:
  explicit Handle(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
  ~Handle() override { capture_->stop(); }
  void stop() override { capture_->stop(); }
  Capture& capture() { return *capture_; }

 private:
  std::shared_ptr<Capture> capture_;
};

PulseSystemAudio::PulseSystemAudio(std::shared_ptr<SoundServer> server) : server_(std::move(server)) {}

std::vector<AudioOutput> PulseSystemAudio::outputs() {
  const auto link = server_->connection();
  PulseConnection::Lock lock(*link);
  std::vector<AudioOutput> found;
  for (const auto& sink : sinksDefaultFirst(*link)) found.push_back(AudioOutput{sink.name, sink.description});
  return found;
}

std::unique_ptr<SystemAudioCapture> PulseSystemAudio::start(const std::optional<std::string>& outputId,
                                                            const AudioFormat& format, TaskQueue& queue,
                                                            BlockHandler onBlock, DeathHandler onDeath) {
  auto capture = std::make_shared<Capture>(server_, outputId, format, queue, std::move(onBlock), std::move(onDeath));
  capture->start();
  return std::make_unique<Handle>(std::move(capture));
}

std::string PulseSystemAudio::recordingSourceName(SystemAudioCapture& capture) {
  return static_cast<Handle&>(capture).capture().recordingSourceName();
}

}  // namespace tolvex::pulse
