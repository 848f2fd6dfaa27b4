#include "Platform/Payment/Payment.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

namespace vorli::platform::payment {

namespace {

std::mutex& accessMutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty while the default is in force: there is no payment app to hand an authorization to.
std::shared_ptr<PaymentService>& installedService() {
    static std::shared_ptr<PaymentService> service;
    return service;
}

std::string describeFloatingPoint(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "nan";
    std::string text(buffer, end);
    // A floating-point number never reads as an integer: 9000.0 is not the status "9000".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string describe(const ResultValue& value) {
    switch (value.type()) {
        case ResultValue::value_t::string:
            return value.get<std::string>();
        case ResultValue::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case ResultValue::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case ResultValue::value_t::number_float:
            return describeFloatingPoint(value.get<double>());
        case ResultValue::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case ResultValue::value_t::null:
        case ResultValue::value_t::discarded:
            return "<null>";
        default:
            // Lists, dictionaries and binary values: never a status or a result text. Invalid
            // UTF-8 inside them is replaced rather than thrown.
            return value.dump(-1, ' ', false, ResultValue::error_handler_t::replace);
    }
}

std::shared_ptr<PaymentService> shared() {
    std::lock_guard lock(accessMutex());
    return installedService();
}

void install(std::shared_ptr<PaymentService> service) {
    std::shared_ptr<PaymentService> previous;
    {
        std::lock_guard lock(accessMutex());
        previous = std::exchange(installedService(), std::move(service));
    }
    // Released outside the lock: a service whose destructor reaches shared() must not
    // deadlock.
}

}  // namespace vorli::platform::payment
