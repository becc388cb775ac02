/*
 * Takes a connection text apart to find every form its password can take, then builds a copy that
 * shows none of them. The constructor asks libpq's PQconninfoParse for the password as libpq reads
 * it. take_uri or take_keywords then adds the password as written and as decoded, builds shown_,
 * and sets unreadable_ where libpq would misread the text. The secrets are sorted longest first
 * and deduplicated, and the empty one is dropped, so scrubbed can later hide them in any text,
 * libpq's own error words included.
 */
#include "central/central_url.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace flash {

namespace {

// scrubbed resumes its search just past each replacement, by this marker's size, so a span it has
// replaced is never searched again.
constexpr std::string_view HIDDEN = "***";
constexpr std::size_t NONE = std::string::npos;

// Only these two prefixes are read as a URI; any other text containing '=' is read as keyword
// form.
bool is_uri(std::string_view url) { return url.starts_with("postgresql://") || url.starts_with("postgres://"); }

// Gives -1 for a character that is not a hex digit, so percent_decoded can tell a malformed escape
// from a good one.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// As libpq decodes a URI's parts; an escape it would refuse stays as written
// and sets `broken`.
std::string percent_decoded(std::string_view text, bool* broken = nullptr) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Example: "p%40ss" decodes to "p@ss"; in "100%" the '%' has no two hex digits after
            // it, so it is kept as written and sets broken.
            if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
                decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
                i += 2;
                continue;
            }
            if (broken) *broken = true;
        }
        decoded += text[i];
    }
    return decoded;
}

// libpq's own reading: the password it found, or why it cannot read the text.
struct LibpqReading {
    bool read = false;
    std::string password, error;
};

// When parsing fails, libpq's message is copied and trailing blanks such as a final newline are
// trimmed, so that it fits on one line.
LibpqReading libpq_reading(const std::string& url) {
    LibpqReading reading;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (options == nullptr) {
        reading.error = error ? error : "out of memory";
        PQfreemem(error);
        while (!reading.error.empty() && std::isspace(static_cast<unsigned char>(reading.error.back()))) reading.error.pop_back();
        return reading;
    }
    reading.read = true;
    // The option array ends at an entry with a null keyword; a null val leaves password empty.
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::string_view(option->keyword) == "password" && option->val) reading.password = option->val;
    }
    PQconninfoFree(options);
    return reading;
}

constexpr const char* ENCODE_IT = "its password must be percent-encoded in a URI (@ as %40, / as %2F, % as %25)";

}  // namespace

// A text with neither a URI prefix nor '=' skips everything below: secrets_ stays empty, and
// shown_ is the text as given.
CentralUrl::CentralUrl(const std::string& url) : given_(url), shown_(url) {
    const bool uri = is_uri(url);
    // A bare word is a database's name, as libpq takes it: nothing secret.
    if (!uri && url.find('=') == NONE) return;
    const LibpqReading reading = libpq_reading(url);
    // Pushed even when empty; the empty entry is removed after sorting.
    secrets_.push_back(reading.password);
    if (uri) {
        take_uri();
    } else {
        take_keywords();
    }
    // Longest first, so a secret that contains a shorter one is replaced whole. Empty strings sort
    // last and unique collapses them into one, which pop_back drops, so scrubbed never searches
    // for an empty string.
    std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
    if (!secrets_.empty() && secrets_.back().empty()) secrets_.pop_back();
    shown_ = scrubbed(shown_);
    // A reason found by take_uri or take_keywords wins over libpq's. libpq's words are scrubbed
    // because they may quote the text.
    if (unreadable_.empty() && !reading.read) unreadable_ = "libpq cannot read it: " + scrubbed(reading.error);
}

void CentralUrl::take_uri() {
    const std::string& url = given_;
    const std::size_t start = url.find("://") + 3;
    // As libpq reads it: user:password@ ends at the first '@' before any '/',
    // the host at the path or the query.
    const std::size_t stop = url.find_first_of("@/", start);
    const bool userinfo = stop != NONE && url[stop] == '@';
    const std::size_t host = userinfo ? stop + 1 : start;
    const std::size_t host_end = url.find_first_of("/?", host);
    const std::size_t path = host_end != NONE && url[host_end] == '/' ? host_end : NONE;
    const std::size_t query = host_end == NONE ? NONE : url.find('?', host_end);
    // A raw '@' or '/' in the password leaves an '@' in what libpq takes for
    // the host or the database, and libpq quotes those in its words: all up
    // to the last '@' may be the password.
    const bool at_in_host = url.find('@', host) < host_end;
    const bool at_in_path = path != NONE && url.find('@', path) < query;
    if (at_in_host || at_in_path) {
        const std::size_t last_at = url.rfind('@');
        const std::string hidden = url.substr(start, last_at - start);
        // Takes the part after the first ':', which is the password without the user, or the whole
        // userinfo if there is no colon.
        const std::string meant = hidden.substr(hidden.find(':') == NONE ? 0 : hidden.find(':') + 1);
        for (const std::string& secret : {hidden, meant}) {
            secrets_.push_back(secret);
            secrets_.push_back(percent_decoded(secret));
        }
        shown_ = url.substr(0, start) + std::string(HIDDEN) + url.substr(last_at);
        unreadable_ = ENCODE_IT;
        return;
    }
    std::string shown;
    if (const std::size_t colon = url.find(':', start); userinfo && colon < stop) {
        const std::string raw = url.substr(colon + 1, stop - colon - 1);
        bool broken = false;
        secrets_.push_back(raw);
        secrets_.push_back(percent_decoded(raw, &broken));
        if (broken) unreadable_ = ENCODE_IT;
        // Drops ":password" and stops before the query, which the loop below rebuilds.
        shown = url.substr(0, colon) + url.substr(stop, (query == NONE ? url.size() : query) - stop);
    } else {
        shown = url.substr(0, query);
    }
    // ?password=… among the parameters, its name percent-encoded or not.
    std::string kept;
    // Each parameter begins at the '?' or '&' at `at`. Example: "?password=x&sslmode=require"
    // keeps "?sslmode=require". Empty parameters, as from "&&", are dropped.
    for (std::size_t at = query; at != NONE && at < url.size();) {
        const std::size_t end = std::min(url.find('&', at + 1), url.size());
        const std::string parameter = url.substr(at + 1, end - at - 1);
        const std::size_t equals = parameter.find('=');
        if (percent_decoded(parameter.substr(0, equals)) == "password") {
            const std::string raw = equals == NONE ? std::string() : parameter.substr(equals + 1);
            secrets_.push_back(raw);
            secrets_.push_back(percent_decoded(raw));
        } else if (!parameter.empty()) {
            kept += (kept.empty() ? "?" : "&") + parameter;
        }
        at = end;
    }
    shown_ = shown + kept;
}

void CentralUrl::take_keywords() {
    // libpq's grammar: key = value, the value bare (a backslash escapes) or
    // in single quotes (\' and \\ inside).
    const std::string& text = given_;
    const auto blank = [&](std::size_t at) { return at < text.size() && std::isspace(static_cast<unsigned char>(text[at])); };
    std::string shown;
    bool after_bare_password = false;
    std::size_t password_begin = 0;  // of the last bare password
    // token marks where the blanks before the key begin, so shown keeps the spacing between the
    // pairs it keeps.
    for (std::size_t i = 0;;) {
        const std::size_t token = i;
        while (blank(i)) ++i;
        if (i >= text.size()) break;
        const std::size_t key_begin = i;
        while (i < text.size() && text[i] != '=' && !blank(i)) ++i;
        const std::string key = text.substr(key_begin, i - key_begin);
        const std::size_t key_end = i;
        while (blank(i)) ++i;
        // Example: in "password=a b host=h", "b" has no '='. It and "a b" become secrets, and
        // scanning resumes after "b", so "host=h" is still read. With "password=a b c", "a b c" is
        // recorded as well.
        if (i >= text.size() || text[i] != '=') {
            if (!after_bare_password) {
                shown += text.substr(token);  // libpq's own complaint quotes it
                break;
            }
            // A blank inside a bare password: libpq would quote the rest of it.
            secrets_.push_back(key);
            secrets_.push_back(text.substr(password_begin, key_end - password_begin));
            unreadable_ = "a password with a blank must be in single quotes (password='…')";
            i = key_end;
            continue;
        }
        ++i;
        while (blank(i)) ++i;
        // A backslash puts the next character into value, so raw keeps the escapes while value is
        // the read form. Example: 'it\'s' gives raw "it\'s" and value "it's".
        const bool quoted = i < text.size() && text[i] == '\'';
        if (quoted) ++i;
        const std::size_t raw_begin = i;
        std::string value;
        while (i < text.size() && (quoted ? text[i] != '\'' : !blank(i))) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value += text[i++];
        }
        const std::string raw = text.substr(raw_begin, i - raw_begin);
        // Skips the closing quote; an unclosed quote runs to the end of the text.
        if (quoted && i < text.size()) ++i;
        after_bare_password = key == "password" && !quoted;
        if (after_bare_password) password_begin = raw_begin;
        if (key == "password") {
            secrets_.push_back(raw);
            secrets_.push_back(value);
        } else {
            shown += text.substr(token, i - token);
        }
    }
    while (!shown.empty() && std::isspace(static_cast<unsigned char>(shown.front()))) shown.erase(0, 1);
    shown_ = shown;
}

// Replaces every occurrence of each secret, in the longest-first order of secrets_.
std::string CentralUrl::scrubbed(std::string text) const {
    for (const std::string& secret : secrets_) {
        for (std::size_t at = text.find(secret); at != NONE; at = text.find(secret, at + HIDDEN.size())) {
            text.replace(at, secret.size(), HIDDEN);
        }
    }
    return text;
}

std::string url_without_password(const std::string& url) { return CentralUrl(url).shown(); }

}  // namespace flash
