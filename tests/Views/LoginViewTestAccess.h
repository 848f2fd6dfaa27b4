#pragma once

#include <string>
#include <string_view>

#include "Views/LoginView.h"

namespace vorli {

// Reaches the sign-in form's private helpers whose inputs the form's own controls cannot
// produce (the store refuses any phone number but eleven digits before a code is shown).
class LoginViewTestAccess {
public:
    static std::string maskedPhone(std::string_view phone) { return LoginView::maskedPhone(phone); }
};

}  // namespace vorli
