// SPDX-License-Identifier: MIT
#pragma once
// The system-audio capture settings the recorder asks for (the tap's own),
// and the stream calls that complete through a callback, run and waited for
// (30 s).
#include <optional>

#include "platform/SystemAudioCapture.h"
#include "services/ServiceError.h"

namespace tolvex::test {

StreamConfiguration systemAudioSettings();
std::optional<ServiceError> startAndWait(CaptureStream& stream);
std::optional<ServiceError> stopAndWait(CaptureStream& stream);

}  // namespace tolvex::test
