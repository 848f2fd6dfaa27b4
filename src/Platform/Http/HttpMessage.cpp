/*
 * Keeps header fields as an ordered list searched from the front, where each lookup and removal
 * compares names through headerNameEquals.
 */
#include "Platform/Http/HttpMessage.h"

#include <algorithm>
#include <cctype>

namespace vorli::platform::http {

bool headerNameEquals(std::string_view a, std::string_view b) {
    // The size check must come first, as std::equal would otherwise read past the end of a shorter
    // b. The casts are needed because tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (headerNameEquals(fieldName, name)) {
            return fieldValue;
        }
    }
    return std::nullopt;
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
    std::vector<std::string> result;
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (headerNameEquals(fieldName, name)) {
            result.push_back(fieldValue);
        }
    }
    return result;
}

bool HttpHeaders::contains(std::string_view name) const {
    return value(name).has_value();
}

void HttpHeaders::set(std::string name, std::string value) {
    // This has to run before name is moved from. The replacement goes to the end of the list, not
    // to the old field's place.
    remove(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& field) { return headerNameEquals(field.first, name); });
}

}  // namespace vorli::platform::http
