#pragma once
// The property addresses call watch reads, as four-character codes. The
// decimal values show up in the log line of a failed listener registration.
#include "platform/AudioObjectModel.h"

namespace tolvex::callwatch {

// The system object's list of client processes of the sound system.
inline constexpr AudioPropertySelector processObjectListSelector = fourCharCode("prs#");  // 1886548771
// The system object's list of devices.
inline constexpr AudioPropertySelector devicesSelector = fourCharCode("dev#");  // 1684370979
// A process object's flag: it is capturing audio input right now.
inline constexpr AudioPropertySelector isRunningInputSelector = fourCharCode("piri");
// A process object's application identifier (a PropertyString).
inline constexpr AudioPropertySelector bundleIdSelector = fourCharCode("pbid");
// A device's streams; in the input scope, its input streams.
inline constexpr AudioPropertySelector streamsSelector = fourCharCode("stm#");
// A device's flag: it is running for some process.
inline constexpr AudioPropertySelector deviceIsRunningSomewhereSelector = fourCharCode("gone");  // 1735356005

inline constexpr AudioPropertyScope globalScope = fourCharCode("glob");
inline constexpr AudioPropertyScope inputScope = fourCharCode("inpt");
inline constexpr AudioPropertyScope outputScope = fourCharCode("outp");

inline constexpr std::uint32_t mainElement = 0;

static_assert(processObjectListSelector == 1886548771u);
static_assert(devicesSelector == 1684370979u);
static_assert(deviceIsRunningSomewhereSelector == 1735356005u);

}  // namespace tolvex::callwatch
