// File helpers: whole-file reads and crash-safe replacement of a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::files {

// The whole file as bytes; errors are the system's text.
result::Result<std::string> read_all(const std::string& path);

struct WriteOptions {
  // Mode of a file that does not exist yet; an existing file keeps its own
  // unless `force_mode` is set.
  unsigned new_mode = 0644;
  // The new contents get `new_mode` even where the file existed (a private
  // file must not inherit a wider mode from its predecessor).
  bool force_mode = false;
  // Runs once the new contents are on disk in the temporary file, before it
  // replaces the target; a failure abandons the write (used by tests to stand
  // for a crash at that moment).
  std::function<result::Status()> before_commit;
};

// Replaces the file at `path` with `bytes`: the bytes go to a temporary file
// in the same folder, are flushed to disk and the temporary file is renamed
// over the target, so a reader sees the old or the new contents, never a
// mixture. A symbolic link is followed and its target replaced.
result::Status write_atomic(const std::string& path, std::string_view bytes,
                            const WriteOptions& options = {});

}  // namespace quorvel::files
