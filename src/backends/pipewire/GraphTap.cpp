// SPDX-License-Identifier: MIT
#include "backends/pipewire/GraphTap.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "backends/pipewire/GraphConnection.h"

namespace tolvex::pipewire {

// PipeWire gets this struct's address as callback data, so it must stay at one heap address while
// its owning pointer moves from open() into the tap. link, settings and wake are filled in before
// the stream exists and are then read without a lock. linkObserver goes with the loop lock; the
// other members below mutex are guarded by it once callbacks can run. state moves from Connecting
// to Ready to Ended, or straight to Ended, and never back.
struct GraphTap::Impl {
  std::shared_ptr<GraphConnection> link;
  Settings settings;
  std::function<void()> wake;
  pw_stream* stream = nullptr;
  spa_hook listener{};

  mutable std::mutex mutex;  // what the PipeWire threads hand over
  std::condition_variable arrived;
  std::int64_t capturedUntilNs = 0;  // end of the newest chunk
  std::deque<Chunk> ready;
  std::vector<Chunk> spare;
  State state = State::Connecting;
  std::string reason;
  std::optional<std::string> movedTo;
  std::string linkedFrom;  // the node the stream records from now
  int linkObserver = -1;
  bool closing = false;  // being destroyed: nothing more to tell

  static void onProcess(void* data);
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  void end(std::string why);
};

namespace {

// Static storage, because the stream keeps a pointer to this table while the listener is attached.
// Events left null are skipped.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.process = &GraphTap::Impl::onProcess;
  events.state_changed = &GraphTap::Impl::onStateChanged;
  return events;
}();

// Length of one tick in ns: 1/48000 gives about 20833.3. A zero denominator counts as no delay
// instead of dividing by zero.
double nsPer(const spa_fraction& rate) {
  return rate.denom == 0 ? 0.0 : 1e9 * static_cast<double>(rate.num) / static_cast<double>(rate.denom);
}

}  // namespace

// The data thread, once per graph cycle: this cycle's frames, dated by the
// cycle's time less the delay from the device (which includes every filter
// on the way) and what the stream's resampler holds back.
void GraphTap::Impl::onProcess(void* data) {
  auto* self = static_cast<Impl*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
  if (!buffer) return;
  const spa_data& plane = buffer->buffer->datas[0];
  const std::uint32_t channels = self->settings.channels;
  if (plane.data && plane.chunk && channels > 0) {
    // Clamping the offset first keeps maxsize - offset from wrapping below zero. The division then
    // drops a partial last frame: 4100 bytes of stereo float make 512 frames, with 4 bytes left
    // out.
    const std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
    const std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
    const std::size_t frames = size / (sizeof(float) * channels);
    if (frames > 0) {
      pw_time time{};
      pw_stream_get_time_n(self->stream, &time, sizeof time);
      const double rate = self->settings.rate;
      // The chunk's own length is part of the delay because captureTimeNs dates its first frame,
      // not its last. With 480 frames at 48000 Hz, a delay of 480 ticks of 1/48000 and nothing
      // buffered, that is 10 ms + 10 ms: the chunk starts at now - 20 ms and capturedUntilNs
      // becomes now - 10 ms.
      const double delayNs = static_cast<double>(time.delay) * nsPer(time.rate) +
                             static_cast<double>(time.buffered) * 1e9 / rate + static_cast<double>(frames) * 1e9 / rate;
      const auto* first = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(plane.data) + offset);
      std::lock_guard guard(self->mutex);
      Chunk chunk;
      // A recycled chunk brings its vector's capacity along, so the assign below allocates only
      // when this period is larger than that.
      if (!self->spare.empty()) {
        chunk = std::move(self->spare.back());
        self->spare.pop_back();
      }
      chunk.samples.assign(first, first + frames * channels);
      chunk.captureTimeNs = time.now - static_cast<std::int64_t>(delayNs);
      self->capturedUntilNs = chunk.captureTimeNs + static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate);
      self->ready.push_back(std::move(chunk));
    }
  }
  // Goes back even when nothing was copied: a buffer kept here would be lost to the stream, which
  // has a limited number of them.
  pw_stream_queue_buffer(self->stream, buffer);
  self->arrived.notify_all();
  self->wake();
}

// The first ending wins: when an error is followed by the unconnected state, the error's text
// stays. While closing it does nothing, so disconnecting in the destructor doesn't call wake.
void GraphTap::Impl::end(std::string why) {
  {
    std::lock_guard guard(mutex);
    if (state == State::Ended || closing) return;
    state = State::Ended;
    reason = std::move(why);
  }
  arrived.notify_all();
  wake();
}

void GraphTap::Impl::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<Impl*>(data);
  switch (state) {
    case PW_STREAM_STATE_ERROR: self->end(error ? error : "the stream failed"); break;
    case PW_STREAM_STATE_UNCONNECTED: self->end(""); break;
    case PW_STREAM_STATE_PAUSED:
    case PW_STREAM_STATE_STREAMING: {
      {
        std::lock_guard guard(self->mutex);
        // Only the first pause or start makes the tap Ready and wakes the caller. Later switches
        // between the two change nothing, and a late one can't revive an Ended tap.
        if (self->state != State::Connecting) return;
        self->state = State::Ready;
      }
      self->wake();
      break;
    }
    case PW_STREAM_STATE_CONNECTING: break;
  }
}

std::unique_ptr<GraphTap> GraphTap::open(const Settings& settings, std::function<void()> wake) {
  // Written as a negation so that a NaN rate is refused too.
  if (!(settings.rate > 0) || settings.channels == 0 || settings.channels > SPA_AUDIO_MAX_CHANNELS) return nullptr;
  auto link = GraphConnection::get(settings.appName, settings.appId);
  if (!link) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->link = link;
  impl->settings = settings;
  impl->wake = std::move(wake);

  GraphConnection::Lock lock(*link);
  if (!link->hasNode(settings.node)) return nullptr;
  const auto rate = static_cast<std::uint32_t>(settings.rate);
  // The period asked for, as a fraction of a second: 480 frames at 48000 Hz give "480/48000". A
  // fragmentFrames of 0 asks for 1 frame.
  const std::string latency =
      std::to_string(std::max<std::uint32_t>(settings.fragmentFrames, 1)) + "/" + std::to_string(rate);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_NAME, settings.name.c_str(), PW_KEY_TARGET_OBJECT,
                                           settings.node.c_str(), PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
  if (!props) return nullptr;
  // Named on the stream too: what mixers and call watches list is the stream.
  pw_properties_set(props, PW_KEY_APP_NAME, settings.appName.c_str());
  pw_properties_set(props, PW_KEY_APP_ID, settings.appId.c_str());
  if (settings.sinkMonitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  if (settings.dontMove) pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  impl->stream = pw_stream_new(link->core(), settings.name.c_str(), props);  // takes props
  if (!impl->stream) return nullptr;
  pw_stream_add_listener(impl->stream, &impl->listener, &kStreamEvents, impl.get());
  // A link into the stream from another node than the one it records is a
  // move (a mixer's, or the session manager's when the node went away).
  Impl* raw = impl.get();
  impl->linkedFrom = settings.node;
  // Added before the stream connects, so its first links are seen as well. As linkedFrom starts as
  // the requested node, those don't count as a move, nor does a second link from the same node.
  // movedTo keeps only the newest name: going from A to B and back to A between two takeMove()
  // calls reports A. The captured pointer is why the destructor must remove the observer before
  // Impl goes.
  impl->linkObserver = link->addLinkObserver([raw](std::uint32_t from, std::uint32_t to) {
    if (to != pw_stream_get_node_id(raw->stream)) return;
    std::string name = raw->link->nodeName(from);
    if (name.empty()) return;
    {
      std::lock_guard guard(raw->mutex);
      if (name == raw->linkedFrom) return;
      raw->linkedFrom = name;
      raw->movedTo = std::move(name);
    }
    raw->wake();
  });

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = settings.channels;
  // Only mono and stereo have a known speaker layout here; with more channels they are passed on
  // without positions.
  if (settings.channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (settings.channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  std::array<std::uint8_t, 1024> pod{};
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod.data(), static_cast<std::uint32_t>(pod.size()));
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // The real-time flag runs onProcess on the data thread, which doesn't take the loop lock; hence
  // the separate mutex. Mapped buffers are what make plane.data readable there.
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  // Owned by the tap before connecting, so a failed connect is undone by the destructor. That
  // takes the loop lock while open() still holds it, so Lock has to allow nesting on one thread.
  std::unique_ptr<GraphTap> tap(new GraphTap(std::move(impl)));
  if (pw_stream_connect(tap->impl_->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) return nullptr;
  return tap;
}

GraphTap::GraphTap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GraphTap::~GraphTap() {
  if (!impl_->stream) return;
  {
    // Set before disconnecting, so that end() stays silent. The mutex must be free again by then:
    // disconnecting can report a state change, and end() locks this same mutex.
    std::lock_guard guard(impl_->mutex);
    impl_->closing = true;
  }
  GraphConnection::Lock lock(*impl_->link);
  impl_->link->removeLinkObserver(impl_->linkObserver);
  // Disconnecting waits for the data thread: no process callback after it.
  pw_stream_disconnect(impl_->stream);
  spa_hook_remove(&impl_->listener);
  pw_stream_destroy(impl_->stream);
}

std::optional<GraphTap::Chunk> GraphTap::poll() {
  std::lock_guard guard(impl_->mutex);
  if (impl_->ready.empty()) return std::nullopt;
  Chunk chunk = std::move(impl_->ready.front());
  impl_->ready.pop_front();
  return chunk;
}

// The predicate also holds once the stream has ended, so the time is checked again, still under
// the mutex, to tell audio that came from an ending. Audio that arrived before the end still
// counts as true.
bool GraphTap::waitForCapture(std::int64_t untilNs, std::chrono::milliseconds deadline) {
  std::unique_lock guard(impl_->mutex);
  return impl_->arrived.wait_for(guard, deadline, [&] {
    return impl_->capturedUntilNs >= untilNs || impl_->state == State::Ended;
  }) && impl_->capturedUntilNs >= untilNs;
}

void GraphTap::recycle(Chunk chunk) {
  std::lock_guard guard(impl_->mutex);
  // Keeps at most 8 spares, so a backlog handed back at once doesn't hold on to its memory.
  if (impl_->spare.size() < 8) impl_->spare.push_back(std::move(chunk));
}

// Clears the name as it returns it, so each recorded move is told once.
std::optional<std::string> GraphTap::takeMove() {
  std::lock_guard guard(impl_->mutex);
  return std::exchange(impl_->movedTo, std::nullopt);
}

GraphTap::State GraphTap::state() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->state;
}

std::string GraphTap::endReason() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->reason;
}

}  // namespace tolvex::pipewire
