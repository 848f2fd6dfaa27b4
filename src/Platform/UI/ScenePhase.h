#pragma once

namespace vorli::platform::ui {

// Where the app's window stands with the user: in front and focused, shown but not focused,
// or out of sight (hidden or minimized).
enum class ScenePhase { active, inactive, background };

}  // namespace vorli::platform::ui
