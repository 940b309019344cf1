// The central status area's grids: the rows of each grid, label, value and
// colour, as pure functions of a statistics snapshot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "encoder/engine.hpp"
#include "ui/texts.hpp"

namespace quorvel::ui {

// One grid line: the label in weak text, the value in monospace text, in
// its colour when it has one.
struct Row {
  std::string label;
  std::string value;
  std::optional<Colour> colour;
  bool operator==(const Row&) const = default;
};

// The encoder's "Input" grid.
std::vector<Row> encoder_input_rows(const engine::Stats& s);
// The encoder's "Clocks" grid.
std::vector<Row> encoder_clock_rows(const engine::Stats& s);

}  // namespace quorvel::ui
