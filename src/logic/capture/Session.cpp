// SPDX-License-Identifier: MIT
#include "logic/capture/Session.h"

#include <system_error>

#include "logic/capture/DiskSpace.h"
#include "services/events/Output.h"
#include "services/runloop/ThreadCheck.h"

namespace tolvex {

// The constructor is private, so make_shared cannot reach it. Shared ownership is required: the
// queued tasks get at the session through weak_from_this().
std::shared_ptr<Session> Session::make(const Layout& layout, const CaptureServices& services, LeaveSession leave) {
  return std::shared_ptr<Session>(new Session(layout, services, std::move(leave)));
}

Session::Session(const Layout& layout, const CaptureServices& services, LeaveSession leave)
    : layout_(layout),
      services_(services),
      mainQueue_(*services.mainQueue),
      leave_(std::move(leave)),
      mic_(MicTap::make(services.makeMicrophone(), *services.mainQueue, services.makeFile, services.output)),
      system_(SystemAudioTap::make(*services.systemAudio, *services.mainQueue, services.output)) {}

Session::~Session() = default;

// Only stores the predecessors; start() takes them out under the same lock and does the waiting.
void Session::follow(std::shared_ptr<Session> replaced, std::vector<std::shared_ptr<Session>> earlier) {
  std::lock_guard lock(lifecycle_);
  replaced_ = std::move(replaced);
  earlier_ = std::move(earlier);
}

// The caller holds lifecycle_ through lock. startDone_ never goes back to false, so once start()
// has finished this returns at once; before that it blocks, so a start() must have been launched.
void Session::waitForStart(std::unique_lock<std::mutex>& lock) {
  lifecycleChanged_.wait(lock, [this] { return startDone_; });
}

// Takes lifecycle_ itself, so it must not be called with that mutex held.
void Session::markFilesReleased() {
  std::lock_guard lock(lifecycle_);
  filesReleased_ = true;
  lifecycleChanged_.notify_all();
}

void Session::waitUntilFilesReleased() {
  std::unique_lock lock(lifecycle_);
  lifecycleChanged_.wait(lock, [this] { return filesReleased_; });
}

void Session::start() {
  std::shared_ptr<Session> replaced;
  std::vector<std::shared_ptr<Session>> earlier;
  {
    std::lock_guard lock(lifecycle_);
    // Moved out so the waiting below happens without our lock, and so this session does not keep
    // its predecessors alive.
    replaced = std::move(replaced_);
    earlier = std::move(earlier_);
  }
  // Two taps must never write one file: whoever recorded before us lets go
  // of its files before ours are (re)created.
  if (replaced) replaced->abandon();
  for (const auto& session : earlier) session->waitUntilFilesReleased();
  replaced.reset();
  earlier.clear();

  startTaps();

  std::lock_guard lock(lifecycle_);
  // Set even when the taps failed to start; otherwise stop() and abandon() would wait forever.
  startDone_ = true;
  lifecycleChanged_.notify_all();
}

void Session::startTaps() {
  const CaptureOutput& output = services_.output;
  mic_->channel().onFailure = [output](const std::string& message) { output.fail("mic", message); };
  system_->channel().onFailure = [output](const std::string& message) { output.fail("system", message); };
  const std::weak_ptr<Session> weak = weak_from_this();

  try {
    mic_->start(layout_.micFile());
  } catch (const std::exception& error) {
    // The files are not marked released here: a later stop() or abandon() does that.
    output.fail("mic", error.what());
    return;
  }

  try {
    system_->start(layout_.systemFile());
  } catch (const std::exception& error) {
    // The microphone is already recording, so its file has to be closed before it is removed
    // below.
    mic_->stop();
    if (leave_) leave_();
    std::error_code ignored;
    std::filesystem::remove(layout_.micFile(), ignored);
    output.fail("system", error.what());
    // Comes after the removal: a session waiting for these files may create its own under the same
    // name as soon as this is set.
    markFilesReleased();
    return;
  }

  // Posted because the timer and the disk watch belong to the main queue. Holding only weak
  // references, the tasks do not extend the session's life.
  mainQueue_.post([weak] {
    const auto self = weak.lock();
    if (!self) return;
    const auto interval = std::chrono::duration_cast<Duration>(kLevelInterval);
    self->levelTimer_ = self->mainQueue_.startRepeating(interval, Duration::zero(), [weak] {
      if (auto ticking = weak.lock()) ticking->tick();
    });
    self->diskWatch_ = std::make_unique<DiskSpaceWatch>(
        self->mainQueue_, self->layout_.micFile().parent_path(),
        [weak] {
          // A firing can outlast the session. A rate of 0 makes diskSpaceNote() return nothing, so
          // no line is logged.
          const auto alive = weak.lock();
          return alive ? alive->growthRate() : 0.0;
        },
        self->services_.freeSpace);
  });
  output.emit(Event("started"));
}

void Session::TickLevel::hear(float level) {
  heard = true;
  // A level that is not a number compares false and never replaces the stored one.
  if (level >= loudest) loudest = level;
}

// A block at 0.4 followed by three empty ticks reports 0.4, 0.4, 0, 0; a block at 0.2 after that
// reports 0.2 and allows one repeat again.
float Session::TickLevel::tick() {
  if (heard) {
    reported = loudest;
    carried = false;
  } else if (!carried) {
    carried = true;  // reported stays: one late block is not silence
  } else {
    reported = 0.0f;
  }
  loudest = 0.0f;
  heard = false;
  return reported;
}

double Session::growthRate() const {
  // The microphone's file in the format it was made in; system audio's file
  // is made by its first block, in the format every capture asks for.
  return mic_->channel().bytesPerSecond() + channelBytesPerSecond(SystemAudioTap::captureFormat());
}

void Session::tick() {
  TOLVEX_ON_QUEUE(mainQueue_);
  // The writers' meters hold the loudest block since the last tick.
  if (const auto level = mic_->channel().takeLevel()) micLevel_.hear(*level);
  if (const auto level = system_->channel().takeLevel()) systemLevel_.hear(*level);
  const float mic = micLevel_.tick();
  const float system = systemLevel_.tick();
  services_.output.emit(Event("level").with("mic", mic).with("system", system));
}

void Session::dropLevelTimer() {
  // The timer lives on the main queue; so does its removal, after its creation.
  mainQueue_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    TOLVEX_ON_QUEUE(self->mainQueue_);
    // Moving the timer out leaves levelTimer_ null, so a second drop finds nothing to cancel.
    const std::unique_ptr<RepeatingTimer> timer = std::move(self->levelTimer_);
    if (timer) timer->cancel();
    self->diskWatch_.reset();
  });
}

void Session::stop() {
  {
    std::unique_lock lock(lifecycle_);
    waitForStart(lock);
    // Set under the lock, so an abandon() arriving from now on waits for this stop instead of
    // stopping the taps itself.
    ending_ = true;
  }
  runStop();
  markFilesReleased();
}

void Session::runStop() {
  dropLevelTimer();
  // Both taps close their files here, before the merge reads them.
  mic_->stop();
  system_->stop();

  MergeReport report;
  try {
    report =
        services_.merge(layout_.micFile(), layout_.systemFile(), layout_.wavFile(), MergeOptions{layout_.echoCancel});
  } catch (const std::exception& error) {
    // Returning here keeps the channel files, so the recorded audio survives a failed merge.
    services_.output.fail("merge", error.what());
    return;
  }
  std::vector<float> duty;
  try {
    duty = services_.speechDuty(layout_.wavFile());
  } catch (const std::exception& error) {
    // The WAV exists by now, but the channel files are still kept and the failure is reported
    // under "merge" too.
    services_.output.fail("merge", error.what());
    return;
  }

  std::error_code ignored;
  // Reached only when both merge and analysis succeeded. A failed removal is ignored, so "stopped"
  // still goes out.
  std::filesystem::remove(layout_.micFile(), ignored);
  std::filesystem::remove(layout_.systemFile(), ignored);

  Event stopped("stopped");
  stopped.with("wav", layout_.wavFile().string());
  // The first entry is the microphone, the second system audio; a missing one counts as 0. A
  // single entry of 0.6 gives micDuty 0.6 and systemDuty 0.
  if (duty.empty()) {
    stopped.with("micDuty", 0);
  } else {
    stopped.with("micDuty", duty[0]);
  }
  if (duty.size() < 2) {
    stopped.with("systemDuty", 0);
  } else {
    stopped.with("systemDuty", duty[1]);
  }
  stopped.with("micGain", report.micGain)
      .with("systemGain", report.systemGain)
      .with("deviceChanged", mic_->deviceChangedMidRecording());
  // Emitted before stop() marks the files released, so a session waiting for them cannot report
  // "started" first.
  services_.output.emit(stopped);
}

void Session::abandon() {
  {
    std::unique_lock lock(lifecycle_);
    waitForStart(lock);
    // Either a stop() or another abandon() is at work, and its end is awaited, or the files are
    // already free and the wait returns at once.
    if (ending_ || filesReleased_) {
      lifecycleChanged_.wait(lock, [this] { return filesReleased_; });
      return;
    }
    ending_ = true;
  }
  dropLevelTimer();
  mic_->stop();
  system_->stop();
  markFilesReleased();
}

}  // namespace tolvex
