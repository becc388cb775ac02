#include "record/record_queries.hpp"

#include "record/sqlite_statement.hpp"

namespace flash {

using sqlite::failure;
using sqlite::Statement;

namespace {

constexpr const char* WHERE_SINCE = " WHERE started_at >= ?1";

}  // namespace

std::vector<RecordRow> RecordQueries::rows(const std::string& since, std::string& error) const {
    std::vector<RecordRow> found;
    if (!store_.usable()) {
        error = store_.error();
        return found;
    }
    Statement select(store_.connection(), "SELECT " + record_column_list(false) + " FROM flash_runs" + WHERE_SINCE + " ORDER BY started_at, id");
    if (!select.prepared()) {
        error = failure(store_.connection(), store_.path());
        return found;
    }
    select.bind(1, since.empty() ? std::string("0") : since);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
        RecordRow row;
        for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) row.*RECORD_COLUMNS[i].field = select.text(static_cast<int>(i));
        found.push_back(std::move(row));
    }
    if (step != SQLITE_DONE) error = failure(store_.connection(), store_.path());
    return found;
}

RecordQueries::Summary RecordQueries::summary(const std::string& since, std::string& error) const {
    Summary summary;
    if (!store_.usable()) {
        error = store_.error();
        return summary;
    }
    const std::string from = since.empty() ? std::string("0") : since;
    const auto query = [&](const std::string& sql, const auto& take) {
        Statement statement(store_.connection(), sql);
        if (!statement.prepared()) {
            error = failure(store_.connection(), store_.path());
            return;
        }
        statement.bind(1, from);
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) take(statement);
        if (step != SQLITE_DONE) error = failure(store_.connection(), store_.path());
    };
    const std::string day = "substr(started_at, 1, 10)";
    query("SELECT count(*) FROM flash_runs" + std::string(WHERE_SINCE),
          [&](const Statement& s) { summary.runs = s.number(0); });
    query("SELECT " + day + ", coalesce(image_sha256, ''), coalesce(project, ''), coalesce(version, ''), "
              // As the central record counts them: SQL both databases take.
              "coalesce(max(image_path), ''), count(*) FILTER (WHERE outcome = 'flashed'), "
              "count(*) FILTER (WHERE outcome = 'failed'), count(*) FILTER (WHERE outcome = 'interrupted'), "
              "count(*) FILTER (WHERE outcome = 'refused') FROM flash_runs" + WHERE_SINCE +
              " GROUP BY 1, 2 ORDER BY 1, min(started_at)",
          [&](const Statement& s) {
              summary.days.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.number(5), s.number(6),
                                      s.number(7), s.number(8)});
          });
    query("SELECT " + day + ", coalesce(image_sha256, ''), coalesce(cause, ''), count(*), outcome = 'refused' "
              "FROM flash_runs" + std::string(WHERE_SINCE) +
              " AND outcome IN ('failed', 'refused') GROUP BY 1, 2, 3, 5 ORDER BY 1, 2, 5, 4 DESC, 3",
          [&](const Statement& s) {
              summary.causes.push_back({s.text(0), s.text(1), s.text(2), s.number(3), s.number(4) != 0});
          });
    query("SELECT mac, count(*), max(started_at) FROM flash_runs" + std::string(WHERE_SINCE) +
              " AND outcome = 'flashed' AND mac IS NOT NULL GROUP BY mac HAVING count(*) > 1 ORDER BY 2 DESC, 1",
          [&](const Statement& s) { summary.repeated.push_back({s.text(0), s.number(1), s.text(2)}); });
    query("SELECT mac, serial, max(started_at) FROM flash_runs" + std::string(WHERE_SINCE) +
              " AND outcome = 'flashed' AND serial IS NOT NULL GROUP BY mac, serial ORDER BY 1, 3",
          [&](const Statement& s) { summary.serials.push_back({s.text(0), s.text(1), s.text(2)}); });
    query(std::string(PROVISIONED_SETS) + WHERE_SINCE + PROVISIONED_SETS_GROUPS,
          [&](const Statement& s) { summary.sets.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.number(4)}); });
    return summary;
}

}  // namespace flash
