// The local half of device values shared through the central record: the
// rows this station holds leased, how long a run may take them, and their
// giving back.
#include "record/record_store.hpp"

#include "record/record_time.hpp"
#include "record/sqlite_statement.hpp"

#include <sqlite3.h>

#include <set>

namespace flash {

using sqlite::failure;
using sqlite::run;
using sqlite::Statement;

namespace {

// "julianday('now') + ?" in days: SQLite's own clock, to the millisecond.
double days_of(std::chrono::milliseconds span) { return static_cast<double>(span.count()) / 86400000.0; }

}  // namespace

// Stores each lease with usable_until set `usable_for` after now, by SQLite's clock, all in one
// transaction. OR IGNORE skips a row that would break a table constraint instead of failing the
// batch. Any failure rolls every lease back.
std::string RecordStore::add_leases(const std::vector<LeasedValues>& leases, std::chrono::milliseconds usable_for) {
    if (!usable()) return error_;
    if (!run(db_, "BEGIN IMMEDIATE")) return failure(db_, path_);
    Statement insert(db_, "INSERT OR IGNORE INTO device_value_leases (serial, values_file, values_line, fields, leased_at, "
                          "usable_until) VALUES (?1, ?2, ?3, ?4, " + sqlite_now() + ", "
                          "julianday('now') + ?5)");
    std::string error = insert.prepared() ? std::string() : failure(db_, path_);
    for (const LeasedValues& lease : leases) {
        if (!error.empty()) break;
        insert.bind(1, lease.serial);
        insert.bind(2, lease.values_file);
        insert.bind(3, std::to_string(lease.line));
        insert.bind(4, lease.fields_json);
        // The span is bound in days: 30 minutes (1,800,000 ms) binds about 0.0208333.
        sqlite3_bind_double(insert.get(), 5, days_of(usable_for));
        if (sqlite3_step(insert.get()) != SQLITE_DONE) error = failure(db_, path_);
        // Reset lets the same statement run for the next lease; the next bind calls replace every
        // parameter.
        sqlite3_reset(insert.get());
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    if (!error.empty()) run(db_, "ROLLBACK");
    return error;
}

// Leases of `values_file` that are not given back, whether expired or not, ordered by line and
// then serial.
std::vector<LeasedValues> RecordStore::leases(const std::string& values_file, std::string& error) const {
    std::vector<LeasedValues> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    Statement select(db_, "SELECT serial, values_file, values_line, fields FROM device_value_leases "
                          "WHERE values_file = ?1 AND given_back = 0 ORDER BY values_line, serial");
    if (!select.prepared()) {
        error = failure(db_, path_);
        return found;
    }
    select.bind(1, values_file);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        // values_line comes back as a number and is narrowed to int.
        found.push_back({select.text(0), select.text(1), static_cast<int>(select.number(2)), select.text(3)});
    }
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

// Serials a new run could still take: leased, not given back, not yet past usable_until and
// claimed by no run, in file line order.
std::vector<std::string> RecordStore::unclaimed_leases(std::string& error) const {
    std::vector<std::string> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    Statement select(db_, "SELECT serial FROM device_value_leases WHERE given_back = 0 AND "
                          "usable_until > julianday('now') AND serial NOT IN (SELECT serial FROM device_value_claims) "
                          "ORDER BY values_line");
    int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
    while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) found.push_back(select.text(0));
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

std::vector<std::string> RecordStore::renewable_leases(std::string& error) const {
    std::vector<std::string> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    // Unclaimed (given back too: a give-back cut short is taken up again
    // while the central record still has them leased here), or claimed by a
    // run whose row has not reached the central record yet: once it has, the
    // row is used there (or the use refused).
    Statement select(db_, "SELECT l.serial FROM device_value_leases l LEFT JOIN device_value_claims c USING (serial) "
                          "LEFT JOIN flash_runs r ON r.run_id = c.run_id "
                          "WHERE c.serial IS NULL OR r.central_sent_at IS NULL ORDER BY l.values_line");
    // A claim whose run_id has no flash_runs row also leaves r.central_sent_at NULL, so that lease
    // counts as renewable.
    int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
    while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) found.push_back(select.text(0));
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

// Applies the central record's answer. Each serial in `held` gets usable_until `usable_for` from
// now and loses its given-back mark. Every unclaimed lease not in `held` is deleted. Example:
// local leases A, B, C, with B claimed and held {A}, renews A, keeps B and drops C. A held serial
// with no local row changes nothing.
std::string RecordStore::keep_leases(const std::vector<std::string>& held, std::chrono::milliseconds usable_for) {
    if (!usable()) return error_;
    if (!run(db_, "BEGIN IMMEDIATE")) return failure(db_, path_);
    std::string error;
    std::vector<std::string> lost;
    {
        // A claimed lease stays whatever the answer: its run's row says what became of it.
        const std::set<std::string> kept(held.begin(), held.end());
        // The serials to drop are collected before any change, so the deletes below do not disturb
        // this read.
        Statement select(db_, "SELECT serial FROM device_value_leases WHERE serial NOT IN "
                              "(SELECT serial FROM device_value_claims)");
        int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
        while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) {
            if (!kept.contains(select.text(0))) lost.push_back(select.text(0));
        }
        if (step != SQLITE_DONE) error = failure(db_, path_);
    }
    Statement renew(db_, "UPDATE device_value_leases SET usable_until = julianday('now') + ?2, given_back = 0 "
                         "WHERE serial = ?1");
    Statement drop(db_, "DELETE FROM device_value_leases WHERE serial = ?1");
    // Both statements are checked before any change, so a prepare failure rolls back an untouched
    // transaction.
    if (error.empty() && !(renew.prepared() && drop.prepared())) error = failure(db_, path_);
    for (const std::string& serial : held) {
        if (!error.empty()) break;
        renew.bind(1, serial);
        sqlite3_bind_double(renew.get(), 2, days_of(usable_for));
        if (sqlite3_step(renew.get()) != SQLITE_DONE) error = failure(db_, path_);
        sqlite3_reset(renew.get());
    }
    // The drops run only after every renewal succeeded, because the first error stops both loops.
    for (const std::string& serial : lost) {
        if (!error.empty()) break;
        drop.bind(1, serial);
        if (sqlite3_step(drop.get()) != SQLITE_DONE) error = failure(db_, path_);
        sqlite3_reset(drop.get());
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    if (!error.empty()) run(db_, "ROLLBACK");
    return error;
}

// Marks every unclaimed lease as given back and returns all serials now marked, in line order,
// including those marked by an earlier call. On failure it returns none, with `error` set.
std::vector<std::string> RecordStore::mark_given_back(std::string& error) {
    std::vector<std::string> marked;
    if (!usable()) {
        error = error_;
        return marked;
    }
    if (!run(db_, "BEGIN IMMEDIATE")) {
        error = failure(db_, path_);
        return marked;
    }
    // Only those no run claimed meanwhile.
    if (!run(db_, "UPDATE device_value_leases SET given_back = 1 WHERE serial NOT IN "
                  "(SELECT serial FROM device_value_claims)")) {
        error = failure(db_, path_);
    }
    if (error.empty()) {
        // Read inside the same transaction, so the list matches the marking just made.
        Statement select(db_, "SELECT serial FROM device_value_leases WHERE given_back = 1 ORDER BY values_line");
        int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
        while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) marked.push_back(select.text(0));
        if (step != SQLITE_DONE) error = failure(db_, path_);
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    if (!error.empty()) {
        run(db_, "ROLLBACK");
        // Cleared so the caller never acts on a marking that was rolled back.
        marked.clear();
    }
    return marked;
}

// Deletes only rows still marked given back. A lease that keep_leases renewed meanwhile has
// given_back reset to 0, so it stays.
std::string RecordStore::drop_given_back(const std::vector<std::string>& serials) {
    if (!usable()) return error_;
    if (!run(db_, "BEGIN IMMEDIATE")) return failure(db_, path_);
    Statement remove(db_, "DELETE FROM device_value_leases WHERE serial = ?1 AND given_back = 1");
    std::string error = remove.prepared() ? std::string() : failure(db_, path_);
    for (const std::string& serial : serials) {
        if (!error.empty()) break;
        remove.bind(1, serial);
        if (sqlite3_step(remove.get()) != SQLITE_DONE) error = failure(db_, path_);
        sqlite3_reset(remove.get());
    }
    if (error.empty() && !run(db_, "COMMIT")) error = failure(db_, path_);
    if (!error.empty()) run(db_, "ROLLBACK");
    return error;
}

std::vector<std::string> RecordStore::kept_leases(std::string& error) const {
    std::vector<std::string> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    // Serials the station still holds: every unreturned lease, plus every claimed serial even when
    // its lease is given back, expired or gone. UNION removes duplicates.
    Statement select(db_, "SELECT serial FROM device_value_leases WHERE given_back = 0 "
                          "UNION SELECT serial FROM device_value_claims");
    int step = select.prepared() ? SQLITE_ROW : SQLITE_ERROR;
    while (step == SQLITE_ROW && (step = sqlite3_step(select.get())) == SQLITE_ROW) found.push_back(select.text(0));
    if (step != SQLITE_DONE) error = failure(db_, path_);
    return found;
}

std::string RecordStore::lease_holder(std::string& error) const {
    if (!usable()) {
        error = error_;
        return {};
    }
    Statement select(db_, "SELECT id FROM lease_holder LIMIT 1");
    // An empty table counts as a failure as well; the reason comes from failure().
    if (!select.prepared() || sqlite3_step(select.get()) != SQLITE_ROW) {
        error = failure(db_, path_);
        return {};
    }
    return select.text(0);
}

}  // namespace flash
