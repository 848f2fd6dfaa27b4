#pragma once

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "Authentication/AuthModels.h"
#include "Platform/Runtime/Published.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Date.h"
#include "Platform/Uuid/Uuid.h"

// Helpers that the sign-in store's flows share; not part of its interface.
namespace vorli::authstore {

using platform::time::Date;

inline Date now() {
    return Date::fromTimeIntervalSince1970(platform::time::shared().now());
}

inline Date secondsFromNow(double seconds) {
    return Date::fromTimeIntervalSince1970(platform::time::shared().now() + seconds);
}

// The seconds from now until `date`, kept within [0, longest] and cut to whole nanoseconds,
// as a sleep takes them.
inline double clampedDelay(Date date, double longest) {
    const double seconds = date.timeIntervalSince1970() - platform::time::shared().now();
    const double clamped = std::clamp(seconds, 0.0, longest);
    return std::trunc(clamped * 1e9) / 1e9;
}

inline std::string text(AuthClientError::Kind kind) {
    return AuthClientError(kind).errorDescription();
}

[[noreturn]] inline void fail(AuthClientError::Kind kind) {
    throw AuthClientError(kind);
}

// The deferred step of an operation that marked the store busy: it gives the flag back on
// every way out, but only while the operation still owns the generation; once another
// operation has replaced it, the flag is that operation's.
class BusyScope {
public:
    BusyScope(platform::runtime::Published<bool>& isBusy, const platform::uuid::Uuid& generation,
              const platform::uuid::Uuid& operation)
        : isBusy_(isBusy), generation_(generation), operation_(operation) {}
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    ~BusyScope() {
        if (generation_ == operation_) isBusy_ = false;
    }

private:
    platform::runtime::Published<bool>& isBusy_;
    const platform::uuid::Uuid& generation_;
    // A reference: an operation that takes the line of work over carries on under the new
    // generation, and its deferred step follows it.
    const platform::uuid::Uuid& operation_;
};

}  // namespace vorli::authstore
