// Forward declaration of record tables, for headers that declare a record's
// `record_table` without pulling in the JSON library.
#pragma once

namespace quorvel::record {
template <class R>
class Table;
}  // namespace quorvel::record
