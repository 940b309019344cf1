// The desktop window: opens it, runs its frames on the caller's thread until
// the operator closes it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quorvel::controller {
class Controller;
}

namespace quorvel::ui {

// The window's fixed parameters.
inline constexpr const char* kTitle = "quorvel";
inline constexpr int kWidth = 1180;
inline constexpr int kHeight = 760;
inline constexpr int kMinWidth = 900;
inline constexpr int kMinHeight = 600;
// The longest wait for input between two frames: the status refreshes at
// least twice a second without input.
inline constexpr double kIdleWait_s = 0.5;

// Opens the window, draws it until it is closed (WM_DELETE_WINDOW) and
// closes it again. Must run on the main thread. When the window cannot be
// opened: "ui: {the toolkit's error}". Nothing is saved at exit.
result::Status run(std::shared_ptr<controller::Controller> controller, std::optional<std::string> web_address);

}  // namespace quorvel::ui
