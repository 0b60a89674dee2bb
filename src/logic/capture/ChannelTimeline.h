// SPDX-License-Identifier: MIT
#pragma once
// Keeps a channel file on its timeline: frame N of the file is the audio
// captured N / rate seconds after the channel's start, whatever the sound
// server did in between. Fed, block by block, the frames about to be written
// and (when the platform knows it) the capture time of the block's first
// frame on CLOCK_MONOTONIC; answers how much silence goes before the block so
// that it lands where it was captured, and keeps the channel's timing figures
// (start and measured rate) for the file.
//
// - The line that capture times follow is fitted over the whole recording
//   (least squares over every settled block), so the measured rate follows a
//   device clock that runs fast or slow instead of taking its drift for gaps.
//   Each stretch between fills has its own offset and they share one slope
//   (a pooled fit): a fill is only as exact as the block that showed the gap,
//   and a few milliseconds of it must not tilt the rate of a whole file.
// - A gap (frames the server never delivered: a hole, an overflow, an output
//   that delivers nothing while idle, a device change, a server restart) shows
//   as blocks captured later than their place in the file. A gap of
//   kImmediateGapNs or more is filled at the first block after it; a smaller
//   lag is filled only once every block over at least kConfirmNs agrees it is
//   there (by its smallest lag), so timing jitter of single blocks never
//   inserts silence.
// - After a fill or a restarted stream, the new stretch's place is only as
//   exact as the block that showed it. Its blocks over the next kSettleNs are
//   measured against the line before it, and once their median is off by
//   more than kResidualNs the stretch is moved by that much (silence, or
//   frames left out): a restart's gap or overlap is real, however short, and
//   one block's figures must not decide it.
// - The timeline never goes back: audio is never dropped, except frames that
//   a restarted stream captured a second time (it overlaps the end of the one
//   before it, after expectGap() announced the restart).
//
// Platform-free; one thread at a time (the channel's writer).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "services/audio/ChannelTiming.h"

namespace tolvex {

enum class GapCause : std::uint8_t {
  NoAudio,        // nothing arrived: an idle or suspended output, a stalled stream
  Hole,           // the server reported a hole in the stream
  Overflow,       // the server dropped frames we did not read in time
  DeviceChange,   // the input device changed and the stream was made anew
  OutputSwitch,   // system audio followed another output
  ServerRestart,  // the sound server went away and came back
  ClockStep,      // the server's clock for the stream stepped back
  Starting,       // the stream's first frame came after the recording was asked for
};

// For log lines: "no audio delivered", "hole in the stream", ...
const char* gapCauseText(GapCause cause);

class ChannelTimeline {
 public:
  // Gaps shorter than this are filled without a log line.
  static constexpr std::int64_t kLoggedGapNs = 20'000'000;
  // A lag this large is a gap whatever the noise: filled at once.
  static constexpr std::int64_t kImmediateGapNs = 30'000'000;
  // A block further than this off the line does not enter the fit.
  static constexpr std::int64_t kOutlierNs = 20'000'000;
  // A lag below this is timing noise, never filled: on a busy machine the
  // server's figures can date a channel a few ms late for seconds, and
  // silence inserted for that would stay when the lag goes. A lag within the
  // alignment the timeline promises (5 ms) is not worth it.
  static constexpr std::int64_t kLagThresholdNs = 5'000'000;
  // A lag must hold for this long (of capture time) before it is filled.
  static constexpr std::int64_t kConfirmNs = 100'000'000;
  // Captured before the fitted line's rate is trusted, and before it is
  // recorded as the channel's measured rate.
  static constexpr std::int64_t kFitSpanNs = 1'000'000'000;
  static constexpr std::int64_t kRecordedRateSpanNs = 5'000'000'000;
  // After a fill or a restart, the blocks over this much capture time place
  // the new stretch by their median lag; a median beyond kResidualNs moves it.
  static constexpr std::int64_t kSettleNs = 600'000'000;
  static constexpr std::int64_t kResidualNs = 1'000'000;
  static constexpr std::size_t kSettleMinBlocks = 3;
  // Timing figures are worth writing again after this much capture time.
  static constexpr std::int64_t kPersistEveryNs = 1'000'000'000;
  // A first frame captured this long after the recording was asked for is
  // not the stream's start-up: the times are on another clock.
  static constexpr std::int64_t kMaxStartUpNs = 2'000'000'000;
  // Clocks further off than this are bad timestamps, not a device.
  static constexpr double kMaxRateDeviation = 0.005;

  // label names the channel in log lines ("microphone", "system audio");
  // fileRate is the channel file's frames per second.
  ChannelTimeline(std::string label, double fileRate);

  struct Step {
    // Frames of silence to write before the block.
    std::int64_t silenceFrames = 0;
    // Frames to leave out at the block's start: captured already (a restarted
    // stream overlapping the end of the one before).
    std::int64_t skipFrames = 0;
    // One line for the log when the gap filled is 20 ms or longer.
    std::optional<std::string> logLine;
    // The timing figures changed enough to be written to the file again.
    bool timingChanged = false;
  };

  // The recording was asked for at askedNs (CLOCK_MONOTONIC): the file begins
  // there, with silence for what the stream had not captured yet by then.
  // Call before the first block.
  void beginsAt(std::int64_t askedNs) { askedNs_ = askedNs; }
  // The stream is being restarted, or lost frames, for cause: the next gap
  // (or overlap) the capture times show is put down to it.
  void expectGap(GapCause cause);
  // A hole of frames (file frames) that the server reported in place of audio:
  // that much silence, now.
  Step hole(std::int64_t frames);
  // A block of frames about to be written, its first frame captured at
  // captureNs when known. The caller writes step.silenceFrames of silence, then
  // the block without its first step.skipFrames frames, and reports what it
  // wrote with written() if it wrote anything other than that.
  Step block(std::int64_t frames, std::optional<std::int64_t> captureNs);

  // The file's timing figures; nothing until a capture time was seen.
  std::optional<ChannelTiming> timing() const;
  // Frames the file holds by now (audio and silence).
  std::int64_t position() const { return position_; }

 private:
  struct Point {
    std::int64_t position;  // file frame of the block's first frame
    double timeNs;          // its capture time, from origin_
    double lagNs;           // capture time minus the line's time for position
  };

  // A line through a file frame and its capture time, at the fitted slope.
  struct Line {
    double position;
    double timeNs;
  };
  // Blocks after a fill or a restart, measured against the line before it.
  struct Settling {
    Line reference;
    double startNs;
    std::vector<double> lagsNs;
    GapCause cause;
  };

  std::optional<double> fittedNsPerFrame() const;  // once the fit is trusted
  double nsPerFrame() const;                       // the fitted slope, or the file's own
  Line line() const;                               // the line blocks are measured against now
  double lineNs(double position) const;            // capture time the line gives a frame
  double onLine(const Line& line, double position) const;
  void settle(const Point& point);
  // The blocks still waiting join the stretch they were captured in.
  void settleWindow();
  // A gap or overlap this long gets a log line.
  bool worthALine(std::int64_t frames) const;
  // A fill or a skip ends the stretch measured so far.
  void closeSegment();
  // Capture time the stretches span, gaps left out.
  double measuredSpanNs() const;
  // Silence for lagNs before the block at position_; logs when long.
  std::int64_t fill(double lagNs, GapCause cause, Step& step);
  // A fill or a restart at the block at position_ (captured at timeNs).
  void beginSettling(double timeNs, GapCause cause);
  // Moves the settled stretch by its median lag, before the block of frames
  // at position_ (silence, or frames of it left out).
  void endSettling(std::int64_t& frames, Step& step);
  std::string describe(const char* what, std::int64_t frames, const char* action, GapCause cause) const;

  std::string label_;
  double fileRate_;
  double nominalNsPerFrame_;
  std::int64_t position_ = 0;

  std::optional<std::int64_t> askedNs_;
  // Capture times are kept relative to the first one, in double precision.
  std::optional<std::int64_t> origin_;
  // The first timed block: the line runs through it until points settle.
  std::int64_t anchorPosition_ = 0;
  // Least-squares fit over settled points (Welford's running co-moments),
  // per stretch between fills; the slope pools every stretch's co-moments.
  struct Segment {
    std::int64_t n = 0;
    double meanX = 0, meanY = 0, cxx = 0, cxy = 0;
    double firstNs = 0, lastNs = 0;  // capture times of its first and last points
  };
  std::int64_t settled_ = 0;
  Segment segment_;                                          // the stretch being written
  std::optional<Line> previousLine_;                         // the last closed stretch's, or as settled
  std::optional<Segment> first_;                             // the first closed stretch with points
  double pooledCxx_ = 0, pooledCxy_ = 0, pooledSpanNs_ = 0;  // of the closed stretches
  double firstSettledNs_ = 0, lastSettledNs_ = 0;
  // Points not yet settled: the window a lag must hold over.
  std::deque<Point> window_;

  std::optional<GapCause> expected_;
  bool restarting_ = false;          // a restart was announced and no block landed since
  std::int64_t overlapSkipped_ = 0;  // frames left out since the restart
  std::optional<Settling> settling_;
  double lastPersistNs_ = 0;
  bool persistedOnce_ = false;
};

}  // namespace tolvex
