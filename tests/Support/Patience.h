#pragma once

#include <chrono>

namespace vorli::test {

// Programs built with the sanitizers start and run several times slower than in a plain build,
// the app's own start under load included. Every deadline that bounds a wait for the app, a
// window or a helper process to get somewhere is stretched by this factor in such a build; a
// deadline only ends a broken run, no passing run waits for it.
inline constexpr int kSlowdown = VORLI_TEST_SLOWDOWN;

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> deadline) {
    return deadline * kSlowdown;
}

}  // namespace vorli::test
