// SPDX-License-Identifier: MIT
#pragma once
// A sample rate as the taps write it in log lines: a decimal number with at
// least one digit after the point (48000.0, 44100.0, 22050.5).
#include <string>

namespace tolvex {

std::string rateText(double hz);

}  // namespace tolvex
