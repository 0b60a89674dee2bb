// SPDX-License-Identifier: MIT
#include "logic/capture/Session.h"

#include <system_error>

#include "logic/capture/DiskSpace.h"
#include "services/events/Output.h"

namespace tolvex {

std::shared_ptr<Session> Session::make(const Layout& layout, const CaptureServices& services, LeaveSession leave) {
  return std::shared_ptr<Session>(new Session(layout, services, std::move(leave)));
}

Session::Session(const Layout& layout, const CaptureServices& services, LeaveSession leave)
    : layout_(layout),
      services_(services),
      mainQueue_(*services.mainQueue),
      leave_(std::move(leave)),
      mic_(MicTap::make(services.makeInputEngine(), *services.mainQueue, services.makeFile)),
      system_(SystemAudioTap::make(*services.systemAudio, *services.mainQueue)) {}

Session::~Session() = default;

void Session::follow(std::shared_ptr<Session> replaced, std::vector<std::shared_ptr<Session>> earlier) {
  std::lock_guard lock(lifecycle_);
  replaced_ = std::move(replaced);
  earlier_ = std::move(earlier);
}

void Session::waitForStart(std::unique_lock<std::mutex>& lock) {
  lifecycleChanged_.wait(lock, [this] { return startDone_; });
}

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
  startDone_ = true;
  lifecycleChanged_.notify_all();
}

void Session::startTaps() {
  mic_->onFailure = [](const std::string& message) { fail("mic", message); };
  system_->onFailure = [](const std::string& message) { fail("system", message); };
  const std::weak_ptr<Session> weak = weak_from_this();
  // A level that is not a number compares false and never replaces the stored one.
  mic_->onLevel = [weak](float level) {
    if (auto self = weak.lock(); self && level >= self->lastMicLevel_) self->lastMicLevel_ = level;
  };
  system_->onLevel = [weak](float level) {
    if (auto self = weak.lock(); self && level >= self->lastSystemLevel_) self->lastSystemLevel_ = level;
  };

  try {
    mic_->start(layout_.micFile());
  } catch (const std::exception& error) {
    fail("mic", error.what());
    return;
  }

  try {
    system_->start(layout_.systemFile());
  } catch (const std::exception& error) {
    mic_->stop();
    if (leave_) leave_();
    std::error_code ignored;
    std::filesystem::remove(layout_.micFile(), ignored);
    fail("system", error.what());
    markFilesReleased();
    return;
  }

  mainQueue_.post([weak] {
    const auto self = weak.lock();
    if (!self) return;
    const auto interval = std::chrono::duration_cast<Duration>(kLevelInterval);
    self->levelTimer_ = self->mainQueue_.startRepeating(interval, Duration::zero(), [weak] {
      if (auto ticking = weak.lock()) ticking->tick();
    });
    self->diskWatch_ = std::make_unique<DiskSpaceWatch>(
        self->mainQueue_, self->layout_.micFile().parent_path(), [weak] {
          const auto alive = weak.lock();
          return alive ? alive->growthRate() : 0.0;
        },
        self->services_.freeSpace);
  });
  emit(Event("started"));
}

double Session::growthRate() const {
  // Float32 files: the microphone's at its rate (counted as one channel, as
  // the tap tells no channel count), system audio's in the stream's format.
  const StreamConfiguration system = SystemAudioTap::streamConfiguration();
  return channelBytesPerSecond(AudioFormat::float32(mic_->sampleRate(), 1)) +
         channelBytesPerSecond(AudioFormat::float32(system.sampleRate, system.channelCount));
}

void Session::tick() {
  emit(Event("level").with("mic", lastMicLevel_).with("system", lastSystemLevel_));
  lastMicLevel_ = 0.0f;
  lastSystemLevel_ = 0.0f;
}

void Session::dropLevelTimer() {
  // The timer lives on the main queue; so does its removal, after its creation.
  mainQueue_.post([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    const std::unique_ptr<RepeatingTimer> timer = std::move(self->levelTimer_);
    if (timer) timer->cancel();
    self->diskWatch_.reset();
  });
}

void Session::stop() {
  {
    std::unique_lock lock(lifecycle_);
    waitForStart(lock);
    ending_ = true;
  }
  runStop();
  markFilesReleased();
}

void Session::runStop() {
  dropLevelTimer();
  mic_->stop();
  system_->stop();

  MergeReport report;
  try {
    report = services_.merge(layout_.micFile(), layout_.systemFile(), layout_.wavFile(),
                             MergeOptions{layout_.echoCancel});
  } catch (const std::exception& error) {
    fail("merge", error.what());
    return;
  }
  std::vector<float> duty;
  try {
    duty = services_.speechDuty(layout_.wavFile());
  } catch (const std::exception& error) {
    fail("merge", error.what());
    return;
  }

  std::error_code ignored;
  std::filesystem::remove(layout_.micFile(), ignored);
  std::filesystem::remove(layout_.systemFile(), ignored);

  Event stopped("stopped");
  stopped.with("wav", layout_.wavFile().string());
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
  emit(stopped);
}

void Session::abandon() {
  {
    std::unique_lock lock(lifecycle_);
    waitForStart(lock);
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
