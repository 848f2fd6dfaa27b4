#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Data/Data.h"
#include "Platform/Url/Url.h"

// Requests and replies of the URL session.
namespace vorli::platform::http {

// Header fields in the order they came, names as written. Lookups ignore the case of the
// name; a field that came several times (Set-Cookie) keeps every value.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the name, or nothing.
    std::optional<std::string> value(std::string_view name) const;
    // Every value of the name, in order.
    std::vector<std::string> values(std::string_view name) const;
    bool contains(std::string_view name) const;

    // Replaces every earlier field of the name (any case) with this one.
    void set(std::string name, std::string value);
    // Adds a field, keeping the earlier ones.
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool headerNameEquals(std::string_view a, std::string_view b);

struct HttpRequest {
    std::string method = "GET";
    url::Url url;
    HttpHeaders headers;
    Data body;
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
    Data body;
};

}  // namespace vorli::platform::http
