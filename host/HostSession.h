#pragma once
// The native host's work: reads the browser's messages, answers each one, and
// forwards `ping` and `download` to the running window over its local socket,
// starting the window first when none runs. A download is answered twice:
// {"status":"pending"} at once, with the one time-out the host keeps, then
// "accepted" or "declined" once the user decided, or "declined" when that
// time ran out. The host sends nothing to a socket that is not its own
// user's. One thread: the host's own.

#include <nlohmann/json.hpp>

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

namespace zavri {

class HostSession {
public:
    struct Options {
        std::filesystem::path app_dir;        // where the window records its socket's name
        std::filesystem::path lock_path;      // the window's instance lock
        std::filesystem::path settings_path;  // read while no window runs
        QString app_exe;                      // started when no window runs; empty: never started
        std::chrono::milliseconds launch_wait{10000}; // how long a started window may take
        std::chrono::milliseconds answer_wait{5000};  // how long the window may take to answer a ping
        // How long a download may wait for the user's decision, start of the
        // window included; told to the extension in the pending answer.
        std::chrono::milliseconds decision_wait{180000};
    };

    explicit HostSession(Options options);

    // Serves messages until the input ends; returns the process's exit code.
    // Malformed and oversized messages are answered with an error and the
    // session goes on; only input that ends inside a frame ends it early.
    int run(std::istream& in, std::ostream& out);

    // The answer to one message. interim, when given, receives a message sent
    // ahead of the answer ({"status":"pending"} for a download).
    nlohmann::ordered_json handle(const nlohmann::ordered_json& message,
                                  const std::function<void(const nlohmann::ordered_json&)>& interim = {});

private:
    // The window's final answer by deadline (a pending one is waited past),
    // or nothing with the reason. *late becomes true when the reason is final
    // (no answer in time, or the window went after taking the request):
    // nothing may be tried again for this request.
    std::optional<nlohmann::ordered_json> _forward(const nlohmann::ordered_json& message, QString* error,
                                                   std::chrono::milliseconds connect_wait,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   bool* late = nullptr) const;
    bool _window_running() const;
    bool _integration_on() const;
    bool _launch() const;

    Options options_;
};

} // namespace zavri
