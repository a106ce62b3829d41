#pragma once

#include <QString>

#include <optional>

namespace ql::datastore {

// What the repair of a damaged store did when it was opened.
struct StoreRepairReport
{
    // The damaged store file, renamed beside the store (its -wal and -shm carry the same name
    // followed by their suffix).
    QString setAsidePath;
    // The recordings read back from it into the new store.
    int recoveredRecordings = 0;
};

// The store's check of itself at open. Executor thread of the repository, before any other
// connection to the file is made.
//
// A store file that fails SQLite's quick integrity check (or cannot be read for damage) is set
// aside whole: the file, its write-ahead log and its shared-memory index are renamed with the
// date and time ("Store-damaged-20260302-091500.sqlite"), never deleted or overwritten. A new
// store is then built in a scratch folder beside it from every row that still reads, table by
// table in the store's key order, stepping over the pages that do not; rows whose owner was lost
// are left out, and the search index is rebuilt from what was kept. It replaces the damaged file
// only once complete. A recording that could not be read is for the recovery of recordings from
// their folders to add back.
namespace StoreRepair {

// Nothing when the file is missing, empty, sound, not an SQLite database at all, or a store of
// a newer program (opening reports those as before). Throws PlatformError when the damaged
// file cannot be set aside (it is then left where it was). A failure while recovering is
// logged and reported as nothing recovered: the store is then opened empty.
std::optional<StoreRepairReport> repairIfDamaged(const QString& path,
                                                 const QString& connectionName);

} // namespace StoreRepair
} // namespace ql::datastore
