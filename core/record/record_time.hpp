#pragma once

#include <string>

namespace flash {

// The record's times: UTC, ISO 8601 to the second ("2026-12-16T15:15:46Z"),
// as strftime and SQLite's strftime() write them.
inline constexpr const char* RECORD_TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ";
// The same in PostgreSQL's to_char().
inline constexpr const char* CENTRAL_TIME_FORMAT = "YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"";

// SQLite's own clock, now, as the record writes times.
inline std::string sqlite_now() { return std::string("strftime('") + RECORD_TIME_FORMAT + "', 'now')"; }
// A timestamptz `expression` in PostgreSQL, as the record writes times.
inline std::string central_time_text(const std::string& expression) {
    return "to_char(" + expression + " AT TIME ZONE 'UTC', '" + CENTRAL_TIME_FORMAT + "')";
}

}  // namespace flash
