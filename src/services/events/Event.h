// SPDX-License-Identifier: MIT
#pragma once
// An event line's content: ordered keys with simple values. Key order on the
// wire follows insertion order; nothing downstream relies on it.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex {

using EventValue = std::variant<std::string, bool, std::int64_t, float, std::vector<std::string>>;

class Event {
 public:
  explicit Event(std::string kind) { fields_.emplace_back("event", std::move(kind)); }

  // Integers become 64-bit, floating-point values 32-bit floats, text strings.
  template <typename T>
  Event& with(std::string key, T value) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
      fields_.emplace_back(std::move(key), value);
    } else if constexpr (std::is_integral_v<V>) {
      fields_.emplace_back(std::move(key), static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<V>) {
      fields_.emplace_back(std::move(key), static_cast<float>(value));
    } else if constexpr (std::is_convertible_v<V, std::string>) {
      fields_.emplace_back(std::move(key), std::string(value));
    } else {
      fields_.emplace_back(std::move(key), std::vector<std::string>(std::move(value)));
    }
    return *this;
  }

  const std::vector<std::pair<std::string, EventValue>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, EventValue>> fields_;
};

}  // namespace tolvex
