// File helpers: whole-file reads and crash-safe replacement of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace quorvel::files {

// The whole file as bytes; errors are the system's text.
result::Result<std::string> read_all(const std::string& path);

// The whole of a regular file of at most `limit` bytes, for files a person
// names: anything else is refused before it is read, so a FIFO or a device
// never holds the caller and a huge file never fills memory. Errors: "not a
// regular file", "larger than {limit}" (in MiB, KiB or bytes) and the
// system's text.
result::Result<std::string> read_regular(const std::string& path, std::size_t limit);

// What tells one version of a file from the next: a replaced file has
// another inode, a rewritten one another size or modification time.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const Stamp&) const = default;
};

// The file's stamp, or nothing when it cannot be looked at (missing).
std::optional<Stamp> stamp(const std::string& path);

// A file read from its start in pieces of the caller's size, so that a large
// file never has to be held whole. Errors are the system's text.
class Reader {
 public:
  static result::Result<Reader> open(const std::string& path);

  Reader(Reader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Fills `dst` as far as the file goes; fewer bytes only at its end.
  result::Result<std::size_t> read(std::span<std::uint8_t> dst);

 private:
  explicit Reader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct WriteOptions {
  // Mode of a file that does not exist yet; an existing file keeps its own
  // unless `force_mode` is set.
  unsigned new_mode = 0644;
  // The new contents get `new_mode` even where the file existed (a private
  // file must not inherit a wider mode from its predecessor).
  bool force_mode = false;
  // A symbolic link at the target: followed and its target replaced (the
  // configuration document's rule, for files a person names), or refused
  // with an error naming the path (files the program keeps beside the
  // configuration, where a link may have been planted).
  bool follow_link = false;
  // Runs once the new contents are on disk in the temporary file, before it
  // replaces the target; a failure abandons the write (used by tests to stand
  // for a crash at that moment).
  std::function<result::Status()> before_commit;
};

// Replaces the file at `path` with `bytes`: the bytes go to a temporary file
// in the same folder, are flushed to disk and the temporary file is renamed
// over the target, so a reader sees the old or the new contents, never a
// mixture. A symbolic link at the target is refused unless
// `options.follow_link` is set.
result::Status write_atomic(const std::string& path, std::string_view bytes,
                            const WriteOptions& options = {});

// Opens `path` for appending, creating it with `mode` when it is missing; a
// symbolic link in its place is never followed. Answers the descriptor, or
// an error naming the path.
result::Result<int> open_append(const std::string& path, unsigned mode, bool read_too = false);

// The refusal of a symbolic link found where a file or folder of ours
// goes: "{path} is a symbolic link (not followed)".
result::Error link_in_the_way(const std::string& path);

// Gives the file `from` the name `to` unless a file of that name exists:
// an existing file is never replaced (the error is then the system's "File
// exists"). The new name is on disk when this returns.
result::Status rename_no_replace(const std::string& from, const std::string& to);

// Creates `folder` and any missing parent, each new one readable by its
// owner only (0700, whatever the umask); folders that exist keep their
// mode. A symbolic link in place of `folder` itself is refused.
result::Status create_private_dirs(const std::string& folder);

// Removes the temporary files that `write_atomic` left in `folder` for the
// targets `ours` accepts (by file name) when the process that made them is
// gone (a crash during a save); a live process's, this one's included, stay.
// Answers how many were removed.
std::size_t remove_stale_temps(const std::string& folder, const std::function<bool(std::string_view)>& ours);

}  // namespace quorvel::files
