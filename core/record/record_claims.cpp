// Per-device values rows as runs take them: one row to one run, the row a
// controller was written with found again, a row nothing was written with
// given back.
#include "record/record_store.hpp"

#include "record/record_time.hpp"
#include "record/sqlite_statement.hpp"

#include <sqlite3.h>

#include <optional>
#include <set>

namespace flash {

using sqlite::failure;
using sqlite::run;
using sqlite::Statement;

// Picks the first of `serials` that has no claim row and, when `leased`, also has a live
// unreturned lease, then records the claim under `run_id` and `mac`. It returns that index. It
// returns nullopt with `error` set when something failed, and nullopt with `error` empty when
// every serial is taken. Example: serials {A,B,C}, with A claimed and only C leased and live,
// gives index 2 when leased, or 1 when not.
std::optional<std::size_t> RecordStore::claim_values_row(const std::vector<std::string>& serials,
                                                        const std::vector<int>& lines, const std::string& values_file,
                                                        const std::string& run_id, const std::string& mac, bool leased,
                                                        std::string& error) {
    if (!usable()) {
        error = error_;
        return std::nullopt;
    }
    // BEGIN IMMEDIATE takes the write lock first: the rows read are the rows
    // no other run can claim before this one commits.
    if (!run(db_, "BEGIN IMMEDIATE")) {
        error = failure(db_, path_);
        return std::nullopt;
    }
    std::set<std::string> taken, usable_leases;
    // Collects column 0 of every row into `into`. A prepare or step failure sets `error` only when
    // no error is set yet, so the first reason is kept and the choice below is skipped.
    const auto read_into = [&](const char* sql, std::set<std::string>& into) {
        Statement select(db_, sql);
        // An unprepared statement starts as SQLITE_ERROR, so the loop is skipped and the failure
        // branch sets the error.
        int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
        while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) into.insert(select.text(0));
        if (step != SQLITE_DONE && error.empty()) error = failure(db_, path_);
    };
    read_into("SELECT serial FROM device_value_claims", taken);
    // Read in the same transaction as the claim: a lease the sender has just
    // dropped, or that is no longer confirmed, is never taken.
    if (leased) {
        read_into("SELECT serial FROM device_value_leases WHERE given_back = 0 AND usable_until > julianday('now')",
                  usable_leases);
    }
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; error.empty() && i < serials.size(); ++i) {
        if (!taken.contains(serials[i]) && (!leased || usable_leases.contains(serials[i]))) {
            chosen = i;
            break;
        }
    }
    if (chosen) {
        Statement insert(db_, "INSERT INTO device_value_claims (serial, values_file, values_line, run_id, claimed_at, mac) "
                              "VALUES (?1, ?2, ?3, ?4, " + sqlite_now() + ", ?5)");
        if (!insert.prepared()) {
            error = failure(db_, path_);
        } else {
            insert.bind(1, serials[*chosen]);
            insert.bind(2, values_file);
            // When `lines` is shorter than `serials`, the line is stored as empty text rather than
            // read past the end.
            insert.bind(3, *chosen < lines.size() ? std::to_string(lines[*chosen]) : std::string());
            insert.bind(4, run_id);
            insert.bind(5, mac);
            if (sqlite3_step(insert.get()) != SQLITE_DONE) error = failure(db_, path_);
        }
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    // Any failure, COMMIT included, rolls the whole claim back and discards the choice, so no
    // half-made claim stays.
    if (!error.empty()) {
        run(db_, "ROLLBACK");
        return std::nullopt;
    }
    return chosen;
}

std::vector<std::string> RecordStore::claimed_by(const std::string& mac, std::string& error) const {
    std::vector<std::string> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    // Newest claim first; rowid orders claims stamped with the same time.
    Statement select(db_, "SELECT serial FROM device_value_claims WHERE mac = ?1 ORDER BY claimed_at DESC, rowid DESC");
    if (!select.prepared()) {
        error = failure(db_, path_);
        return found;
    }
    select.bind(1, mac);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) found.push_back(select.text(0));
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

// When `written`, the claim is marked used. Otherwise it is deleted, but only while unused, so a
// claim already marked used is never given back. Matching on run_id leaves other runs' claims
// alone, and no matching row is not an error. Returns empty, or the reason.
std::string RecordStore::settle_claim(const std::string& serial, const std::string& run_id, bool written) {
    if (!usable()) return error_;
    Statement statement(db_, written ? "UPDATE device_value_claims SET used = 1 WHERE serial = ?1 AND run_id = ?2"
                                     : "DELETE FROM device_value_claims WHERE serial = ?1 AND run_id = ?2 AND used = 0");
    if (!statement.prepared()) return failure(db_, path_);
    statement.bind(1, serial);
    statement.bind(2, run_id);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return failure(db_, path_);
    return {};
}

// Counts the serials in `serials` that have no claim row; a serial listed twice counts twice.
// Example: serials {A,B,C} with B claimed gives 2. On a read error `error` is set and the count is
// made against the claims read so far.
long RecordStore::unclaimed(const std::vector<std::string>& serials, std::string& error) const {
    if (!usable()) {
        error = error_;
        return 0;
    }
    std::set<std::string> taken;
    Statement select(db_, "SELECT serial FROM device_value_claims");
    int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
    while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) taken.insert(select.text(0));
    if (step != SQLITE_DONE) error = failure(db_, path_);
    long count = 0;
    for (const std::string& serial : serials) count += taken.contains(serial) ? 0 : 1;
    return count;
}

}  // namespace flash
