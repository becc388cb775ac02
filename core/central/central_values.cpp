// Device values every station shares: loaded once, leased to one station
// at a time, renewed, given back; the row a controller was written with.
#include "central/central_store.hpp"

#include "central/postgres_result.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace flash {

using postgres::Result;
using postgres::text_array;

// Writes all rows in one transaction. If any insert fails, everything is rolled back and a zero
// Loaded is returned, so the counts only ever describe committed rows. A row without key_column
// gets an empty serial.
CentralStore::Loaded CentralStore::load_values(const std::string& values_file, const std::vector<CsvRow>& rows,
                                               const std::string& key_column, std::string& error) {
    Loaded loaded;
    if (!usable()) {
        error = error_;
        return loaded;
    }
    if (!Result(connection_.exec("BEGIN")).ok()) {
        error = failure("cannot begin");
        return loaded;
    }
    for (const CsvRow& row : rows) {
        nlohmann::json fields = nlohmann::json::object();
        // Every column becomes a JSON string field, stored as jsonb. row.line is stored so that
        // leases go out in file order.
        for (const auto& [column, value] : row.fields) fields[column] = value;
        const std::string serial = row.field(key_column).value_or("");
        const std::string line = std::to_string(row.line);
        const std::string json = fields.dump();
        const char* parameters[] = {serial.c_str(), values_file.c_str(), line.c_str(), json.c_str()};
        const Result added(connection_.exec(
                                        "INSERT INTO device_values (serial, values_file, line, fields) "
                                        "VALUES ($1, $2, $3::integer, $4::jsonb) ON CONFLICT (serial) DO NOTHING",
                                        4, parameters));
        if (!added.ok()) {
            error = failure("cannot load the device values");
            break;
        }
        (std::string(PQcmdTuples(added.get)) == "1" ? loaded.added : loaded.present) += 1;
    }
    // COMMIT is tried only when every insert succeeded. On any error, ROLLBACK is sent and its own
    // result is ignored.
    if (error.empty() && !Result(connection_.exec("COMMIT")).ok()) error = failure("cannot commit the device values");
    if (!error.empty()) {
        Result(connection_.exec("ROLLBACK"));
        return {};
    }
    return loaded;
}

std::vector<LeasedValues> CentralStore::lease_values(const std::string& values_file, const std::string& station,
                                                     const std::string& holder, long count, std::chrono::seconds expiry,
                                                     std::string& error) {
    std::vector<LeasedValues> leased;
    if (!usable()) {
        error = error_;
        return leased;
    }
    // Example: count 5 and expiry 600s lease up to five free rows with the lowest lines, each
    // expiring ten minutes after the database's now(). A used row is never leased.
    const std::string limit = std::to_string(count), seconds = std::to_string(expiry.count());
    const char* parameters[] = {values_file.c_str(), station.c_str(), limit.c_str(), holder.c_str(), seconds.c_str()};
    // FOR UPDATE reads each row again once it is locked: a row another
    // station has leased since this statement began is passed over.
    const Result result(connection_.exec("UPDATE device_values SET leased_to = $2, lease_holder = $4, leased_at = now(), "
        "lease_expires = now() + make_interval(secs => $5::integer) WHERE serial IN (SELECT serial FROM device_values "
        "WHERE values_file = $1 AND used_at IS NULL AND (leased_to IS NULL OR lease_expires IS NULL OR "
        "lease_expires < now()) ORDER BY line LIMIT $3::integer FOR UPDATE SKIP LOCKED) "
        "RETURNING serial, values_file, line, fields::text", 5, parameters));
    if (!result.ok()) {
        error = failure("cannot lease device values");
        return leased;
    }
    // Each returned row becomes a LeasedValues of serial, file, line (parsed with atoi) and fields
    // as JSON text.
    for (int r = 0; r < PQntuples(result.get); ++r) {
        leased.push_back({result.value(r, 0), result.value(r, 1), std::atoi(result.value(r, 2).c_str()), result.value(r, 3)});
    }
    return leased;
}

std::vector<std::string> CentralStore::renew_leases(const std::string& holder, const std::vector<std::string>& serials,
                                                    std::chrono::seconds expiry, std::string& error) {
    std::vector<std::string> held;
    if (!usable()) {
        error = error_;
        return held;
    }
    // text_array builds the literal bound as $2 and cast to text[]. An empty list matches no row,
    // so nothing is renewed. Serials missing from the result are used or have been retaken by
    // another holder.
    const std::string list = text_array(serials), seconds = std::to_string(expiry.count());
    const char* parameters[] = {holder.c_str(), list.c_str(), seconds.c_str()};
    // Still its own even when expired, as long as no other station took it.
    const Result result(connection_.exec("UPDATE device_values SET leased_at = now(), lease_expires = now() + "
                                     "make_interval(secs => $3::integer) WHERE serial = ANY($2::text[]) AND "
                                     "lease_holder = $1 AND used_at IS NULL RETURNING serial", 3, parameters));
    if (!result.ok()) {
        error = failure("cannot renew the leased device values");
        return held;
    }
    for (int r = 0; r < PQntuples(result.get); ++r) held.push_back(result.value(r, 0));
    return held;
}

// Clears all four lease columns, so lease_values sees the row as free at once. A row already used,
// or held by another holder, is left untouched.
std::string CentralStore::release_values(const std::string& holder, const std::vector<std::string>& serials) {
    if (!usable()) return error_;
    const std::string list = text_array(serials);
    const char* parameters[] = {holder.c_str(), list.c_str()};
    const Result released(connection_.exec("UPDATE device_values SET leased_to = NULL, lease_holder = NULL, leased_at = NULL, lease_expires = NULL "
                                       "WHERE serial = ANY($2::text[]) AND lease_holder = $1 AND used_at IS NULL", 2, parameters));
    if (!released.ok()) return failure("cannot give device values back");
    return {};
}

// The inverse selection: with kept empty, NOT (serial = ANY of an empty array) is true, so every
// unused lease of holder is freed.
std::string CentralStore::release_all_but(const std::string& holder, const std::vector<std::string>& kept) {
    if (!usable()) return error_;
    const std::string list = text_array(kept);
    const char* parameters[] = {holder.c_str(), list.c_str()};
    const Result released(connection_.exec("UPDATE device_values SET leased_to = NULL, lease_holder = NULL, leased_at = NULL, lease_expires = NULL "
                                       "WHERE lease_holder = $1 AND used_at IS NULL AND NOT (serial = ANY($2::text[]))", 2, parameters));
    if (!released.ok()) return failure("cannot give device values back");
    return {};
}

// ORDER BY used_at DESC picks the latest use when several rows of the file name this mac. No row
// gives nullopt with error left empty, which tells "none" apart from a failed query.
std::optional<LeasedValues> CentralStore::values_of_mac(const std::string& values_file, const std::string& mac,
                                                        std::string& error) {
    if (!usable()) {
        error = error_;
        return std::nullopt;
    }
    const char* parameters[] = {values_file.c_str(), mac.c_str()};
    const Result result(connection_.exec("SELECT serial, values_file, line, fields::text FROM device_values "
                                     "WHERE used_mac = $2 AND values_file = $1 ORDER BY used_at DESC LIMIT 1", 2, parameters));
    if (!result.ok()) {
        error = failure("cannot read the device values");
        return std::nullopt;
    }
    if (PQntuples(result.get) == 0) return std::nullopt;
    return LeasedValues{result.value(0, 0), result.value(0, 1), std::atoi(result.value(0, 2).c_str()), result.value(0, 3)};
}

}  // namespace flash
