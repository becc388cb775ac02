// The outbox of a central record: the rows waiting to be sent, and the
// mark that the central database has them.
#include "record/record_store.hpp"

#include "record/record_time.hpp"
#include "record/sqlite_statement.hpp"

#include <sqlite3.h>

namespace flash {

using sqlite::failure;
using sqlite::run;
using sqlite::Statement;

// Up to `limit` rows that carry a run_id but have no central_sent_at, oldest id first. Each row
// keeps its local id so that mark_sent can stamp it once the central database has it.
std::vector<RecordStore::Waiting> RecordStore::waiting_rows(std::size_t limit, std::string& error) const {
    std::vector<Waiting> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    Statement select(db_, "SELECT id, " + record_column_list(false) +
                              " FROM flash_runs WHERE run_id IS NOT NULL AND central_sent_at IS NULL ORDER BY id LIMIT ?1");
    if (!select.prepared()) {
        error = failure(db_, path_);
        return found;
    }
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(limit));
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        Waiting waiting;
        waiting.id = select.number(0);
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
            // Column i+1 fills the field RECORD_COLUMNS[i] points to, in the order
            // record_column_list(false) listed them; column 0 is the id.
            waiting.row.*RECORD_COLUMNS[i].field = select.text(static_cast<int>(i + 1));
        }
        found.push_back(std::move(waiting));
    }
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

long RecordStore::waiting_count(std::string& error) const {
    if (!usable()) {
        error = error_;
        return 0;
    }
    // Uses the same filter as waiting_rows, so this counts exactly the rows still to send.
    Statement count(db_, "SELECT count(*) FROM flash_runs WHERE run_id IS NOT NULL AND central_sent_at IS NULL");
    if (!count.prepared() || sqlite3_step(count.get()) != SQLITE_ROW) {
        error = failure(db_, path_);
        return 0;
    }
    return count.number(0);
}

// Stamps central_sent_at on each id in one transaction. An id with no row changes nothing. Any
// failure rolls every stamp back, so those rows stay waiting and are offered again.
std::string RecordStore::mark_sent(const std::vector<long>& ids) {
    if (!usable()) return error_;
    if (!run(db_, "BEGIN IMMEDIATE")) return failure(db_, path_);
    Statement update(db_, "UPDATE flash_runs SET central_sent_at = " + sqlite_now() + " WHERE id = ?1");
    std::string error = update.prepared() ? std::string() : failure(db_, path_);
    for (const long id : ids) {
        if (!error.empty()) break;
        update.bind(1, std::to_string(id));
        if (sqlite3_step(update.get()) != SQLITE_DONE) error = failure(db_, path_);
        sqlite3_reset(update.get());
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    if (!error.empty()) run(db_, "ROLLBACK");
    return error;
}

}  // namespace flash
