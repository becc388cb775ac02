#include "transcript.hpp"

#include <utility>

namespace flash::test {

void Transcript::collect_calls() {
    for (auto& call : fake_.take_new_invocations()) lines_.push_back("run| " + call);
}

void Transcript::write(std::string_view text, OutputKind kind) {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        collect_calls();
        lines_.push_back((kind == OutputKind::error ? "err| " : "out| ") + std::string(text));
        if (action_ && text.starts_with(trigger_)) action = std::exchange(action_, nullptr);
    }
    if (action) action();
}

void Transcript::clear() {
    std::lock_guard lock(mutex_);
    collect_calls();
    lines_.clear();
}

void Transcript::after_item(std::string prefix, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    trigger_ = std::move(prefix);
    action_ = std::move(action);
}

void Transcript::pause(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    collect_calls();
    lines_.push_back("pause| " + std::to_string(duration.count()) + "ms");
}

void Transcript::note(const std::string& line) {
    std::lock_guard lock(mutex_);
    collect_calls();
    lines_.push_back(line);
}

std::vector<std::string> Transcript::lines() {
    std::lock_guard lock(mutex_);
    collect_calls();
    return lines_;
}

}  // namespace flash::test
