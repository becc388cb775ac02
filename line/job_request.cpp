#include "job_request.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace flash_line {

namespace {

using nlohmann::json;

// A path or a port name is bytes, not always UTF-8, and JSON's strings are
// text: a name that is no UTF-8 goes as its bytes in hex.
bool is_utf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
        }
        at += length;
    }
    return true;
}

json name_value(const std::string& text) {
    if (is_utf8(text)) return text;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const char c : text) {
        hex += DIGITS[static_cast<unsigned char>(c) >> 4];
        hex += DIGITS[static_cast<unsigned char>(c) & 0xF];
    }
    return json{{"hex", hex}};
}

std::string name_of(const json& object, const char* key) {
    const json& value = object.at(key);
    if (value.is_string()) return value.get<std::string>();
    const std::string hex = value.at("hex").get<std::string>();
    const auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument(std::string("\"") + key + "\" holds a hex digit that is none");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument(std::string("\"") + key + "\" holds an odd count of hex digits");
    std::string text;
    for (std::size_t i = 0; i < hex.size(); i += 2) text += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return text;
}

}  // namespace

std::string job_request_line(const JobRequest& request) {
    json line{{"port", name_value(request.port)},     {"image", name_value(request.image)},
              {"log", name_value(request.log)},       {"record", name_value(request.record)},
              {"boot_check", request.boot_check},     {"chain", request.chain},
              {"device_data", nullptr},               {"central", nullptr},
              {"station", name_value(request.station)}};
    if (const auto& data = request.device_data) {
        line["device_data"] = {{"template", name_value(data->template_path)},
                               {"values", name_value(data->values_path)},
                               {"partition", name_value(data->partition)},
                               {"key_column", name_value(data->key_column)},
                               {"leases_record", name_value(data->leases_record)},
                               {"new_values", data->new_values}};
    }
    if (request.central) line["central"] = name_value(*request.central);
    return line.dump();
}

ReadJobRequest read_job_request(const std::string& line) {
    // Every part must be there: a station and a job of two versions part here.
    try {
        const json object = json::parse(line);
        if (!object.is_object()) return {std::nullopt, "the device job's request is no JSON object"};
        JobRequest request;
        request.port = name_of(object, "port");
        request.image = name_of(object, "image");
        request.log = name_of(object, "log");
        request.record = name_of(object, "record");
        request.boot_check = object.at("boot_check").get<bool>();
        request.chain = object.at("chain").get<bool>();
        request.station = name_of(object, "station");
        if (const json& data = object.at("device_data"); !data.is_null()) {
            DeviceDataOptions options;
            options.template_path = name_of(data, "template");
            options.values_path = name_of(data, "values");
            options.partition = name_of(data, "partition");
            options.key_column = name_of(data, "key_column");
            options.leases_record = name_of(data, "leases_record");
            options.new_values = data.at("new_values").get<bool>();
            request.device_data = options;
        }
        if (!object.at("central").is_null()) request.central = name_of(object, "central");
        return {request, {}};
    } catch (const json::parse_error& e) {
        // Only where: the parser's words quote the text, which may hold a password.
        return {std::nullopt, "the device job's request is no JSON (at byte " + std::to_string(e.byte) + ")"};
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("the device job's request cannot be read: ") + e.what()};
    }
}

ReadJobRequest receive_job_request(int fd, std::chrono::milliseconds deadline) {
    constexpr std::size_t MOST = 1 << 20;
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string text;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {std::nullopt, "the device job's request did not come"};
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {std::nullopt, std::string("the device job's request cannot be read: ") + std::strerror(errno)};
        if (ready == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return {std::nullopt, std::string("the device job's request cannot be read: ") + std::strerror(errno)};
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MOST) return {std::nullopt, "the device job's request is too long"};
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return read_job_request(text);
}

}  // namespace flash_line
