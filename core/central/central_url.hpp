#pragma once

#include <string>
#include <vector>

namespace flash {

// A libpq connection string or postgresql:// URI, taken apart as libpq
// itself takes it (PQconninfoParse: both forms, their escapes and quotes),
// so that its password is never shown: not in the URL as shown, logged or
// stored, and not in any of libpq's words about it.
class CentralUrl {
public:
    explicit CentralUrl(const std::string& url);

    const std::string& given() const { return given_; }
    // Without its password, wherever it stands (user:password@ in a URI, a
    // password parameter of a URI or of keyword form).
    const std::string& shown() const { return shown_; }
    // Why libpq cannot take it as it was written, in words that never hold
    // its password; empty when it can.
    const std::string& unreadable() const { return unreadable_; }
    // `text` with the password taken out in every form it was given:
    // as written (escaped, quoted) and as libpq reads it.
    std::string scrubbed(std::string text) const;

private:
    void take_uri();
    void take_keywords();

    std::string given_, shown_, unreadable_;
    std::vector<std::string> secrets_;  // longest first
};

// CentralUrl(url).shown().
std::string url_without_password(const std::string& url);

}  // namespace flash
