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
           APPLICATION + "'), ('schema_version', '1');" + "CREATE TABLE flash_runs (" + columns +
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
        }
    } else if (meta.value(0, 1) != "0") {
        why = shown_url() + " holds tables of another program; it is left as it is";
    } else if (!run(first_schema()).ok()) {
        why = failure("cannot make its schema");
    }
    if (why.empty() && !run("COMMIT").ok()) why = failure("cannot commit its schema");
    if (!why.empty()) run("ROLLBACK");
    return why;
}

std::string CentralStore::insert(const std::string& station, const std::vector<RecordRow>& rows) {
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
    std::string used = "{";
    for (const RecordRow& row : rows) {
        if (row.serial.empty()) continue;
        used += (used.size() > 1 ? ",\"" : "\"");
        for (const char c : row.serial) used += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        used += "\"";
    }
    used += "}";
    if (!Result(connection_.exec("BEGIN")).ok()) return failure("cannot begin");
    const Result inserted(connection_.exec(sql.c_str(), static_cast<int>(parameters.size()), parameters.data()));
    std::string why = inserted.ok() ? std::string() : failure("cannot add the runs");
    if (why.empty() && used != "{}") {
        const char* list[] = {used.c_str()};
        const Result marked(connection_.exec(
                                         "UPDATE device_values SET used_at = coalesce(used_at, now()) "
                                         "WHERE serial = ANY($1::text[])",
                                         1, list));
        if (!marked.ok()) why = failure("cannot mark the device values used");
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
                                                     long count, std::string& error) {
    std::vector<LeasedValues> leased;
    if (!usable()) {
        error = error_;
        return leased;
    }
    const std::string limit = std::to_string(count);
    const char* parameters[] = {values_file.c_str(), station.c_str(), limit.c_str()};
    const Result result(connection_.exec(
        "UPDATE device_values SET leased_to = $2, leased_at = now() WHERE serial IN (SELECT serial FROM device_values "
        "WHERE values_file = $1 AND leased_to IS NULL AND used_at IS NULL ORDER BY line LIMIT $3::integer "
        "FOR UPDATE SKIP LOCKED) RETURNING serial, values_file, line, fields::text",
        3, parameters));
    if (!result.ok()) {
        error = failure("cannot lease device values");
        return leased;
    }
    for (int r = 0; r < PQntuples(result.get); ++r) {
        leased.push_back({result.value(r, 0), result.value(r, 1), std::atoi(result.value(r, 2).c_str()), result.value(r, 3)});
    }
    return leased;
}

std::string CentralStore::release_values(const std::string& station, const std::vector<std::string>& serials) {
    if (!usable()) return error_;
    for (const std::string& serial : serials) {
        const char* parameters[] = {serial.c_str(), station.c_str()};
        const Result released(connection_.exec(
                                           "UPDATE device_values SET leased_to = NULL, leased_at = NULL "
                                           "WHERE serial = $1 AND leased_to = $2 AND used_at IS NULL",
                                           2, parameters));
        if (!released.ok()) return failure("cannot give device values back");
    }
    return {};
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
    return summary;
}

}  // namespace flash
