#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vorli::test {

// The input methods a user who types Chinese has on: none (GTK's own simple context), IBus with
// libpinyin, or Fcitx 5 with its pinyin.
enum class InputMethod { none, ibus, fcitx5 };

std::string inputMethodName(InputMethod method);

// Makes `method` the one GTK's text input uses in this process from now on, starting its daemon
// on the private display and D-Bus session the first time (with a configuration of its own in a
// fresh temporary folder, pinyin chosen, no panel), and stopping it by its pid at exit, also
// when a test fails. Call it from the main thread, after ensureGraphicalSession(); `none` pins
// GTK's simple context, whatever input method modules the machine has installed.
testing::AssertionResult useInputMethod(InputMethod method);

// What the method's daemon has printed so far, for a failure's message.
std::string inputMethodLog(InputMethod method);

}  // namespace vorli::test
