// SPDX-License-Identifier: MIT
#pragma once
// One record stream on the sound server, from opening to teardown: the format
// checks, the buffer attributes (fragments of a given length), the peek/drop
// loop (holes included), frames split into planes and gathered into blocks,
// the capture time of each block (from the server's raw timing snapshots,
// refreshed whenever they may be stale), and the callbacks cleared before the
// stream goes. Both the microphone and system audio record through it.
//
// Threads: made and destroyed with the link's loop lock held (any thread, or
// the loop thread itself); the handlers run on the loop thread with that lock
// held and must not block. Once the destructor has run no handler runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/pulse/FrameCarry.h"
#include "logic/capture/ArrivalClock.h"
#include "logic/capture/StreamClock.h"
#include "services/audio/AudioBuffer.h"

struct pa_stream;
struct pa_operation;
struct pa_io_event;

namespace tolvex::pipewire {
class GraphTap;
}

namespace tolvex::pulse {

class PulseConnection;

// How blocks get their capture times, which put channel files on one
// timeline (a timing record, alignment by start, drift correction, silence
// for gaps seen only in the times). Holes the server reports are filled
// whichever it is.
enum class CaptureTimes : std::uint8_t {
  None,
  // From the server's raw timing snapshots: exact to about a millisecond on
  // PulseAudio.
  ServerTiming,
  // On PipeWire: the audio and its times through PipeWire's own API, each
  // graph period dated by the graph's clock and the delay from the device.
  // Where that API cannot be reached (or knows no such node) the stream
  // records through the pulse protocol with no capture times.
  Graph,
  // From when the audio arrived (ArrivalClock). Not yet good enough to be on
  // anywhere: on PipeWire's pulse server, fragments come in bursts held back
  // for up to several graph periods, the lowest arrival keeps falling for
  // seconds, and the rate it implies can be hundreds of ppm off.
  Arrivals,
};
// ServerTiming on PulseAudio; Graph on PipeWire, whose pulse server's timing
// snapshots move in whole graph periods with no source delay (they date audio
// tens of ms apart from one snapshot to the next). TOLVEX_CAPTURE_TIMES = 0
// (none), "server", "graph" or "arrivals" chooses instead.
CaptureTimes captureTimesWanted(bool pipeWire);

class RecordStream {
 public:
  struct Settings {
    std::string source;     // the source's name
    std::string monitorOf;  // the sink whose monitor the source is, if it is one
    std::string name;       // the stream's name on the server (media.name)
    double rate = 0;        // float32 at this rate and channel count
    std::uint32_t channels = 0;
    std::chrono::microseconds fragment{20'000};  // how much the server hands over at a time
    std::uint32_t gatherFrames = 0;              // hand blocks over once they hold this many frames (0: each chunk)
    bool dontMove = false;                       // never moved by the server to another source
    CaptureTimes captureTimes = CaptureTimes::ServerTiming;
    // Graph capture: frames captured before this CLOCK_MONOTONIC time (ns)
    // are not recorded; none: before the stream was opened. The first period
    // PipeWire hands over reaches back before the stream existed, so a start
    // keeps what was captured since it was asked for.
    std::optional<std::int64_t> notBeforeNs;
    std::string what;           // "Couldn't start ...", the start of every error text
    std::string invalidDetail;  // added to the error text of a format the server cannot take
  };
  struct Handlers {
    // A block of frames (32-bit float planes), the CLOCK_MONOTONIC time in
    // ns at which its first frame was captured when known, the frames of a
    // hole the server reported right before it, and whether the stream's
    // clock stepped back right before it. The handler may take the buffer
    // (the stream then makes a new one).
    std::function<void(std::unique_ptr<AudioBuffer>& block, std::optional<std::int64_t> captureTimeNs,
                       std::int64_t missingFramesBefore, bool clockStepBefore)>
        onBlock;
    // The stream failed or was ended by the server (not by us), with the
    // server's reason.
    std::function<void(const std::string& reason)> onEnded;
    // A stream begun without waiting is ready.
    std::function<void()> onReady;
    // The server moved the stream to another source.
    std::function<void(const std::string& source)> onMoved;
  };

  // Lock held, not on the loop thread: opens the stream and waits until it
  // records. Throws ServiceError (settings.what + ": " + the server's reason).
  static std::unique_ptr<RecordStream> open(PulseConnection& link, const Settings& settings, Handlers handlers);
  // Lock held, any thread: opens the stream without waiting; onReady or
  // onEnded tells how it went. Nothing when it could not even be asked for.
  static std::unique_ptr<RecordStream> begin(PulseConnection& link, const Settings& settings, Handlers handlers);

  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Lock held. Replaces the handlers (a stream taking over from another).
  void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // Lock held. The source it records from now.
  std::string sourceName() const;
  // Lock held. Frames gathered but not handed over are dropped.
  void dropGathered();
  // Lock held. Frames gathered so far, and any still waiting in the stream
  // for timing figures, go to onBlock now, as a short block.
  void handOverGathered();

 private:
  RecordStream(PulseConnection& link, const Settings& settings, Handlers handlers);
  void connect();

  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onMovedCallback(pa_stream* stream, void* self);
  static void onSuspended(pa_stream* stream, void* self);
  static void onTiming(pa_stream* stream, int success, void* self);
  // Dates what is readable and reads it; keeps it waiting in the stream while
  // fresh timing figures are on their way.
  void readAvailable();
  void drain();
  void take(const std::uint8_t* bytes, std::size_t count);
  void handOver();
  // The capture time of the oldest unread frame; nothing while the figures
  // are stale (a timing update is then asked for).
  std::optional<std::int64_t> captureTimeOfOldest();
  void requestTiming();
  // Graph capture: opens the tap, or says it could not.
  bool openTap();
  static void onTapWake(int fd, void* self);
  // Graph capture: takes what the tap has, then tells of its state.
  void readTap();
  // untilNs: frames captured after it are left out.
  void takeFromTap(std::optional<std::int64_t> untilNs = std::nullopt);

  PulseConnection& link_;
  const Settings settings_;
  Handlers handlers_;
  CaptureTimes times_;
  pa_stream* stream_ = nullptr;
  std::unique_ptr<pipewire::GraphTap> tap_;  // graph capture instead of stream_
  int tapWake_ = -1;                         // eventfd the tap rings
  pa_io_event* tapEvent_ = nullptr;          // ... watched on the loop thread
  bool tapReadyTold_ = false;
  std::string tapSource_;                  // the node the graph moved the tap to
  std::optional<std::int64_t> tapNextNs_;  // where the tap's next chunk should begin
  std::int64_t tapFromNs_ = 0;             // frames captured before are not recorded
  bool clockStepNext_ = false;             // for the next block handed over
  bool ending_ = false;                    // ended or being torn down: no more onEnded

  FrameCarry carry_;
  std::unique_ptr<AudioBuffer> block_;           // frames gathered for the next block
  std::optional<std::int64_t> blockTimeNs_;      // capture time of block_'s first frame
  std::optional<std::int64_t> nextFrameTimeNs_;  // capture time of the next frame read
  std::int64_t holeFrames_ = 0;                  // reported missing before the next block
  StreamClock clock_;
  ArrivalClock arrivals_;
  std::int64_t consumed_ = 0;             // bytes of the stream read or skipped as holes
  bool waiting_ = false;                  // what is readable waits for capture times
  pa_operation* timingUpdate_ = nullptr;  // a timing update asked for and not answered yet
  bool undated_ = false;                  // the update failed: what waits goes out without a time
  std::vector<float*> planes_;
};

}  // namespace tolvex::pulse
