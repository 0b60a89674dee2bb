// SPDX-License-Identifier: MIT
#include "logic/capture/CaptureController.h"

#include <algorithm>

#include "services/events/Output.h"

namespace tolvex {

// Keeps one active session and hands its slow work to async_, while session_ itself changes on the
// main queue. A session leaves through stop(), by being replaced, or through its leave hook, which
// posts back to that queue. made_ remembers sessions weakly after they leave, so isRecording() can
// still find one that is finishing.
CaptureController::CaptureController(TaskQueue& mainQueue, SessionFactory makeSession, SalvageAction salvage,
                                     AsyncRunner async, ExitAction exit)
    : mainQueue_(mainQueue),
      makeSession_(std::move(makeSession)),
      salvage_(std::move(salvage)),
      async_(std::move(async)),
      exit_(std::move(exit)) {}

void CaptureController::start(const Layout& layout) {
  // The session's leave hook knows its session only weakly: the session holds
  // the hook, and a strong reference would keep both alive forever.
  auto self = std::make_shared<std::weak_ptr<RecordingSession>>();
  LeaveSession leave = [this, self] {
    mainQueue_.post([this, self] {
      const auto which = self->lock();
      // A late leave from a replaced session no longer matches session_, so it cannot clear the
      // newer one.
      if (which && which == session_) session_.reset();
    });
  };
  auto fresh = makeSession_(layout, std::move(leave));
  *self = fresh;
  std::erase_if(made_, [](const Made& m) { return m.session.expired(); });
  made_.push_back({layout, fresh});
  session_ = fresh;
  async_([fresh] { fresh->start(); });
}

void CaptureController::stop() {
  if (!session_) {
    fail("protocol", "stop with no active session");
    return;
  }
  auto stopping = std::move(session_);
  session_.reset();
  async_([stopping] { stopping->stop(); });
}

void CaptureController::salvage(const Layout& layout) { salvage_(layout); }

void CaptureController::exit() { exit_(0); }

bool CaptureController::isRecording(const Layout& layout) {
  // Normalizing lets differently spelled paths match, such as a/./b and a/b.
  const auto target = layout.micFile().lexically_normal();
  bool found = false;
  runSync(mainQueue_, [&] {
    found = std::any_of(made_.begin(), made_.end(), [&](const Made& m) {
      // Expired entries stay in made_ until the next start(), so they are skipped here.
      return !m.session.expired() && m.layout.micFile().lexically_normal() == target;
    });
  });
  return found;
}

}  // namespace tolvex
