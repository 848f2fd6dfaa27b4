// Feeds arbitrary method names and arguments to the history bridge of a real, encrypted
// history. Every outcome but a crash or a sanitizer report is fine: refusals are thrown
// errors, which the portal turns into its one rejection.
//
// Input: the first byte picks one of the page's methods (its value modulo 16; 15 means the
// method name follows, up to the first line feed). The rest is the argument list when it is
// a JSON array, otherwise one text argument.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "History/NativeHistoryController.h"
#include "Platform/Files/Files.h"
#include "Platform/Keychain/MemoryKeychain.h"

namespace {

using vorli::platform::json::Value;

constexpr const char* kMethods[] = {
    "nativeHistoryStatus",       "historyAppendTurn",         "historySearch",
    "historyProcessIncremental", "historyBuildContext",       "historyImportServerPage",
    "historyMigrationManifest",  "historyUpsertTaskSnapshot", "historyDelete",
    "historyMetadataSyncPayload", "historyApplyTombstones",   "nativeDeviceRegistration",
    "signNativeRequest",         "exportEncryptedBackup",     "restoreEncryptedBackup",
};

// Backups pile up with every export; they are cleared now and then so a long run does not
// fill the disk.
constexpr unsigned kCallsBetweenBackupCleanups = 64;

class Fixture {
public:
    Fixture() {
        std::string pattern = "/tmp/vorli-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) abort();
        root_ = pattern;
        vorli::platform::files::installApplicationSupportRoot(root_);
        vorli::platform::keychain::install(std::make_shared<vorli::platform::keychain::MemoryKeychain>());
        controller_ = std::make_unique<vorli::NativeHistoryController>("fuzz-account", "fuzz-device");
    }
    ~Fixture() {
        controller_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    void call(const std::string& method, const Value& arguments) {
        try {
            controller_->call(method, arguments);
        } catch (const std::exception&) {
        }
        if (++calls_ % kCallsBetweenBackupCleanups == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(root_ / "NativeHistoryBackups", ignored);
        }
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<vorli::NativeHistoryController> controller_;
    unsigned calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string method;
    const unsigned pick = data[0] % 16;
    if (pick < 15) {
        method = kMethods[pick];
    } else {
        const std::size_t end = rest.find('\n');
        method = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    Value arguments = Value::parse(rest.begin(), rest.end(), nullptr, false);
    if (!arguments.is_array()) arguments = Value::array({std::string(rest)});
    fixture.call(method, arguments);
    return 0;
}
