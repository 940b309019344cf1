#include "base/thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace quorvel::thread {

std::string os_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::size_t end = kMaxNameBytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a
  // character's first byte.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

void set_current_name(const std::string& name) { pthread_setname_np(pthread_self(), os_name(name).c_str()); }

result::Error refused(std::string_view name, const std::system_error& e) {
  return result::Error(fmt::format("cannot start the thread \"{}\": {}", name, e.what()));
}

}  // namespace quorvel::thread
