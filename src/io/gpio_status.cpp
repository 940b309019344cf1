/*
 * Maps the two status records onto named fields for the record layer and owns the one status cell
 * of the process. Each table pairs a text key with a member pointer, `to_value` passes a status to
 * that layer, and `status` takes its copy through `status_cell`.
 */
#include "io/gpio_status.hpp"

#include <mutex>

#include "base/record.hpp"

namespace quorvel::gpio {

// The pointer has no name and is not read; its type alone picks this overload over the one for
// `Status`.
const record::Table<PinRow>& record_table(const PinRow*) {
  using R = PinRow;
  using record::field;
  static const record::Table<R> table{"PinRow",
                                      {
                                          field("kind", &R::kind),
                                          field("port", &R::port),
                                          field("state", &R::state),
                                      },
                                      record::Forms::object_only};
  return table;
}

const record::Table<Status>& record_table(const Status*) {
  using R = Status;
  using record::field;
  // Built at the first call and kept until the process ends, so the returned reference stays
  // valid. A member added to `Status` appears in the table only with an entry of its own here.
  static const record::Table<R> table{"Status",
                                      {
                                          field("enabled", &R::enabled),
                                          field("connected", &R::connected),
                                          field("device", &R::device),
                                          field("host", &R::host),
                                          field("caps", &R::caps),
                                          field("last_error", &R::last_error),
                                          field("connects", &R::connects),
                                          field("reconnects", &R::reconnects),
                                          field("commands", &R::commands),
                                          field("refused", &R::refused),
                                          field("lamp_writes", &R::lamp_writes),
                                          field("last_command", &R::last_command),
                                          field("inputs", &R::inputs),
                                          field("outputs", &R::outputs),
                                          field("pins", &R::pins),
                                      },
                                      record::Forms::object_only};
  return table;
}

// The qualified call matters: a plain `to_value(status)` would pick this very function and
// recurse.
json::Value to_value(const Status& status) { return record::to_value(status); }

status::Cell<Status>& status_cell() {
  static status::Cell<Status> cell;
  return cell;
}

Status status() { return status_cell().snapshot(); }

}  // namespace quorvel::gpio
