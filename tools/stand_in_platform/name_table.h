// Names of an enum's values as the scenario files and the control endpoint
// spell them, looked up in a table of {value, name} pairs (a std::array or a
// plain array).
#pragma once

#include <optional>
#include <ranges>
#include <string_view>

namespace livekeep::stand_in {

template <typename Table, typename Enum = typename std::ranges::range_value_t<Table>::first_type>
std::optional<Enum> value_named(const Table& names, std::string_view name) {
  for (const auto& [value, text] : names) {
    if (text == name) return value;
  }
  return std::nullopt;
}

// The empty text for a value the table does not hold.
template <typename Enum, typename Table>
std::string_view name_of(const Table& names, Enum value) {
  for (const auto& [v, text] : names) {
    if (v == value) return text;
  }
  return {};
}

}  // namespace livekeep::stand_in
