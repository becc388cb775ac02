#pragma once

#include <string>
#include <string_view>

namespace flash {

// esptool's output as plain text for a log a person reads and sends to
// support: no terminal codes (colours, cursor moves, line clears), each
// progress update that a carriage return separated on a line of its own,
// trailing blanks dropped, its words intact. Fed as the bytes arrive, in
// pieces cut anywhere.
class PlainOutput {
public:
    // The complete lines among what came so far, each ending in "\n".
    std::string feed(std::string_view bytes);
    // The line still open, when there is one, ended.
    std::string finish();

private:
    void end_line(std::string& out, bool by_newline);

    enum class Escape { none, started, csi, osc } escape_ = Escape::none;
    std::string line_;
    bool after_return_ = false;  // the last line ended by a carriage return
};

}  // namespace flash
