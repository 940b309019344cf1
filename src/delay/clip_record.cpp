// The dump record file's form: the record table and the strict reader of a
// record file's bytes. Thread-less and free of the clip writer's
// dependencies, so the reader can be fuzzed on its own.
#include "delay/clip.hpp"

#include "base/json.hpp"
#include "base/record.hpp"

namespace quorvel::clip {

// The pointer is never read; its type alone says which record's table is wanted, which is why
// read_record can pass a null one.
const record::Table<DumpRecord>& record_table(const DumpRecord*) {
  using R = DumpRecord;
  using record::field;
  using record::required;
  // Built once, on the first call, and shared after that. Only channel and requested_s are not
  // marked required. The order matters as well as the names, since read_record also lets an array
  // through.
  static const record::Table<R> table{"DumpRecord", {
      required(field("name", &R::name)),
      field("channel", &R::channel),
      required(field("ts", &R::ts)),
      required(field("utc", &R::utc)),
      required(field("unix", &R::unix)),
      required(field("origin", &R::origin)),
      required(field("principal", &R::principal)),
      required(field("channel_name", &R::channel_name)),
      field("requested_s", &R::requested_s),
      required(field("seconds", &R::seconds)),
      required(field("frames", &R::frames)),
      required(field("clip_frames", &R::clip_frames)),
      required(field("depth_before_s", &R::depth_before_s)),
      required(field("depth_after_s", &R::depth_after_s)),
      required(field("width", &R::width)),
      required(field("height", &R::height)),
      required(field("fps", &R::fps)),
      required(field("audio_rate", &R::audio_rate)),
      required(field("audio_channels", &R::audio_channels)),
      required(field("clip_s", &R::clip_s)),
      required(field("bytes", &R::bytes)),
      required(field("codec", &R::codec)),
      required(field("status", &R::status)),
      required(field("note", &R::note)),
      required(field("write_s", &R::write_s)),
  }};
  return table;
}

// A key given twice is refused at parsing, so no value can silently replace another.
result::Result<DumpRecord> read_record(std::string_view bytes) {
  auto value = json::parse(bytes, {json::DuplicateKeys::refuse});
  if (!value) return value.error();
  // An array has no keys to show what is absent, so its length must match the table's 25 fields
  // exactly; 24 or 26 elements are an error. The number in the message is written out by hand and
  // has to follow when a field is added or removed.
  if (value->is_array() && value->size() != record_table(static_cast<const DumpRecord*>(nullptr)).fields().size()) {
    return json::invalid_length(value->size(), "struct DumpRecord with 25 elements");
  }
  return record::from_value<DumpRecord>(*value);
}

}  // namespace quorvel::clip
