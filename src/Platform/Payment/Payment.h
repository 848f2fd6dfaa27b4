#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Url/Url.h"

// The payment service's authorization SDK, as the client sees it: a shared service object
// that starts an authorization in the payment app and processes the URL the payment app
// returns with. No payment app exists on this platform, so until a backend is installed the
// service is unavailable.
namespace vorli::platform::payment {

// One value of a result dictionary. The SDK's dictionaries hold values of any type; JSON
// values cover what it hands back (texts, integers, floating-point numbers, Booleans, null,
// lists and nested dictionaries). Keys are texts: the client only ever looks entries up by
// text, so a key of any other type could never be read anyway.
using ResultValue = nlohmann::json;
using ResultDictionary = std::map<std::string, ResultValue>;

// Called by the SDK on any thread, possibly more than once, with the result dictionary or
// without one (the SDK reported nothing usable).
using ResultCallback = std::function<void(std::optional<ResultDictionary>)>;

// The platform's general description of a value: a text as itself, an integer in decimal, a
// floating-point number in its shortest round-trip form with at least one fractional digit
// ("9000.0"), a Boolean as "true" or "false", null as "<null>", and lists and dictionaries as
// JSON text.
std::string describe(const ResultValue& value);

// The SDK's shared service object. Calls may come from any thread; none waits for the
// payment app.
class PaymentService {
public:
    virtual ~PaymentService() = default;

    // Starts an authorization with the authorization string issued by the sign-in service and
    // the URL scheme the payment app returns to.
    virtual void authorize(const std::string& authInfo, const std::string& callbackScheme,
                           ResultCallback callback) = 0;
    // Processes a URL the payment app returned with.
    virtual void processAuthResult(const url::Url& url, ResultCallback callback) = 0;
};

// The shared service object, or null while the SDK is unavailable (the production case on
// this platform). The caller keeps the object alive for as long as it uses it.
std::shared_ptr<PaymentService> shared();
// Installs a service for the whole process (tests); nullptr restores the unavailable default.
void install(std::shared_ptr<PaymentService> service);

}  // namespace vorli::platform::payment
