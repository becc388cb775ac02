#include "record/record_summary.hpp"

namespace flash {

std::vector<RecordRow> read_rows(const RecordDialect& dialect, const RecordQuery& query) {
    std::string columns;
    for (const RecordColumn& column : RECORD_COLUMNS) {
        columns += (columns.empty() ? "" : ", ") + dialect.column_text(column);
    }
    std::vector<RecordRow> found;
    query("SELECT " + columns + " FROM flash_runs" + dialect.since + " ORDER BY started_at, " + dialect.tie,
          [&](const AnswerRow& answer) {
              RecordRow row;
              for (std::size_t i = 0; i < RECORD_COLUMNS.size(); ++i) {
                  row.*RECORD_COLUMNS[i].field = answer.text(static_cast<int>(i));
              }
              found.push_back(std::move(row));
          });
    return found;
}

RecordSummary read_summary(const RecordDialect& d, ReportGrouping grouping, const RecordQuery& query) {
    RecordSummary summary;
    summary.grouping = grouping;
    const bool by_station = grouping == ReportGrouping::by_station;
    const std::string& since = d.since;
    const auto last = d.time_text("max(started_at)");
    bool ok = query("SELECT count(*) FROM flash_runs" + since,
                    [&](const AnswerRow& a) { summary.runs = a.number(0); });
    ok = ok && query("SELECT " + d.day + ", coalesce(image_sha256, ''), coalesce(" + d.one_of("project") + ", ''), " +
                         "coalesce(" + d.one_of("version") + ", ''), coalesce(max(image_path), ''), " +
                         (by_station ? "station" : "''") +
                         ", count(*) FILTER (WHERE outcome = 'flashed'), count(*) FILTER (WHERE outcome = 'failed'), "
                         "count(*) FILTER (WHERE outcome = 'interrupted'), count(*) FILTER (WHERE outcome = 'refused') "
                         "FROM flash_runs" + since +
                         (by_station ? " GROUP BY 1, 2, 6 ORDER BY 1, 2, 6" : " GROUP BY 1, 2 ORDER BY 1, min(started_at)"),
                     [&](const AnswerRow& a) {
                         summary.days.push_back({a.text(0), a.text(1), a.text(2), a.text(3), a.text(4), a.text(5),
                                                 a.number(6), a.number(7), a.number(8), a.number(9)});
                     });
    ok = ok && query("SELECT " + d.day + ", coalesce(image_sha256, ''), coalesce(cause, ''), count(*), "
                         "outcome = 'refused' FROM flash_runs" + since +
                         " AND outcome IN ('failed', 'refused') GROUP BY 1, 2, 3, 5 ORDER BY 1, 2, 5, 4 DESC, 3",
                     [&](const AnswerRow& a) {
                         summary.causes.push_back({a.text(0), a.text(1), a.text(2), a.number(3), a.truth(4)});
                     });
    ok = ok && query("SELECT mac, count(*), " + std::string(by_station ? "count(DISTINCT station)" : "0") + ", " + last +
                         " FROM flash_runs" + since +
                         " AND outcome = 'flashed' AND mac IS NOT NULL GROUP BY mac HAVING count(*) > 1 ORDER BY 2 DESC, 1",
                     [&](const AnswerRow& a) {
                         summary.repeated.push_back({a.text(0), a.number(1), a.number(2), a.text(3)});
                     });
    ok = ok && query("SELECT mac, serial, " + std::string(by_station ? "max(station)" : "''") + ", " + last +
                         " FROM flash_runs" + since +
                         " AND outcome = 'flashed' AND serial IS NOT NULL GROUP BY mac, serial ORDER BY 1, 4",
                     [&](const AnswerRow& a) {
                         summary.serials.push_back({a.text(0), a.text(1), a.text(2), a.text(3)});
                     });
    ok = ok && query("SELECT set_sha256, coalesce(held_before, ''), coalesce(max(project), ''), "
                         "coalesce(max(version), ''), count(*) FROM flash_runs" + since +
                         " AND plan = 'provision' AND outcome = 'flashed' AND set_sha256 IS NOT NULL "
                         "GROUP BY 1, 2 ORDER BY 1, 5 DESC, 2",
                     [&](const AnswerRow& a) {
                         summary.sets.push_back({a.text(0), a.text(1), a.text(2), a.text(3), a.number(4)});
                     });
    return summary;
}

}  // namespace flash
