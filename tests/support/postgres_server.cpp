/*
 * Runs a throwaway PostgreSQL server. It finds the server programs, makes a temporary root with
 * the data folder inside, runs initdb, rewrites pg_hba.conf, then starts the server with pg_ctl.
 * Every shell command goes through as_owner, which appends output to a log in the root and, under
 * root, runs the command as the postgres user. Any failure leaves error_ set. The destructor stops
 * the server and deletes the root whenever a root was made.
 */
#include "postgres_server.hpp"

#include <libpq-fe.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace flash::test {

namespace fs = std::filesystem;

namespace {

// Debian keeps each major version's server programs in a folder of its own.
std::string server_bin() {
    std::error_code ec;
    // The first version folder holding both initdb and pg_ctl wins, tried in this order.
    for (const char* version : {"15", "16", "17", "14", "13"}) {
        const fs::path bin = fs::path("/usr/lib/postgresql") / version / "bin";
        if (fs::exists(bin / "initdb", ec) && fs::exists(bin / "pg_ctl", ec)) return bin.string();
    }
    return {};
}

// One word for sh, whatever it holds.
std::string quoted(const std::string& text) {
    std::string word = "'";
    // Each quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

PostgresServer::PostgresServer() {
    bin_ = server_bin();
    if (bin_.empty()) {
        error_ = "no PostgreSQL server programs under /usr/lib/postgresql (scripts/setup.sh installs them)";
        return;
    }
    char pattern[] = "/tmp/dorvane-pg-XXXXXX";
    if (!::mkdtemp(pattern)) {
        error_ = "no temporary folder";
        return;
    }
    root_ = pattern;
    data_ = root_ / "data";
    // Under root, as_owner runs commands as postgres, which must own the root to create the data
    // folder in it.
    if (::geteuid() == 0) {
        const passwd* owner = ::getpwnam("postgres");
        if (owner == nullptr || ::chown(root_.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            error_ = "as root, the server needs the postgres user to own its folder";
            return;
        }
    }
    // The superuser is named postgres and trusted; --no-sync skips flushing to disk.
    if (!as_owner(bin_ + "/initdb -D " + quoted(data_.string()) + " -U postgres -A trust --no-sync -E UTF8 --locale=C")) {
        error_ = "initdb failed (" + (root_ / "initdb.log").string() + ")";
        return;
    }
    // The superuser trusted on the socket, every other role by password.
    std::ofstream(data_ / "pg_hba.conf") << "local all postgres trust\nlocal all all scram-sha-256\n";
    if (!start()) error_ = "the server did not start (" + (root_ / "server.log").string() + ")";
}

PostgresServer::~PostgresServer() {
    if (root_.empty()) return;
    stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

bool PostgresServer::as_owner(const std::string& command) const {
    // Commands naming initdb log to initdb.log; all others log to server.log.
    const std::string log = (root_ / (command.find("initdb") != std::string::npos ? "initdb.log" : "server.log")).string();
    const std::string line = command + " >> " + quoted(log) + " 2>&1";
    const std::string full = ::geteuid() == 0 ? "runuser -u postgres -- sh -c " + quoted(line) : line;
    return std::system(full.c_str()) == 0;
}

bool PostgresServer::start() {
    // -w waits up to 30 seconds for the server. -k puts the socket in the root, and an empty
    // listen_addresses opens no TCP port.
    return as_owner(bin_ + "/pg_ctl -D " + quoted(data_.string()) + " -w -t 30 -l " +
                    quoted((root_ / "postgres.log").string()) + " -o \"-k " + root_.string() +
                    " -c listen_addresses= -c fsync=off\" start");
}

bool PostgresServer::stop() {
    return as_owner(bin_ + "/pg_ctl -D " + quoted(data_.string()) + " -w -t 30 -m fast stop");
}

std::string PostgresServer::url(const std::string& user, const std::string& password, const std::string& database) const {
    // The socket's folder as the host: percent-encoded in a URI.
    std::string host;
    // For example, /tmp/dorvane-pg-ab12 becomes %2Ftmp%2Fdorvane-pg-ab12.
    for (const char c : root_.string()) host += c == '/' ? std::string("%2F") : std::string(1, c);
    return "postgresql://" + user + (password.empty() ? "" : ":" + password) + "@" + host + "/" + database;
}

std::string PostgresServer::sql(const std::string& statement, const std::string& database) const {
    // No password is needed because pg_hba.conf trusts postgres on the socket.
    PGconn* conn = PQconnectdb(url("postgres", "", database).c_str());
    std::string answer;
    if (PQstatus(conn) != CONNECTION_OK) {
        answer = std::string("ERROR: ") + PQerrorMessage(conn);
    } else {
        PGresult* result = PQexec(conn, statement.c_str());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            answer = std::string("ERROR: ") + PQresultErrorMessage(result);
        } else if (PQntuples(result) > 0 && PQnfields(result) > 0) {
            // Only row 0, column 0 is returned; a NULL, or a command with no rows, gives an empty
            // string.
            answer = PQgetisnull(result, 0, 0) ? "" : PQgetvalue(result, 0, 0);
        }
        PQclear(result);
    }
    // The connection is finished even when it failed to open.
    PQfinish(conn);
    return answer;
}

}  // namespace flash::test
