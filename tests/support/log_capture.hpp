// Captures the process log's records while alive (any thread may log), one
// line per record: "{level} {message}" ("warning alarm raised: ...").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace quorvel::test {

class LogCapture {
 public:
  explicit LogCapture(std::size_t keep = 65536)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(keep)) {
    sink_->set_pattern("%l %v");
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, oldest first, each "{level} {message}".
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }
  // The records joined by line breaks.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }
  // How many records carry exactly the message `message`, whatever their
  // level.
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
      const std::size_t space = line.find(' ');
      n += space != std::string::npos && line.compare(space + 1, std::string::npos, message) == 0;
    }
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace quorvel::test
