#include "central/central_store.hpp"

#include "central/central_url.hpp"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace flash {

namespace {

// What the tool's own schema says of itself, in its own table.
constexpr const char* APPLICATION = "dorvane-flash-record";

// The central type of a record column: times as times, numbers as numbers.
std::string central_type(std::string_view column) {
    if (column == "run_id") return "uuid PRIMARY KEY";
    if (column == "started_at" || column == "ended_at") return "timestamptz NOT NULL";
    if (column == "duration_s") return "real";
    if (column == "image_size") return "bigint";
    if (column == "values_line") return "integer";
    if (column == "outcome" || column == "station") return "text NOT NULL";
    return "text";
}

// The cast a parameter (sent as text) takes to its column's type.
std::string cast_of(std::string_view column) {
    const std::string type = central_type(column);
    return "::" + type.substr(0, type.find(' '));
}

std::string first_schema() {
    std::string columns;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        columns += std::string(columns.empty() ? "" : ", ") + column.name + " " + central_type(column.name);
    }
    return std::string("CREATE TABLE dorvane_meta (key text PRIMARY KEY, value text NOT NULL);"
                       "INSERT INTO dorvane_meta VALUES ('application', '") +
           APPLICATION + "'), ('schema_version', '" + std::to_string(CentralStore::SCHEMA_VERSION) + "');" +
           "CREATE TABLE flash_runs (" + columns +
           ", received_at timestamptz NOT NULL DEFAULT now());"
           "CREATE INDEX flash_runs_started ON flash_runs (started_at);"
           "CREATE INDEX flash_runs_mac ON flash_runs (mac, outcome);"
           "CREATE INDEX flash_runs_serial ON flash_runs (serial);"
           // Device values every station shares: a row is leased to one station, then used by one run.
           "CREATE TABLE device_values (serial text PRIMARY KEY, values_file text NOT NULL, line integer NOT NULL, "
           "fields jsonb NOT NULL, loaded_at timestamptz NOT NULL DEFAULT now(), leased_to text, "
           "leased_at timestamptz, used_at timestamptz);"
           "CREATE INDEX device_values_free ON device_values (values_file, line) "
           "WHERE leased_to IS NULL AND used_at IS NULL;";
}

// Schema 2: what the local record's schema 5 brought: what a run wrote
// (update or provision), the set's digest, what it replaced.
std::string provision_columns() {
    std::string sql;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        if (column.since == 5) sql += std::string("ALTER TABLE flash_runs ADD COLUMN ") + column.name + " " + central_type(column.name) + ";";
    }
    return sql;
}

// Schema 3: a lease held by a station's local record (its name alone is no
// proof: a new PC, a new log folder, two stations named alike), renewed at
// `leased_at` and free from `lease_expires` on (its holder's own expiry,
// whatever another station's is); the MAC a row was used for.
constexpr const char* LEASES_BY_HOLDER =
    "ALTER TABLE device_values ADD COLUMN lease_holder text, ADD COLUMN lease_expires timestamptz, "
    "ADD COLUMN used_mac text;"
    "UPDATE device_values d SET used_mac = r.mac FROM flash_runs r "
    "WHERE r.serial = d.serial AND d.used_at IS NOT NULL AND r.mac IS NOT NULL;"
    "DROP INDEX device_values_free;"
    "CREATE INDEX device_values_unused ON device_values (values_file, line) WHERE used_at IS NULL;"
    "CREATE INDEX device_values_by_mac ON device_values (used_mac, values_file) WHERE used_mac IS NOT NULL;";

// What takes schema `version` to the current one. A new database's first
// schema already has every run column, so it starts from version 2.
std::string migrations_from(int version) {
    std::string sql;
    if (version < 2) sql += provision_columns();
    if (version < 3) sql += LEASES_BY_HOLDER;
    return sql + "UPDATE dorvane_meta SET value = '" + std::to_string(CentralStore::SCHEMA_VERSION) +
           "' WHERE key = 'schema_version';";
}

struct Result {
    explicit Result(PGresult* result) : get(result) {}
    ~Result() { PQclear(get); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get;
    bool ok() const {
        const ExecStatusType status = PQresultStatus(get);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    std::string value(int row, int column) const {
        return PQgetisnull(get, row, column) ? std::string() : std::string(PQgetvalue(get, row, column));
    }
};

// A text[] literal of `texts`; an empty text is NULL.
std::string text_array(const std::vector<std::string>& texts) {
    std::string list = "{";
    for (const std::string& text : texts) {
        if (list.size() > 1) list += ",";
        if (text.empty()) {
            list += "NULL";
            continue;
        }
        list += "\"";
        for (const char c : text) list += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        list += "\"";
    }
    return list + "}";
}

}  // namespace

CentralStore::CentralStore(const std::string& url, const CentralLimits& limits)
    : url_(url), connection_(url_, limits) {
    if (!connection_.connected()) {
        error_ = failure("cannot connect");
        return;
    }
    // Days and the --since date are UTC's, as in the local record.
    if (!Result(connection_.exec("SET TIME ZONE 'UTC'")).ok()) {
        error_ = failure("cannot set the time zone");
        return;
    }
    error_ = prepare_schema();
}

CentralStore::~CentralStore() = default;

std::string CentralStore::failure(const std::string& what) const {
    return shown_url() + ": " + what + ": " + connection_.reason();
}

std::string CentralStore::prepare_schema() {
    const auto run = [&](const std::string& sql) { return Result(connection_.exec(sql.c_str())); };
    if (!run("BEGIN").ok()) return failure("cannot begin");
    // Two stations making it at once: one waits for the other's commit.
    if (!run("SELECT pg_advisory_xact_lock(4478148108435506009)").ok()) return failure("cannot lock");
    std::string why;
    const Result meta(connection_.exec("SELECT to_regclass('dorvane_meta') IS NOT NULL, "
                                    "(SELECT count(*) FROM pg_tables WHERE schemaname = current_schema())"));
    if (!meta.ok()) {
        why = failure("cannot read its schema");
    } else if (meta.value(0, 0) == "t") {
        const Result own(connection_.exec("SELECT (SELECT value FROM dorvane_meta WHERE key = 'application'), "
                                       "(SELECT value FROM dorvane_meta WHERE key = 'schema_version')"));
        if (!own.ok()) {
            why = failure("cannot read its schema");
        } else if (own.value(0, 0) != APPLICATION) {
            why = shown_url() + " is not a Dorvane flash record; it is left as it is";
        } else if (std::atoi(own.value(0, 1).c_str()) > SCHEMA_VERSION) {
            why = shown_url() + " was written by a newer version of this tool (central schema " + own.value(0, 1) +
                  "); it is left as it is";
        } else if (const int version = std::atoi(own.value(0, 1).c_str());
                   version < SCHEMA_VERSION && !run(migrations_from(version)).ok()) {
            why = failure("cannot bring its schema up to date (once as the database's owner)");
        }
    } else if (meta.value(0, 1) != "0") {
        why = shown_url() + " holds tables of another program; it is left as it is";
    } else if (!run(first_schema() + migrations_from(2)).ok()) {
        why = failure("cannot make its schema");
    }
    if (why.empty() && !run("COMMIT").ok()) why = failure("cannot commit its schema");
    if (!why.empty()) run("ROLLBACK");
    return why;
}

std::string CentralStore::insert(const std::string& station, const std::vector<RecordRow>& rows,
                                 const std::string& lease_holder, std::vector<std::string>* not_leased) {
    if (!usable()) return error_;
    if (rows.empty()) return {};
    std::string columns, values;
    std::vector<std::string> texts;
    texts.reserve(rows.size() * RECORD_COLUMNS.size());
    for (const RecordColumn& column : RECORD_COLUMNS) columns += std::string(columns.empty() ? "" : ", ") + column.name;
    for (const RecordRow& row : rows) {
        values += values.empty() ? "(" : ", (";
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
            const std::string_view name = RECORD_COLUMNS[i].name;
            texts.push_back(name == "station" && !station.empty() ? station : row.*RECORD_COLUMNS[i].field);
            values += (i ? ", $" : "$") + std::to_string(texts.size()) + cast_of(name);
        }
        values += ")";
    }
    // An empty text is no value, as in the local record.
    std::vector<const char*> parameters;
    for (const std::string& text : texts) parameters.push_back(text.empty() ? nullptr : text.c_str());
    const std::string sql = "INSERT INTO flash_runs (" + columns + ") VALUES " + values + " ON CONFLICT (run_id) DO NOTHING";
    // A run that wrote a values row used it, in the same transaction.
    std::vector<std::string> serials, macs;
    for (const RecordRow& row : rows) {
        if (row.serial.empty()) continue;
        serials.push_back(row.serial);
        macs.push_back(row.mac);
    }
    if (!Result(connection_.exec("BEGIN")).ok()) return failure("cannot begin");
    const Result inserted(connection_.exec(sql.c_str(), static_cast<int>(parameters.size()), parameters.data()));
    std::string why = inserted.ok() ? std::string() : failure("cannot add the runs");
    if (why.empty() && !serials.empty()) {
        const std::string serial_list = text_array(serials), mac_list = text_array(macs);
        const char* list[] = {serial_list.c_str(), mac_list.c_str(), lease_holder.empty() ? nullptr : lease_holder.c_str()};
        // Who holds the lease is checked by the statement that marks the row
        // used: a lease that expired and went to another station meanwhile
        // stays with it. The rows it did not mark are those of the shared
        // values it found used otherwise.
        const Result marked(connection_.exec("WITH runs AS (SELECT * FROM unnest($1::text[], $2::text[]) AS u(serial, mac)), "
            "used AS (UPDATE device_values d SET used_at = coalesce(d.used_at, now()), used_mac = coalesce(d.used_mac, runs.mac) "
            "FROM runs WHERE d.serial = runs.serial AND ((d.used_at IS NULL AND d.lease_holder = $3) OR d.used_mac = runs.mac) "
            "RETURNING d.serial) "
            "SELECT DISTINCT runs.serial FROM runs JOIN device_values d USING (serial) "
            "WHERE runs.serial NOT IN (SELECT serial FROM used)", 3, list));
        if (!marked.ok()) why = failure("cannot mark the device values used");
        for (int r = 0; why.empty() && not_leased && r < PQntuples(marked.get); ++r) not_leased->push_back(marked.value(r, 0));
    }
    if (why.empty() && !Result(connection_.exec("COMMIT")).ok()) why = failure("cannot commit the runs");
    if (!why.empty()) Result(connection_.exec("ROLLBACK"));
    return why;
}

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

std::string CentralStore::release_values(const std::string& holder, const std::vector<std::string>& serials) {
    if (!usable()) return error_;
    const std::string list = text_array(serials);
    const char* parameters[] = {holder.c_str(), list.c_str()};
    const Result released(connection_.exec("UPDATE device_values SET leased_to = NULL, lease_holder = NULL, leased_at = NULL, lease_expires = NULL "
                                       "WHERE serial = ANY($2::text[]) AND lease_holder = $1 AND used_at IS NULL", 2, parameters));
    if (!released.ok()) return failure("cannot give device values back");
    return {};
}

std::string CentralStore::release_all_but(const std::string& holder, const std::vector<std::string>& kept) {
    if (!usable()) return error_;
    const std::string list = text_array(kept);
    const char* parameters[] = {holder.c_str(), list.c_str()};
    const Result released(connection_.exec("UPDATE device_values SET leased_to = NULL, lease_holder = NULL, leased_at = NULL, lease_expires = NULL "
                                       "WHERE lease_holder = $1 AND used_at IS NULL AND NOT (serial = ANY($2::text[]))", 2, parameters));
    if (!released.ok()) return failure("cannot give device values back");
    return {};
}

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

namespace {

// Times as the local record writes them.
std::string column_as_text(std::string_view column) {
    if (column == "started_at" || column == "ended_at") {
        return "to_char(" + std::string(column) + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
    }
    if (column == "duration_s") return "to_char(duration_s, 'FM999999990.0')";
    return std::string(column) + "::text";
}

constexpr const char* SINCE = " WHERE started_at >= coalesce($1::timestamptz, '-infinity')";
constexpr const char* DAY = "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD')";

}  // namespace

std::vector<RecordRow> CentralStore::rows(const std::string& since, std::string& error) {
    std::vector<RecordRow> found;
    if (!usable()) {
        error = error_;
        return found;
    }
    std::string columns;
    for (const RecordColumn& column : RECORD_COLUMNS) columns += (columns.empty() ? "" : ", ") + column_as_text(column.name);
    const std::string sql = "SELECT " + columns + " FROM flash_runs" + SINCE + " ORDER BY started_at, run_id";
    const char* parameters[] = {since.empty() ? nullptr : since.c_str()};
    const Result result(connection_.exec(sql.c_str(), 1, parameters));
    if (!result.ok()) {
        error = failure("cannot read the runs");
        return found;
    }
    for (int r = 0; r < PQntuples(result.get); ++r) {
        RecordRow row;
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) row.*RECORD_COLUMNS[i].field = result.value(r, static_cast<int>(i));
        found.push_back(std::move(row));
    }
    return found;
}

CentralStore::Summary CentralStore::summary(const std::string& since, std::string& error) {
    Summary summary;
    if (!usable()) {
        error = error_;
        return summary;
    }
    const char* parameters[] = {since.empty() ? nullptr : since.c_str()};
    const auto query = [&](const std::string& sql, const auto& take) {
        if (!error.empty()) return;
        const Result result(connection_.exec(sql.c_str(), 1, parameters));
        if (!result.ok()) {
            error = failure("cannot read the report");
            return;
        }
        for (int r = 0; r < PQntuples(result.get); ++r) take(result, r);
    };
    const auto number = [](const Result& result, int r, int c) { return std::atol(result.value(r, c).c_str()); };
    query("SELECT count(*) FROM flash_runs" + std::string(SINCE),
          [&](const Result& s, int r) { summary.runs = number(s, r, 0); });
    query("SELECT " + std::string(DAY) + ", coalesce(image_sha256, ''), coalesce(max(project), ''), "
              "coalesce(max(version), ''), coalesce(max(image_path), ''), station, "
              "count(*) FILTER (WHERE outcome = 'flashed'), count(*) FILTER (WHERE outcome = 'failed'), "
              "count(*) FILTER (WHERE outcome = 'interrupted'), count(*) FILTER (WHERE outcome = 'refused') "
              "FROM flash_runs" + SINCE + " GROUP BY 1, 2, 6 ORDER BY 1, 2, 6",
          [&](const Result& s, int r) {
              summary.days.push_back({s.value(r, 0), s.value(r, 1), s.value(r, 2), s.value(r, 3), s.value(r, 4),
                                      s.value(r, 5), number(s, r, 6), number(s, r, 7), number(s, r, 8), number(s, r, 9)});
          });
    query("SELECT " + std::string(DAY) + ", coalesce(image_sha256, ''), coalesce(cause, ''), count(*), "
              "outcome = 'refused' FROM flash_runs" + SINCE +
              " AND outcome IN ('failed', 'refused') GROUP BY 1, 2, 3, 5 ORDER BY 1, 2, 5, 4 DESC, 3",
          [&](const Result& s, int r) {
              summary.causes.push_back({s.value(r, 0), s.value(r, 1), s.value(r, 2), number(s, r, 3), s.value(r, 4) == "t"});
          });
    query("SELECT mac, count(*), count(DISTINCT station), to_char(max(started_at) AT TIME ZONE 'UTC', "
              "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM flash_runs" + std::string(SINCE) +
              " AND outcome = 'flashed' AND mac IS NOT NULL GROUP BY mac HAVING count(*) > 1 ORDER BY 2 DESC, 1",
          [&](const Result& s, int r) {
              summary.repeated.push_back({s.value(r, 0), number(s, r, 1), number(s, r, 2), s.value(r, 3)});
          });
    query("SELECT mac, serial, max(station), to_char(max(started_at) AT TIME ZONE 'UTC', "
              "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM flash_runs" + std::string(SINCE) +
              " AND outcome = 'flashed' AND serial IS NOT NULL GROUP BY mac, serial ORDER BY 1, 4",
          [&](const Result& s, int r) {
              summary.serials.push_back({s.value(r, 0), s.value(r, 1), s.value(r, 2), s.value(r, 3)});
          });
    query(std::string(PROVISIONED_SETS) + SINCE + PROVISIONED_SETS_GROUPS, [&](const Result& s, int r) {
        summary.sets.push_back({s.value(r, 0), s.value(r, 1), s.value(r, 2), s.value(r, 3), number(s, r, 4)});
    });
    return summary;
}

}  // namespace flash
