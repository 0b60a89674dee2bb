// SPDX-License-Identifier: MIT
#include "backends/pulse/RecordStream.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "backends/pipewire/GraphTap.h"
#include "backends/pulse/PulseConnection.h"
#include "backends/pulse/SampleLayout.h"
#include "services/ServiceError.h"

namespace tolvex::pulse {

CaptureTimes captureTimesWanted(bool pipeWire) {
  const char* wanted = std::getenv("TOLVEX_CAPTURE_TIMES");
  const std::string_view choice = wanted ? wanted : "";
  if (choice == "0") return CaptureTimes::None;
  if (choice == "server") return CaptureTimes::ServerTiming;  // PipeWire too: to measure it there
  if (choice == "arrivals") return CaptureTimes::Arrivals;    // to measure them
  if (choice == "graph") return CaptureTimes::Graph;
  return pipeWire ? CaptureTimes::Graph : CaptureTimes::ServerTiming;
}

namespace {

std::int64_t nowNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t monotonicNowNs() { return nowNs(CLOCK_MONOTONIC); }

// Graph times move by whole frames of a smooth clock: a chunk this far from
// where the last one ended is a step, not jitter.
constexpr std::int64_t kTapStepNs = 2'000'000;
// A stop waits this long at most for the graph period it falls in.
constexpr std::chrono::milliseconds kTapStopWait{250};

// Wakes the loop's io event on a tap's eventfd.
void ring(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(fd, &one, sizeof one);
}

double bytesPerSecond(const RecordStream::Settings& settings) {
  return settings.rate * sizeof(float) * settings.channels;
}

}  // namespace

RecordStream::RecordStream(PulseConnection& link, const Settings& settings, Handlers handlers)
    : link_(link),
      settings_(settings),
      handlers_(std::move(handlers)),
      times_(settings.captureTimes),
      clock_(bytesPerSecond(settings), std::chrono::nanoseconds(settings.fragment).count()),
      arrivals_(bytesPerSecond(settings), std::chrono::nanoseconds(settings.fragment).count()) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(settings.rate),
                            static_cast<std::uint8_t>(settings.channels)};
  pa_channel_map map;
  if (!(settings.rate > 0) || settings.channels == 0 || settings.channels > PA_CHANNELS_MAX ||
      !pa_sample_spec_valid(&spec) || !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
    throw ServiceError(settings.what + ": " + pa_strerror(PA_ERR_INVALID) + settings.invalidDetail);
  }
  if (times_ == CaptureTimes::Graph) {
    if (openTap()) return;
    times_ = CaptureTimes::None;  // the pulse protocol's figures are no better than none there
  }
  std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> props(pa_proplist_new(), &pa_proplist_free);
  pa_proplist_sets(props.get(), PA_PROP_MEDIA_NAME, settings.name.c_str());
  stream_ = pa_stream_new_with_proplist(link.context(), settings.name.c_str(), &spec, &map, props.get());
  if (!stream_) link.raise(settings.what);
  pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
  pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
  pa_stream_set_moved_callback(stream_, &RecordStream::onMovedCallback, this);
  pa_stream_set_suspended_callback(stream_, &RecordStream::onSuspended, this);
}

RecordStream::~RecordStream() {
  if (tap_) {
    tap_.reset();  // no wake after this
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(link_.mainloop());
    api->io_free(tapEvent_);
    close(tapWake_);
    return;
  }
  if (!stream_) return;
  // Cleared under the loop lock: from here on no callback of ours runs.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  if (timingUpdate_) {
    pa_operation_cancel(timingUpdate_);
    pa_operation_unref(timingUpdate_);
  }
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

bool RecordStream::openTap() {
  // The first period handed over may reach back before the stream was asked
  // for: that is no part of the recording.
  tapFromNs_ = settings_.notBeforeNs.value_or(monotonicNowNs());
  tapWake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (tapWake_ < 0) return false;
  pipewire::GraphTap::Settings tap;
  tap.node = settings_.monitorOf.empty() ? settings_.source : settings_.monitorOf;
  tap.sinkMonitor = !settings_.monitorOf.empty();
  tap.name = settings_.name;
  tap.appName = link_.appName();
  tap.appId = link_.appId();
  tap.rate = settings_.rate;
  tap.channels = settings_.channels;
  tap.fragmentFrames =
      static_cast<std::uint32_t>(settings_.rate * std::chrono::duration<double>(settings_.fragment).count());
  tap.dontMove = settings_.dontMove;
  const int wakeFd = tapWake_;
  tap_ = pipewire::GraphTap::open(tap, [wakeFd] { ring(wakeFd); });
  if (tap_) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(link_.mainloop());
    tapEvent_ = api->io_new(
        api, tapWake_, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) { onTapWake(fd, self); }, this);
    if (tapEvent_) return true;
    tap_.reset();
  }
  close(tapWake_);
  tapWake_ = -1;
  return false;
}

void RecordStream::onTapWake(int fd, void* self) {
  std::uint64_t rings = 0;
  [[maybe_unused]] const auto read = ::read(fd, &rings, sizeof rings);
  static_cast<RecordStream*>(self)->readTap();
}

void RecordStream::takeFromTap(std::optional<std::int64_t> untilNs) {
  while (auto chunk = tap_->poll()) {
    // Only frames captured from tapFromNs_ (and up to untilNs) are recorded.
    const auto framesTo = [&](std::int64_t ns) {
      return static_cast<std::int64_t>(
          std::ceil(static_cast<double>(ns - chunk->captureTimeNs) * settings_.rate / 1e9));
    };
    const auto total = static_cast<std::int64_t>(chunk->samples.size() / settings_.channels);
    const std::int64_t first = std::clamp<std::int64_t>(framesTo(tapFromNs_), 0, total);
    const std::int64_t last = untilNs ? std::clamp<std::int64_t>(framesTo(*untilNs), first, total) : total;
    if (first == last) {
      tap_->recycle(std::move(*chunk));
      continue;
    }
    chunk->samples.resize(static_cast<std::size_t>(last) * settings_.channels);
    chunk->samples.erase(chunk->samples.begin(),
                         chunk->samples.begin() + static_cast<std::ptrdiff_t>(first * settings_.channels));
    chunk->captureTimeNs += static_cast<std::int64_t>(static_cast<double>(first) * 1e9 / settings_.rate);
    // The graph's times are exact: a chunk that does not begin where the one
    // before ended starts a block of its own, so the step shows where it is.
    // A step back is announced: it is audio to leave out, not timing noise.
    if (tapNextNs_ && std::abs(chunk->captureTimeNs - *tapNextNs_) > kTapStepNs) {
      handOver();
      clockStepNext_ = chunk->captureTimeNs < *tapNextNs_;
    }
    tapNextNs_ = chunk->captureTimeNs + static_cast<std::int64_t>(static_cast<double>(chunk->samples.size()) * 1e9 /
                                                                  (settings_.rate * settings_.channels));
    nextFrameTimeNs_ = chunk->captureTimeNs;
    take(reinterpret_cast<const std::uint8_t*>(chunk->samples.data()), chunk->samples.size() * sizeof(float));
    tap_->recycle(std::move(*chunk));
  }
}

void RecordStream::readTap() {
  takeFromTap();
  if (settings_.gatherFrames == 0) handOver();
  link_.signal();
  if (auto moved = tap_->takeMove()) {
    tapSource_ = *moved;
    // Rung again for whatever else there is: the handler may destroy this
    // stream, and nothing here touches it afterwards.
    ring(tapWake_);
    if (handlers_.onMoved) handlers_.onMoved(*moved);
    return;
  }
  const auto state = tap_->state();
  if (state == pipewire::GraphTap::State::Ready && !tapReadyTold_) {
    tapReadyTold_ = true;
    if (handlers_.onReady) handlers_.onReady();
    return;
  }
  if (state != pipewire::GraphTap::State::Ended || ending_) return;
  ending_ = true;
  // Ended by the server: the words a pulse server has for it. The handler
  // may destroy this stream; nothing here touches it afterwards.
  std::string reason = tap_->endReason();
  if (reason.empty()) reason = pa_strerror(PA_ERR_KILLED);
  if (handlers_.onEnded) handlers_.onEnded(reason);
}

void RecordStream::connect() {
  if (tap_) return;  // already recording
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize =
      static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(settings_.fragment.count()), spec));
  // Timing snapshots keep coming on their own; they are used raw (libpulse's
  // interpolation resumes from stale figures after a suspend and takes
  // seconds to converge).
  auto flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE;
  if (settings_.dontMove) flags |= PA_STREAM_DONT_MOVE;
  if (pa_stream_connect_record(stream_, settings_.source.c_str(), &attr, static_cast<pa_stream_flags_t>(flags)) < 0) {
    link_.raise(settings_.what);
  }
}

std::unique_ptr<RecordStream> RecordStream::open(PulseConnection& link, const Settings& settings, Handlers handlers) {
  std::unique_ptr<RecordStream> stream(new RecordStream(link, settings, std::move(handlers)));
  stream->ending_ = true;  // a failure while opening is thrown, not reported
  stream->connect();
  if (stream->tap_) {
    auto& tap = *stream->tap_;
    link.waitUntil([&] { return tap.state() != pipewire::GraphTap::State::Connecting; }, settings.what);
    if (tap.state() == pipewire::GraphTap::State::Ended) throw ServiceError(settings.what + ": " + tap.endReason());
    stream->tapReadyTold_ = true;
    stream->ending_ = false;
    return stream;
  }
  link.waitUntil([&] { return pa_stream_get_state(stream->stream_) == PA_STREAM_READY; }, settings.what,
                 stream->stream_);
  stream->ending_ = false;
  return stream;
}

std::unique_ptr<RecordStream> RecordStream::begin(PulseConnection& link, const Settings& settings, Handlers handlers) {
  try {
    std::unique_ptr<RecordStream> stream(new RecordStream(link, settings, std::move(handlers)));
    stream->connect();
    return stream;
  } catch (const ServiceError&) {
    return nullptr;
  }
}

std::string RecordStream::sourceName() const {
  if (!stream_) return tapSource_.empty() ? settings_.source : tapSource_;
  const char* name = pa_stream_get_device_name(stream_);
  return name ? name : settings_.source;
}

void RecordStream::dropGathered() {
  if (tap_) {
    while (auto chunk = tap_->poll()) tap_->recycle(std::move(*chunk));
  }
  if (block_) block_->setFrameLength(0);
  blockTimeNs_.reset();
  holeFrames_ = 0;
  carry_.clear();
}

void RecordStream::onState(pa_stream* stream, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  record->link_.signal();
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    if (record->handlers_.onReady) record->handlers_.onReady();
    return;
  }
  if ((state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) || record->ending_) return;
  record->ending_ = true;
  // Killed, its device gone, or the server gone: the link knows why. The
  // handler may destroy this stream; nothing here touches it afterwards.
  if (record->handlers_.onEnded) record->handlers_.onEnded(record->link_.lastErrorText());
}

void RecordStream::onMovedCallback(pa_stream* stream, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  record->clock_.invalidate();  // another source, another delay
  record->arrivals_.invalidate();
  const char* name = pa_stream_get_device_name(stream);
  if (record->handlers_.onMoved) record->handlers_.onMoved(name ? name : "");
}

void RecordStream::onSuspended(pa_stream*, void* self) {
  // Suspended or resumed: a snapshot taken while the source stood still
  // would date what follows too early, and so would arrivals from before.
  static_cast<RecordStream*>(self)->clock_.invalidate();
  static_cast<RecordStream*>(self)->arrivals_.invalidate();
}

void RecordStream::onTiming(pa_stream*, int success, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  pa_operation_unref(record->timingUpdate_);
  record->timingUpdate_ = nullptr;
  if (success) {
    record->clock_.refreshed();
  } else {
    record->undated_ = true;
  }
  record->readAvailable();
}

void RecordStream::requestTiming() {
  if (timingUpdate_) return;
  timingUpdate_ = pa_stream_update_timing_info(stream_, &RecordStream::onTiming, this);
  if (!timingUpdate_) undated_ = true;
}

std::optional<std::int64_t> RecordStream::captureTimeOfOldest() {
  const pa_timing_info* info = pa_stream_get_timing_info(stream_);
  if (info && !info->read_index_corrupt && !info->write_index_corrupt) {
    // libpulse stamps snapshots with the wall clock: moved onto the
    // monotonic one by the two clocks' distance now.
    const std::int64_t monotonic = monotonicNowNs();
    const std::int64_t wallToMonotonic = monotonic - nowNs(CLOCK_REALTIME);
    StreamClock::Snapshot snapshot;
    snapshot.atNs = static_cast<std::int64_t>(info->timestamp.tv_sec) * 1'000'000'000 +
                    static_cast<std::int64_t>(info->timestamp.tv_usec) * 1000 + wallToMonotonic;
    snapshot.writeIndex = info->write_index;
    snapshot.sourceLatencyNs = static_cast<std::int64_t>(info->source_usec) * 1000;
    const auto held = static_cast<std::int64_t>(pa_stream_readable_size(stream_));
    if (auto time = clock_.date(snapshot, info->read_index, held, monotonic)) return time;
  } else {
    clock_.invalidate();
  }
  requestTiming();
  return std::nullopt;
}

void RecordStream::onRead(pa_stream*, std::size_t, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  switch (record->times_) {
    case CaptureTimes::ServerTiming: record->clock_.arrived(monotonicNowNs()); break;
    case CaptureTimes::Arrivals:
      record->arrivals_.arrived(
          monotonicNowNs(), record->consumed_ + static_cast<std::int64_t>(pa_stream_readable_size(record->stream_)));
      break;
    case CaptureTimes::None:
    case CaptureTimes::Graph: break;
  }
  record->readAvailable();
}

void RecordStream::readAvailable() {
  if (!stream_ || pa_stream_readable_size(stream_) == 0) return;
  nextFrameTimeNs_.reset();
  waiting_ = false;
  if (!undated_) {
    if (times_ == CaptureTimes::ServerTiming) {
      nextFrameTimeNs_ = captureTimeOfOldest();
      // The data waits in the stream until the fresh figures are here.
      waiting_ = !nextFrameTimeNs_ && timingUpdate_;
    } else if (times_ == CaptureTimes::Arrivals) {
      nextFrameTimeNs_ = arrivals_.date(consumed_);
      // ... or until the arrivals have settled.
      waiting_ = !nextFrameTimeNs_;
    }
    if (waiting_) return;
  }
  undated_ = false;
  drain();
}

void RecordStream::handOverGathered() {
  if (tap_) {
    // What was captured up to now is still in the graph period under way:
    // wait for it, and leave out what came after.
    const std::int64_t now = monotonicNowNs();
    tap_->waitForCapture(now, kTapStopWait);
    takeFromTap(now);
  }
  if (waiting_) {
    // Stopping while capture times are on their way: what waits goes out
    // undated rather than being lost.
    nextFrameTimeNs_.reset();
    waiting_ = false;
    drain();
  }
  handOver();
}

void RecordStream::drain() {
  const std::size_t frameBytes = sizeof(float) * settings_.channels;
  while (pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    if (data) {
      take(static_cast<const std::uint8_t*>(data), bytes);
    } else {
      // A hole: nothing was captured for that stretch. What was gathered goes
      // out as it is; the next block carries the hole's length.
      handOver();
      carry_.clear();
      const auto holeFrames = static_cast<std::int64_t>(bytes / frameBytes);  // whole frames only
      holeFrames_ += holeFrames;
      if (nextFrameTimeNs_) {
        *nextFrameTimeNs_ += static_cast<std::int64_t>(static_cast<double>(holeFrames) * 1e9 / settings_.rate);
      }
    }
    consumed_ += static_cast<std::int64_t>(bytes);
    pa_stream_drop(stream_);
  }
  if (settings_.gatherFrames == 0) handOver();
}

void RecordStream::take(const std::uint8_t* bytes, std::size_t count) {
  const std::uint32_t channels = settings_.channels;
  const std::size_t frameBytes = sizeof(float) * channels;
  const AudioFormat format = AudioFormat::float32(settings_.rate, channels);
  carry_.feed(bytes, count, frameBytes, [&](const std::uint8_t* interleaved, std::size_t frames) {
    while (frames > 0) {
      const std::uint32_t filled = block_ ? block_->frameLength() : 0;
      const std::size_t wanted = settings_.gatherFrames == 0 ? filled + frames : settings_.gatherFrames;
      if (!block_ || block_->frameCapacity() < std::min<std::size_t>(wanted, filled + frames)) {
        if (block_ && filled > 0) {
          handOver();
          continue;
        }
        // Gathered blocks are made to measure: a handler that takes each block
        // makes the stream allocate (and clear) one per block.
        const std::size_t capacity = settings_.gatherFrames != 0 ? wanted : std::max<std::size_t>(wanted, 4096);
        block_ = AudioBuffer::make(format, static_cast<std::uint32_t>(capacity));
        if (!block_ || !block_->floatChannelData()) {
          block_.reset();
          return;
        }
        block_->setFrameLength(0);
        continue;
      }
      if (filled == 0) blockTimeNs_ = nextFrameTimeNs_;
      const std::size_t take = std::min<std::size_t>(frames, block_->frameCapacity() - filled);
      planes_.resize(channels);
      for (std::uint32_t c = 0; c < channels; ++c) planes_[c] = block_->floatChannelData()[c] + filled;
      deinterleaveFloat(interleaved, take, channels, planes_.data());
      block_->setFrameLength(filled + static_cast<std::uint32_t>(take));
      interleaved += take * frameBytes;
      frames -= take;
      if (nextFrameTimeNs_) {
        *nextFrameTimeNs_ += static_cast<std::int64_t>(static_cast<double>(take) * 1e9 / settings_.rate);
      }
      if (settings_.gatherFrames != 0 && block_->frameLength() >= settings_.gatherFrames) handOver();
    }
  });
}

void RecordStream::handOver() {
  if (!block_ || block_->frameLength() == 0) return;
  const auto time = blockTimeNs_;
  const std::int64_t hole = holeFrames_;
  const bool stepped = std::exchange(clockStepNext_, false);
  blockTimeNs_.reset();
  holeFrames_ = 0;
  if (handlers_.onBlock) handlers_.onBlock(block_, time, hole, stepped);
  if (block_) block_->setFrameLength(0);
}

}  // namespace tolvex::pulse
