// SPDX-License-Identifier: MIT
#include "logic/capture/ChannelTimeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolvex {

const char* gapCauseText(GapCause cause) {
  switch (cause) {
    case GapCause::NoAudio: return "no audio delivered";
    case GapCause::Hole: return "hole in the stream";
    case GapCause::Overflow: return "overflow: frames lost before they were read";
    case GapCause::DeviceChange: return "device change";
    case GapCause::OutputSwitch: return "output switch";
    case GapCause::ServerRestart: return "sound server restart";
    case GapCause::ClockStep: return "the server's clock for the stream stepped back";
    case GapCause::Starting: return "the stream was still starting";
  }
  return "unknown";
}

ChannelTimeline::ChannelTimeline(std::string label, double fileRate)
    : label_(std::move(label)), fileRate_(fileRate), nominalNsPerFrame_(1e9 / fileRate) {}

std::optional<double> ChannelTimeline::fittedNsPerFrame() const {
  const double cxx = pooledCxx_ + segment_.cxx;
  if (settled_ < 3 || !(cxx > 0) || measuredSpanNs() < static_cast<double>(kFitSpanNs)) return std::nullopt;
  const double slope = (pooledCxy_ + segment_.cxy) / cxx;
  if (!(std::fabs(nominalNsPerFrame_ / slope - 1.0) <= kMaxRateDeviation)) return std::nullopt;
  return slope;
}

double ChannelTimeline::nsPerFrame() const { return fittedNsPerFrame().value_or(nominalNsPerFrame_); }

ChannelTimeline::Line ChannelTimeline::line() const {
  // The stretch written since the last fill, or the one before it until this
  // one has settled points: a fill put the block after it on that line.
  if (segment_.n > 0) return Line{segment_.meanX, segment_.meanY};
  if (previousLine_) return *previousLine_;
  return Line{static_cast<double>(anchorPosition_), 0.0};
}

double ChannelTimeline::onLine(const Line& line, double position) const {
  return line.timeNs + (position - line.position) * nsPerFrame();
}

double ChannelTimeline::lineNs(double position) const { return onLine(line(), position); }

void ChannelTimeline::settle(const Point& point) {
  if (std::fabs(point.lagNs) >= static_cast<double>(kOutlierNs)) return;
  const auto x = static_cast<double>(point.position);
  ++settled_;
  Segment& s = segment_;
  ++s.n;
  const double n = static_cast<double>(s.n);
  const double dx = x - s.meanX;
  s.meanX += dx / n;
  s.meanY += (point.timeNs - s.meanY) / n;
  s.cxx += dx * (x - s.meanX);
  s.cxy += dx * (point.timeNs - s.meanY);
  if (s.n == 1) s.firstNs = point.timeNs;
  s.lastNs = std::max(s.lastNs, point.timeNs);
  if (settled_ == 1) firstSettledNs_ = point.timeNs;
  lastSettledNs_ = std::max(lastSettledNs_, point.timeNs);
}

double ChannelTimeline::measuredSpanNs() const {
  return pooledSpanNs_ + (segment_.n > 0 ? segment_.lastNs - segment_.firstNs : 0.0);
}

void ChannelTimeline::settleWindow() {
  for (const Point& point : window_) settle(point);
  window_.clear();
}

bool ChannelTimeline::worthALine(std::int64_t frames) const {
  return static_cast<double>(frames) * 1e9 / fileRate_ >= static_cast<double>(kLoggedGapNs);
}

void ChannelTimeline::closeSegment() {
  if (segment_.n == 0) return;
  pooledCxx_ += segment_.cxx;
  pooledCxy_ += segment_.cxy;
  pooledSpanNs_ += segment_.lastNs - segment_.firstNs;
  if (!first_) first_ = segment_;
  previousLine_ = Line{segment_.meanX, segment_.meanY};
  segment_ = Segment{};
}

std::string ChannelTimeline::describe(const char* what, std::int64_t frames, const char* action, GapCause cause) const {
  char text[256];
  std::snprintf(text, sizeof text, "%s in %s audio at %.3f s: %.1f ms %s (%s)", what, label_.c_str(),
                static_cast<double>(position_) / fileRate_, static_cast<double>(frames) * 1000.0 / fileRate_, action,
                gapCauseText(cause));
  return text;
}

std::int64_t ChannelTimeline::fill(double lagNs, GapCause cause, Step& step) {
  const std::int64_t frames = std::llround(lagNs / nsPerFrame());
  if (frames <= 0) return 0;
  if (worthALine(frames)) step.logLine = describe("Gap", frames, "of silence inserted", cause);
  step.silenceFrames += frames;
  position_ += frames;
  // What follows is measured on its own: the fill is only as exact as the
  // block that showed the gap, and that error must not tilt the slope.
  closeSegment();
  return frames;
}

void ChannelTimeline::beginSettling(double timeNs, GapCause cause) {
  // What still waits was captured before, on the stretch that ends here.
  settleWindow();
  closeSegment();
  // A fill while settling leaves the line to measure against as it was.
  const Line reference = settling_ ? settling_->reference : line();
  settling_ = Settling{reference, timeNs, {}, cause};
}

void ChannelTimeline::endSettling(std::int64_t& frames, Step& step) {
  Settling settled = std::move(*settling_);
  settling_.reset();
  std::vector<double>& lags = settled.lagsNs;
  std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2), lags.end());
  const double median = lags[lags.size() / 2];
  if (std::fabs(median) <= static_cast<double>(kResidualNs)) return;
  // The stretch lies median off where it belongs: it ends here, and what
  // follows goes on the line before it.
  settleWindow();
  closeSegment();
  previousLine_ = settled.reference;
  if (median > 0) {
    fill(median, settled.cause, step);
  } else {
    const std::int64_t early = std::min<std::int64_t>(frames, std::llround(-median / nsPerFrame()));
    if (worthALine(early)) step.logLine = describe("Overlap", early, "captured twice, left out", settled.cause);
    step.skipFrames += early;
    frames -= early;
  }
}

void ChannelTimeline::expectGap(GapCause cause) {
  expected_ = cause;
  if (cause == GapCause::DeviceChange || cause == GapCause::OutputSwitch || cause == GapCause::ServerRestart ||
      cause == GapCause::ClockStep)
    restarting_ = true;
}

ChannelTimeline::Step ChannelTimeline::hole(std::int64_t frames) {
  Step step;
  if (frames <= 0) return step;
  if (worthALine(frames)) step.logLine = describe("Gap", frames, "of silence inserted", GapCause::Hole);
  step.silenceFrames = frames;
  position_ += frames;
  return step;
}

ChannelTimeline::Step ChannelTimeline::block(std::int64_t frames, std::optional<std::int64_t> captureNs) {
  Step step;
  if (frames <= 0) return step;
  if (!captureNs) {
    position_ += frames;
    return step;
  }
  if (!origin_) {
    origin_ = *captureNs;
    // Audio from before the stream was up was never captured: silence, so
    // that the file begins when the recording was asked for.
    const std::int64_t startUpNs = askedNs_ ? *captureNs - *askedNs_ : 0;
    if (startUpNs > 0 && startUpNs <= kMaxStartUpNs) fill(static_cast<double>(startUpNs), GapCause::Starting, step);
    anchorPosition_ = position_;
  }
  double timeNs = static_cast<double>(*captureNs - *origin_);
  double lag = timeNs - lineNs(static_cast<double>(position_));

  // A restarted stream that began before the old one's last frame: those
  // moments are in the file already. An overlap longer than a block goes on
  // to its end (what is left of it is no timing noise).
  const double overlapThreshold = overlapSkipped_ > 0 ? 0.5 * nsPerFrame() : static_cast<double>(kLagThresholdNs);
  if (restarting_ && lag < -overlapThreshold) {
    const std::int64_t twice = std::min<std::int64_t>(frames, std::llround(-lag / nsPerFrame()));
    overlapSkipped_ += twice;
    settleWindow();
    closeSegment();
    step.skipFrames = twice;
    frames -= twice;
    timeNs += static_cast<double>(twice) * nsPerFrame();
    lag += static_cast<double>(twice) * nsPerFrame();
    // The whole block was had already: the overlap may go on.
    if (frames == 0) return step;
  }
  const bool restarted = restarting_;
  restarting_ = false;
  const GapCause cause = expected_.value_or(GapCause::NoAudio);
  // One line for the whole overlap, however many blocks it spanned.
  if (overlapSkipped_ > 0 && worthALine(overlapSkipped_))
    step.logLine = describe("Overlap", overlapSkipped_, "captured twice, left out", cause);
  overlapSkipped_ = 0;

  bool filled = false;
  if (lag >= static_cast<double>(kImmediateGapNs)) {
    // Everything still waiting was captured before the gap, in its place.
    settleWindow();
    lag -= static_cast<double>(fill(lag, cause, step)) * nsPerFrame();
    filled = true;
  } else if (!window_.empty() && timeNs - window_.front().timeNs >= static_cast<double>(kConfirmNs) &&
             window_.size() >= 2) {
    // A lag that every block over the window shows is frames that never came.
    double least = lag;
    for (const Point& point : window_) least = std::min(least, point.lagNs);
    if (least > static_cast<double>(kLagThresholdNs)) {
      // The window's blocks were written too early by about that much: they
      // stay out of the fit.
      window_.clear();
      lag -= static_cast<double>(fill(least, cause, step)) * nsPerFrame();
      filled = true;
    }
  }
  if (filled || restarted) beginSettling(timeNs, cause);
  if (settling_) {
    const double settlingLag = timeNs - onLine(settling_->reference, static_cast<double>(position_));
    if (timeNs - settling_->startNs < static_cast<double>(kSettleNs) || settling_->lagsNs.size() < kSettleMinBlocks) {
      settling_->lagsNs.push_back(settlingLag);
    } else {
      const std::int64_t before = step.skipFrames;
      endSettling(frames, step);
      timeNs += static_cast<double>(step.skipFrames - before) * nsPerFrame();
      if (frames == 0) return step;
      // Measured from here on against the line the stretch was moved to.
      lag = timeNs - lineNs(static_cast<double>(position_));
    }
  }
  // An announced gap too short to fill at once is confirmed over the blocks
  // after it: its cause stays until it is filled or a block shows no lag.
  if (step.silenceFrames > 0 || lag <= static_cast<double>(kLagThresholdNs)) expected_.reset();

  window_.push_back(Point{position_, timeNs, lag});
  position_ += frames;
  while (window_.size() > 2 && window_.back().timeNs - window_[1].timeNs >= static_cast<double>(kConfirmNs)) {
    settle(window_.front());
    window_.pop_front();
  }

  if (!persistedOnce_ || lastSettledNs_ - lastPersistNs_ >= static_cast<double>(kPersistEveryNs)) {
    step.timingChanged = true;
    persistedOnce_ = true;
    lastPersistNs_ = lastSettledNs_;
  }
  return step;
}

std::optional<ChannelTiming> ChannelTimeline::timing() const {
  if (!origin_) return std::nullopt;
  ChannelTiming timing;
  // The start is where the first measured stretch puts frame 0.
  const double startNs = first_ ? first_->meanY - first_->meanX * nsPerFrame() : lineNs(0.0);
  timing.startNs = *origin_ + std::llround(startNs);
  // Gaps tell nothing about the clock: the rate is measured over the audio.
  const double span = measuredSpanNs();
  const std::optional<double> slope = fittedNsPerFrame();
  if (span >= static_cast<double>(kRecordedRateSpanNs) && slope) {
    timing.measuredRate = 1e9 / *slope;
    timing.measuredOverNs = std::llround(span);
  }
  return timing;
}

}  // namespace tolvex
