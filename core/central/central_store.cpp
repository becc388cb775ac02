#include "central/central_store.hpp"

#include "central/central_url.hpp"
#include "central/postgres_result.hpp"
#include "report/shown_text.hpp"

#include <string_view>

namespace flash {

using postgres::Result;
using postgres::text_array;

namespace {

// The cast a parameter (sent as text) takes to its column's type.
std::string cast_of(const RecordColumn& column) { return "::" + std::string(column.central_bare_type()); }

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

std::string CentralStore::heading() const { return "Central record: " + shown_text(shown_url()); }

std::string CentralStore::add(const RecordRow& row) { return insert({}, {row}); }

std::string CentralStore::insert(const std::string& station, const std::vector<RecordRow>& rows,
                                 const std::string& lease_holder, std::vector<std::string>* not_leased) {
    if (!usable()) return error_;
    if (rows.empty()) return {};
    std::string values;
    std::vector<std::string> texts;
    texts.reserve(rows.size() * RECORD_COLUMNS.size());
    for (const RecordRow& row : rows) {
        values += values.empty() ? "(" : ", (";
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
            const std::string_view name = RECORD_COLUMNS[i].name;
            texts.push_back(name == "station" && !station.empty() ? station : row.*RECORD_COLUMNS[i].field);
            values += (i ? ", $" : "$") + std::to_string(texts.size()) + cast_of(RECORD_COLUMNS[i]);
        }
        values += ")";
    }
    // An empty text is no value, as in the local record.
    std::vector<const char*> parameters;
    for (const std::string& text : texts) parameters.push_back(text.empty() ? nullptr : text.c_str());
    const std::string sql = "INSERT INTO flash_runs (" + record_column_list(false) + ") VALUES " + values + " ON CONFLICT (run_id) DO NOTHING";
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

}  // namespace flash
