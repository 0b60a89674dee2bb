// SPDX-License-Identifier: MIT
#pragma once
// One recording of one meeting: the two taps writing the meeting's channel
// files, the live level events, and at stop the merge, the analysis and the
// "stopped" report.
//
// Threads: start(), stop() and abandon() run on worker threads. The level
// fields, the level timer and the taps' failure callbacks live on the main
// queue; the timer takes the levels from the taps' writers.
// start() runs to its end before stop() or abandon() begins, whatever order
// they were launched in, so a stream started late never outlives its stop and
// "started" never follows "stopped".
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "logic/capture/CaptureOutput.h"
#include "logic/capture/ChannelFile.h"
#include "logic/capture/DiskSpaceWatch.h"
#include "logic/capture/Layout.h"
#include "logic/capture/MicTap.h"
#include "logic/capture/RecordingSession.h"
#include "logic/capture/SystemAudioTap.h"
#include "logic/mixdown/AudioMerger.h"
#include "platform/MicrophoneInput.h"
#include "platform/SystemAudioSource.h"
#include "services/disk/FreeSpace.h"
#include "services/runloop/TaskQueue.h"

namespace tolvex {

// What a session is made of. Everything referred to must outlive the sessions.
struct CaptureServices {
  std::function<std::unique_ptr<MicrophoneInput>()> makeMicrophone;
  SystemAudioSource* systemAudio = nullptr;
  TaskQueue* mainQueue = nullptr;
  ChannelFileMaker makeFile = realChannelFiles();
  std::function<MergeReport(const std::filesystem::path& mic, const std::filesystem::path& system,
                            const std::filesystem::path& wav, const MergeOptions& options)>
      merge = &AudioMerger::merge;
  std::function<std::vector<float>(const std::filesystem::path& wav)> speechDuty = &AudioMerger::speechDuty;
  DiskSpaceWatch::FreeSpace freeSpace = &freeBytes;
  CaptureOutput output = CaptureOutput::standard();
};

class Session final : public RecordingSession, public std::enable_shared_from_this<Session> {
 public:
  // leave takes this session out of the controller's `session` (used when the
  // system-audio tap cannot start).
  static std::shared_ptr<Session> make(const Layout& layout, const CaptureServices& services, LeaveSession leave);
  ~Session() override;

  // Before start() opens any file: replaced has its taps stopped (no merge, no
  // report), and each of earlier is waited for until it no longer uses its
  // files. Call before start() is launched.
  void follow(std::shared_ptr<Session> replaced, std::vector<std::shared_ptr<Session>> earlier);

  void start() override;
  void stop() override;
  // Stops the taps of a session that was replaced while recording: nothing is
  // merged, reported or deleted. Waits for a start() under way first.
  void abandon();
  // Waits until the session no longer writes or reads its channel files: its
  // stop() or abandon() has finished, or its start() failed in a way that
  // closed them.
  void waitUntilFilesReleased();

  const Layout& layout() const { return layout_; }

  static constexpr std::chrono::duration<double> kLevelInterval{1.0 / 12.0};

 private:
  friend class SessionPeer;
  Session(const Layout& layout, const CaptureServices& services, LeaveSession leave);

  void startTaps();
  void runStop();
  void dropLevelTimer();
  double growthRate() const;
  void tick();
  void markFilesReleased();
  void waitForStart(std::unique_lock<std::mutex>& lock);

  Layout layout_;
  CaptureServices services_;
  TaskQueue& mainQueue_;
  LeaveSession leave_;
  std::shared_ptr<MicTap> mic_;
  std::shared_ptr<SystemAudioTap> system_;

  // The level one channel reports at each tick: the loudest block written
  // since the last tick. The server hands audio over in fragments that need
  // not line up with the ticks, so a tick may fall between two blocks of
  // continuous sound: a tick that saw no block reports what the last tick
  // reported (the block is late, not silent), once. A second tick in a row
  // without a block reports 0: no audio is arriving, which is silence.
  struct TickLevel {
    float loudest = 0.0f;   // since the last tick
    bool heard = false;     // a block came since the last tick
    float reported = 0.0f;  // at the last tick
    bool carried = false;   // the last tick had no block and repeated the one before
    void hear(float level);
    float tick();
  };

  // Main queue only.
  std::unique_ptr<RepeatingTimer> levelTimer_;
  std::unique_ptr<DiskSpaceWatch> diskWatch_;
  TickLevel micLevel_;
  TickLevel systemLevel_;

  // Who goes first; guarded by lifecycle_.
  std::mutex lifecycle_;
  std::condition_variable lifecycleChanged_;
  bool startDone_ = false;
  bool ending_ = false;  // stop() or abandon() has begun
  bool filesReleased_ = false;
  std::shared_ptr<Session> replaced_;
  std::vector<std::shared_ptr<Session>> earlier_;
};

}  // namespace tolvex
