// TCP control's line interpreter, private to it and its server: the words
// of a line and what the STATUS push reads of a channel. The interpreter
// itself (`handle` and its helpers, declared in tcp.hpp) lives in
// tcp_lines.cpp; the listener and its sessions in tcp.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "components/tcp.hpp"

namespace quorvel::tcp {

// The line split at runs of white space.
std::vector<std::string_view> words_of(std::string_view line);

// Whether `word` is `keyword` (upper case) in any case.
bool is(std::string_view word, std::string_view keyword);

// Every CR and LF as a space: a reply stays one line whatever it carries.
std::string one_line(std::string text);

// What the state word and the push read of a channel's delay record.
struct DelayView {
  std::string state;
  double depth_s = 0.0;
  double protection_s = 0.0;
  bool censor_active = false;
  std::string censor_kind;
  bool slate_active = false;
  std::string maintain_state;
};

// Copies the fields under the record's lock, and only them.
DelayView view_of(const controller::Channel& channel);

// The channel's state word ("STOPPED" while its delay does not run).
std::string word_of(const controller::Channel& channel, const DelayView& view);

}  // namespace quorvel::tcp
