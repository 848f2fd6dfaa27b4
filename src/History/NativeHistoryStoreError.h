#pragma once

#include <exception>
#include <string>

namespace vorli {

// Failures of the history store. `sqlite` carries the engine's message or one of the
// store's own short texts ("closed", "open", "key", "insert message", …).
class NativeHistoryStoreError : public std::exception {
public:
    enum class Kind { sqlite, invalidPayload };

    static NativeHistoryStoreError sqlite(std::string message) { return {Kind::sqlite, std::move(message)}; }
    static NativeHistoryStoreError invalidPayload() { return {Kind::invalidPayload, {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const NativeHistoryStoreError& other) const noexcept {
        return kind_ == other.kind_ && message_ == other.message_;
    }

private:
    NativeHistoryStoreError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
    std::string description_;
};

}  // namespace vorli
