// The desktop window: opens it, runs its frames on the caller's thread until
// the operator closes it.
#pragma once

#include <atomic>
#include <functional>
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

class App;

// Looks on at the frames of a window (the screenshot test, the frame
// benchmark): `begin` once a frame has begun, before the panels are drawn;
// `end` once the frame is in the back buffer, before the buffers swap. An
// `end` that answers false closes the window.
struct FrameWatch {
  std::function<void(App&)> begin;
  std::function<bool(App&)> end;
};

// Opens the window, draws it until it is closed (WM_DELETE_WINDOW) or
// `stop` is seen raised (within one idle wait), and closes it again. Must
// run on the main thread. When the window cannot be opened: "ui: {the
// toolkit's error}". Nothing is saved at exit.
result::Status run(std::shared_ptr<controller::Controller> controller, std::optional<std::string> web_address,
                   const std::atomic<bool>& stop, const FrameWatch& watch = {});

}  // namespace quorvel::ui
