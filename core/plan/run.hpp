#pragma once

#include "esptool/esptool_run.hpp"
#include "plan/config.hpp"
#include "plan/ports.hpp"

#include <chrono>
#include <functional>
#include <vector>

namespace flash {

// How a run waits between retries; empty, a sleep an interruption cuts short.
using Pauser = std::function<void(std::chrono::milliseconds)>;

// What a run takes from around it rather than from its configuration. A
// front end passes the machine's; a test passes its own.
struct RunEnvironment {
    PortLister list_ports;  // empty: the machine's
    Pauser pause;  // empty: sleeps
    RunContext place = this_run_context();  // where the tool lives
};

// One run, handed by reference to its plan, its steps and its checks: its
// sink, its record, its environment and its configuration, version.json as
// read once when the run is made (or as given).
class Run : public EsptoolRun {
public:
    explicit Run(RunEnvironment environment = {}, std::shared_ptr<OutputSink> sink = std::make_shared<ConsoleSink>())
        : Run(environment, std::move(sink), load_cfg(environment.place)) {}
    Run(RunEnvironment environment, std::shared_ptr<OutputSink> sink, FlashConfig config)
        : EsptoolRun(std::move(sink), environment.place),
          environment_(std::move(environment)),
          config_(std::move(config)) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const RunEnvironment& environment() const { return environment_; }
    const FlashConfig& config() const { return config_; }
    // The serial ports as the environment lists them.
    std::vector<SerialPortInfo> ports() const { return list_ports(environment_.list_ports); }

private:
    RunEnvironment environment_;
    FlashConfig config_;
};

}  // namespace flash
