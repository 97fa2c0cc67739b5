#pragma once
// Process-wide tables of replaceable operations. Every call reaches the
// operating system through the current table; tests copy a table, replace
// one slot and install the copy with ScopedTable, which puts the original
// back when the test ends.

#include <cstdlib>
#include <utility>

#include "lib/core/error.h"

namespace tq::warden::provider {

// Table must have a static Default() and a Complete() that is true when no
// slot is empty.
template <class Table>
class Installed {
 public:
  static const Table& Get() { return slot(); }
  // Refuses a table with an empty slot.
  static core::Status Install(Table table) {
    if (!table.Complete()) return core::Fail("operation table has an empty slot");
    slot() = std::move(table);
    return core::Ok();
  }

 private:
  static Table& slot() {
    static Table current = Table::Default();
    return current;
  }
};

template <class Table>
class ScopedTable {
 public:
  explicit ScopedTable(Table replacement) : saved_(Installed<Table>::Get()) {
    if (!Installed<Table>::Install(std::move(replacement))) std::abort();  // a test bug: an empty slot
  }
  ~ScopedTable() { (void)Installed<Table>::Install(std::move(saved_)); }
  ScopedTable(const ScopedTable&) = delete;
  ScopedTable& operator=(const ScopedTable&) = delete;

 private:
  Table saved_;
};

}  // namespace tq::warden::provider
