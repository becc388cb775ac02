/*
 * Carries a device job's request from station to job as one JSON line. job_request_line writes it.
 * receive_job_request reads the job's input until the writer closes it or the deadline passes.
 * read_job_request turns the text back into a JobRequest, or into a reason it cannot. Optional
 * parts are written as null rather than left out, so the reader can insist on every key; only
 * status_handle may be absent.
 */
#include "job_request.hpp"

#include "input_read.hpp"
#include "json_bytes.hpp"

#include <nlohmann/json.hpp>

namespace flash_line {

using nlohmann::json;

std::string job_request_line(const JobRequest& request) {
    // device_data and central start as null, so both keys are always present; the ifs below fill
    // them in when set.
    json line{{"port", bytes_value(request.port)},   {"image", bytes_value(request.image)},
              {"log", bytes_value(request.log)},     {"record", bytes_value(request.record)},
              {"boot_check", request.boot_check},    {"chain", request.chain},
              {"device_data", nullptr},              {"central", nullptr},
              {"station", bytes_value(request.station)}};
    if (const auto& data = request.device_data) {
        line["device_data"] = {{"template", bytes_value(data->template_path)},
                               {"values", bytes_value(data->values_path)},
                               {"partition", bytes_value(data->partition)},
                               {"key_column", bytes_value(data->key_column)},
                               {"leases_record", bytes_value(data->leases_record)},
                               {"new_values", data->new_values}};
    }
    if (request.central) line["central"] = bytes_value(*request.central);
    // A negative status_handle means none, so the key is left out and the reader keeps what
    // JobRequest starts with.
    if (request.status_handle >= 0) line["status_handle"] = request.status_handle;
    return line.dump();
}

ReadJobRequest read_job_request(const std::string& line) {
    // Every part must be there: a station and a job of two versions part here.
    try {
        const json object = json::parse(line);
        // Valid JSON that is not an object, such as a bare number, gets its own message before any
        // key is looked up.
        if (!object.is_object()) return {std::nullopt, "the device job's request is no JSON object"};
        JobRequest request;
        request.port = bytes_of(object, "port");
        request.image = bytes_of(object, "image");
        request.log = bytes_of(object, "log");
        request.record = bytes_of(object, "record");
        request.boot_check = object.at("boot_check").get<bool>();
        request.chain = object.at("chain").get<bool>();
        request.station = bytes_of(object, "station");
        // The device_data key must be present, but null leaves the request without device data.
        if (const json& data = object.at("device_data"); !data.is_null()) {
            DeviceDataOptions options;
            options.template_path = bytes_of(data, "template");
            options.values_path = bytes_of(data, "values");
            options.partition = bytes_of(data, "partition");
            options.key_column = bytes_of(data, "key_column");
            options.leases_record = bytes_of(data, "leases_record");
            options.new_values = data.at("new_values").get<bool>();
            request.device_data = options;
        }
        if (!object.at("central").is_null()) request.central = bytes_of(object, "central");
        if (const auto handle = object.find("status_handle"); handle != object.end()) {
            // status_handle is the one key that may be missing.
            request.status_handle = handle->get<std::int64_t>();
        }
        return {request, {}};
    } catch (const json::parse_error& e) {
        // Only where: the parser's words quote the text, which may hold a password.
        return {std::nullopt, "the device job's request is no JSON (at byte " + std::to_string(e.byte) + ")"};
    } catch (const std::exception& e) {
        // Missing keys (from `at`) and values of the wrong type (from `get`) end up here.
        return {std::nullopt, std::string("the device job's request cannot be read: ") + e.what()};
    }
}

ReadJobRequest receive_job_request(int fd, std::chrono::milliseconds deadline) {
    // Once the text passes 1 MiB, the request is refused rather than read further.
    constexpr std::size_t MOST = 1 << 20;
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string text;
    while (true) {
        std::string error;
        const InputRead read = read_input_until(fd, text, until, error);
        // The deadline covers the whole request, not each read, since `until` is fixed once above.
        if (read == InputRead::timed_out) return {std::nullopt, "the device job's request did not come"};
        if (read == InputRead::failed) return {std::nullopt, "the device job's request cannot be read: " + error};
        // Only the writer closing its end completes the request; a line break alone does not stop
        // reading.
        if (read == InputRead::ended) break;
        if (text.size() > MOST) return {std::nullopt, "the device job's request is too long"};
    }
    // One trailing line break, as a writer of one line adds, is dropped before parsing.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return read_job_request(text);
}

}  // namespace flash_line
