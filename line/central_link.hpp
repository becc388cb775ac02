#pragma once

#include "line_options.hpp"
#include "station_front_end.hpp"

#include "central/outbox_sender.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace flash_line {

// A station's link to the central record: the sender of its outbox, what
// the sender says (told to the front end on the engine's thread), the
// first leases before the first run, and at the end the last rows' few
// seconds and the leases given back.
class CentralLink {
public:
    // `interrupted`: whether the station is ending, as by Ctrl-C.
    CentralLink(const LineOptions& options, StationFrontEnd& front_end, std::function<bool()> interrupted);
    ~CentralLink();
    CentralLink(const CentralLink&) = delete;
    CentralLink& operator=(const CentralLink&) = delete;

    // Starts sending. With shared values, the first leases before the first
    // run: false (and said) when none came.
    bool start();
    // A run's row is in the record now.
    void wake();
    // What the sender said since, in order, on the caller's thread.
    void tell_news();
    // The last runs' rows get a few seconds to reach the central record;
    // what does not, waits in the local record for the next start. Then
    // the leases left unused go back.
    void finish();

private:
    bool wait_for_leases();

    LineOptions options_;
    StationFrontEnd& front_end_;
    std::function<bool()> interrupted_;
    // What the central record's sender has to say, for the engine's thread
    // to tell (its words, or its state when `words` is empty), in order; the
    // sender last, so that it goes first, before what it writes to.
    struct SenderNews {
        std::string words;
        flash::CentralState state;
    };
    std::mutex sender_mutex_;
    std::vector<SenderNews> sender_news_;
    flash::CentralState central_state_;  // as last told to the front end
    flash::OutboxSender::Settings sender_settings_;
    std::unique_ptr<flash::OutboxSender> sender_;
};

}  // namespace flash_line
