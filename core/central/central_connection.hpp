#pragma once

#include "central/central_url.hpp"
#include "central/socket_wait.hpp"

#include <chrono>
#include <string>

struct pg_conn;
struct pg_result;

namespace flash {

// How long the central record may keep its caller waiting: every wait on the
// network ends by these.
struct CentralLimits {
    std::chrono::milliseconds connect{5000};  // to connect and sign in
    // For each statement: the server's statement_timeout, and a second more
    // for its answer to come.
    std::chrono::milliseconds answer{30000};
    // No wait goes past it.
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    const WaitStop* stop = nullptr;  // once raised, every wait ends at once
};

// One libpq connection that never blocks: made with PQconnectStartParams and
// PQconnectPoll, each query sent with PQsendQuery(Params) and its answer read
// as it comes, with a poll on its socket within the limits. A connection
// whose answer did not come in time is dropped, never cancelled (libpq 15's
// PQcancel waits on the network without a deadline): the server then rolls
// back what it was doing.
class CentralConnection {
public:
    CentralConnection(const CentralUrl& url, const CentralLimits& limits);
    ~CentralConnection();
    CentralConnection(const CentralConnection&) = delete;
    CentralConnection& operator=(const CentralConnection&) = delete;

    bool connected() const { return conn_ != nullptr; }
    // Why the last step failed: libpq's or the server's first line, without
    // the password, or the tool's own words for a wait that ended.
    const std::string& reason() const { return reason_; }

    // As PQexec (statements without parameters) and PQexecParams (one
    // statement, parameters as text): the first failure's result, else the
    // last one's; nullptr when no answer came (then the connection is gone).
    pg_result* exec(const char* sql);
    pg_result* exec(const char* sql, int count, const char* const* parameters);

private:
    pg_result* answer(bool sent);
    // False (and the connection dropped, with `late` as the reason when the
    // time is up) unless the socket is ready for `events` before `until`.
    bool wait_for(bool read, bool write, std::chrono::steady_clock::time_point until, const std::string& late);
    void drop(const std::string& why);
    std::string libpq_reason() const;

    const CentralUrl& url_;
    CentralLimits limits_;
    pg_conn* conn_ = nullptr;
    std::string reason_;
};

}  // namespace flash
