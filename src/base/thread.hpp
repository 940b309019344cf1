// Named threads: every component starts its threads here, so each carries
// the system's name for it ("venc", "srt-rx", "dfill") in the tools that
// list threads, shortened the same way everywhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.hpp"

namespace quorvel::thread {

// The longest name Linux keeps for a thread, in bytes.
inline constexpr std::size_t kMaxNameBytes = 15;

// `name` cut to kMaxNameBytes bytes, never inside a UTF-8 character.
std::string os_name(std::string_view name);

// Gives the calling thread `name` (as `os_name` gives it).
void set_current_name(const std::string& name);

// The error of a thread the system refused: "cannot start the thread
// \"NAME\": why".
result::Error refused(std::string_view name, const std::system_error& e);

// Starts `body` (any callable, move-only ones too) on a new thread that
// carries `name`.
template <class Body>
result::Result<std::thread> spawn(std::string_view name, Body&& body) {
  try {
    return std::thread([os = os_name(name), body = std::forward<Body>(body)]() mutable {
      set_current_name(os);
      body();
    });
  } catch (const std::system_error& e) {
    return refused(name, e);
  }
}

// Starts one named thread; an error when the system refuses. Components
// that start several threads take one, so that tests can refuse a chosen
// name.
using Spawn = std::function<result::Result<std::thread>(const std::string& name, std::function<void()> body)>;
inline result::Result<std::thread> spawn_thread(const std::string& name, std::function<void()> body) {
  return spawn(name, std::move(body));
}

}  // namespace quorvel::thread
