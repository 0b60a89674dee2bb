// SPDX-License-Identifier: MIT
#include "logic/capture/RateText.h"

#include <charconv>

namespace tolvex {

std::string rateText(double hz) {
  char digits[64];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, hz);
  std::string text(digits, error == std::errc() ? end : digits);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";  // not for 1e+30, inf or nan
  return text;
}

}  // namespace tolvex
