#include "central/central_connection.hpp"

#include <libpq-fe.h>

#include <algorithm>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;

// Time for the server's own statement_timeout to be said before the tool
// stops waiting for it.
constexpr std::chrono::milliseconds ANSWER_MARGIN{1000};

Clock::time_point deadline(std::chrono::milliseconds wait, Clock::time_point until) {
    const auto now = Clock::now();
    return until - now < wait ? until : now + wait;
}

std::string seconds_text(std::chrono::milliseconds wait) {
    return std::to_string((wait.count() + 999) / 1000) + " s";
}

// libpq's words in one line: their first (the rest repeats it or guesses why).
std::string first_line(const char* text) {
    std::string line = text ? text : "";
    line = line.substr(0, line.find('\n'));
    std::replace(line.begin(), line.end(), '\t', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

bool failed(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
}

}  // namespace

CentralConnection::CentralConnection(const CentralUrl& url, const CentralLimits& limits) : url_(url), limits_(limits) {
    if (!url.unreadable().empty()) {
        reason_ = url.unreadable();
        return;
    }
    const auto until = deadline(limits_.connect, limits_.until);
    const char* keys[] = {"dbname", "application_name", nullptr};
    const char* values[] = {url.given().c_str(), "dorvane-flash-line", nullptr};
    conn_ = PQconnectStartParams(keys, values, /*expand_dbname=*/1);
    if (conn_ == nullptr) {
        reason_ = "out of memory";
        return;
    }
    // As libpq's manual has it: first wait to write, then as each poll says.
    PostgresPollingStatusType status = PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    const std::string late = "no answer within " + seconds_text(limits_.connect);
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) {
            drop(libpq_reason());
            return;
        }
        if (!wait_for(status == PGRES_POLLING_READING, status != PGRES_POLLING_READING, until, late)) return;
        status = PQconnectPoll(conn_);
    }
    if (PQsetnonblocking(conn_, 1) != 0) {
        drop(libpq_reason());
        return;
    }
    // The server's own limit ends a statement that runs long, and its locks.
    const std::string limit = "SET statement_timeout = " + std::to_string(limits_.answer.count());
    PGresult* set = exec(limit.c_str());
    const bool ok = set && !failed(set);
    PQclear(set);
    if (!ok && conn_) drop(reason_);
}

CentralConnection::~CentralConnection() { PQfinish(conn_); }

void CentralConnection::drop(const std::string& why) {
    reason_ = why;
    // Non-blocking: its goodbye is sent only if it fits, never waited for.
    PQfinish(conn_);
    conn_ = nullptr;
}

std::string CentralConnection::libpq_reason() const {
    const std::string line = url_.scrubbed(first_line(conn_ ? PQerrorMessage(conn_) : nullptr));
    return line.empty() ? "the connection was lost" : line;
}

bool CentralConnection::wait_for(bool read, bool write, Clock::time_point until, const std::string& late) {
    while (true) {
        const int socket = PQsocket(conn_);
        if (socket < 0) {
            drop(libpq_reason());
            return false;
        }
        const auto now = Clock::now();
        if (now >= until) {
            drop(late);
            return false;
        }
        // Rounded up, so that it never wakes just short of `until`; a far
        // `until` is waited for in turns.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        std::string error;
        switch (wait_on_socket(socket, read, write, limits_.stop, std::chrono::milliseconds(std::min<long long>(left, 60000)),
                               error)) {
            case SocketReady::ready:
                return true;
            case SocketReady::stopped:
                drop("stopped");
                return false;
            case SocketReady::failed:
                drop("cannot wait for the server: " + error);
                return false;
            case SocketReady::timed_out:
                break;
        }
    }
}

PGresult* CentralConnection::exec(const char* sql) { return answer(conn_ && PQsendQuery(conn_, sql)); }

PGresult* CentralConnection::exec(const char* sql, int count, const char* const* parameters) {
    return answer(conn_ && PQsendQueryParams(conn_, sql, count, nullptr, parameters, nullptr, nullptr, 0));
}

PGresult* CentralConnection::answer(bool sent) {
    if (!conn_) return nullptr;  // dropped before: its reason stays
    if (!sent) {
        drop(libpq_reason());
        return nullptr;
    }
    const auto until = deadline(limits_.answer + ANSWER_MARGIN, limits_.until);
    const std::string late = "no answer within " + seconds_text(limits_.answer + ANSWER_MARGIN);
    // The query out first, reading meanwhile so that neither side waits on the other.
    for (int left = PQflush(conn_); left != 0; left = PQflush(conn_)) {
        if (left < 0) {
            drop(libpq_reason());
            return nullptr;
        }
        if (!wait_for(true, true, until, late)) return nullptr;
        if (!PQconsumeInput(conn_)) {
            drop(libpq_reason());
            return nullptr;
        }
    }
    PGresult* kept = nullptr;
    while (true) {
        while (PQisBusy(conn_)) {
            if (!wait_for(true, false, until, late) || !PQconsumeInput(conn_)) {
                if (conn_) drop(libpq_reason());
                PQclear(kept);
                return nullptr;
            }
        }
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) break;
        // As PQexec: a failure is what the caller hears of.
        if (kept && failed(kept)) {
            PQclear(result);
        } else {
            PQclear(kept);
            kept = result;
        }
    }
    if (kept == nullptr || failed(kept)) {
        reason_ = kept ? url_.scrubbed(first_line(PQresultErrorMessage(kept))) : libpq_reason();
        if (reason_.empty()) reason_ = libpq_reason();
    }
    // The server gone while answering (its FATAL is the result's words).
    if (PQstatus(conn_) == CONNECTION_BAD) drop(reason_);
    return kept;
}

}  // namespace flash
