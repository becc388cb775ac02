#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

// The central record's own use of libpq: a result, cleared however its
// scope ends; a list of texts as one parameter.
namespace flash::postgres {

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
inline std::string text_array(const std::vector<std::string>& texts) {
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

}  // namespace flash::postgres
