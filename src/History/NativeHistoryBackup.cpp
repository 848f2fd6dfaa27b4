#include "History/NativeHistoryBackup.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "History/Base64URL.h"
#include "History/NativeHistoryBackupFormat.h"
#include "History/NativeHistoryCryptoError.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Files/Files.h"
#include "Platform/Time/Clock.h"

namespace vorli {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace aesgcm = platform::crypto::aesgcm;
using platform::Data;
using Value = NativeHistoryBackup::Value;

namespace backup_format {

void appendUInt32(Data& data, std::uint64_t value) {
    if (value > UINT32_MAX) throw NativeHistoryCryptoError::invalidBackup();
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t readUInt32(const Data& data, std::size_t& offset) {
    if (offset > data.size() || data.size() - offset < 4) throw NativeHistoryCryptoError::invalidBackup();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | data[offset + i];
    offset += 4;
    return value;
}

}  // namespace backup_format

namespace {

Data randomKey() {
    Data key(backup_format::kKeySize);
    if (const std::int32_t status = platform::crypto::randomBytes(key.data(), key.size()); status != 0) {
        throw NativeHistoryCryptoError::keychain(status);
    }
    return key;
}

Data recoveryKey(std::string_view text) {
    std::optional<Data> key = dataFromBase64URL(text);
    if (!key || key->size() != backup_format::kKeySize) throw NativeHistoryCryptoError::invalidKey();
    return std::move(*key);
}

// The path with "." and ".." resolved by name alone (symbolic links are not followed) and
// without a trailing separator.
std::string standardized(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

struct ClaimedName {
    std::string id;
    fs::path path;
};

// Creates the backup's file under the first free name from `milliseconds` on. The name is
// taken with an exclusive create, so a second export in the same millisecond, in this
// process or another, moves on to the next one instead of replacing the first backup.
ClaimedName claimName(const fs::path& root, std::int64_t milliseconds) {
    for (std::int64_t candidate = milliseconds;; ++candidate) {
        std::string id = "backup_" + std::to_string(candidate);
        fs::path path = root / (id + ".hbk");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return {std::move(id), std::move(path)};
        }
        const int error = errno;
        if (error != EEXIST) {
            throw fs::filesystem_error("cannot create file", path, std::error_code(error, std::generic_category()));
        }
    }
}

}  // namespace

NativeHistoryBackup::NativeHistoryBackup(std::string accountId, std::shared_ptr<NativeHistoryStore> store)
    : accountId_(std::move(accountId)), store_(std::move(store)) {
    root_ = files::applicationSupportDirectory() / "NativeHistoryBackups" / NativeHistoryKeyStore().fingerprint(accountId_);
    files::createDirectory(root_, files::FileProtection::complete);
}

Value NativeHistoryBackup::exportBackup(const std::string& recoveryKeyText) {
    const bool generated = recoveryKeyText.empty();
    const Data key = generated ? randomKey() : recoveryKey(recoveryKeyText);

    const NativeHistoryStore::Snapshot snapshot = store_->snapshot();
    Data plaintext;
    plaintext.reserve(8 + snapshot.key.size() + snapshot.database.size());
    backup_format::appendUInt32(plaintext, snapshot.key.size());
    plaintext.insert(plaintext.end(), snapshot.key.begin(), snapshot.key.end());
    backup_format::appendUInt32(plaintext, snapshot.database.size());
    plaintext.insert(plaintext.end(), snapshot.database.begin(), snapshot.database.end());

    const Data sealed = aesgcm::seal(key, plaintext, platform::dataFromString(accountId_));

    const auto milliseconds = static_cast<std::int64_t>(platform::time::shared().now() * 1000.0);
    const ClaimedName name = claimName(root_, milliseconds);
    try {
        files::writeAtomically(name.path, sealed, files::FileProtection::complete);
    } catch (...) {
        // The empty file only held the name; it is no backup.
        ::unlink(name.path.c_str());
        throw;
    }

    const Data written = files::readFile(name.path);
    Value result{
        {"backup_id", name.id},
        {"path", name.path.string()},
        {"size", static_cast<std::int64_t>(written.size())},
        {"sha256", platform::hexString(platform::crypto::sha256(written))},
        {"cipher", "AES-256-GCM"},
        {"contains_sqlcipher_database", true},
        {"server_can_decrypt", false},
    };
    if (generated) result["recovery_key"] = base64URLEncodedString(key);
    return result;
}

Value NativeHistoryBackup::restore(const std::string& path, const std::string& recoveryKeyText) {
    // A NUL would end the name the file system sees before the end of the name checked here.
    if (path.find('\0') != std::string::npos) throw NativeHistoryCryptoError::invalidBackup();
    const fs::path requested(path);
    const std::string candidate = standardized(requested.is_absolute() ? requested : fs::current_path() / requested);
    const std::string folder = standardized(root_) + "/";
    if (candidate.compare(0, folder.size(), folder) != 0) throw NativeHistoryCryptoError::invalidBackup();

    const Data sealed = files::readFile(candidate);
    // Refused as the cipher refuses a box too short for its nonce and tag, before the key
    // text is looked at.
    if (sealed.size() < aesgcm::kNonceSize + aesgcm::kTagSize) {
        throw platform::crypto::CryptoError(platform::crypto::CryptoError::Kind::invalidFormat,
                                            "an AES-256-GCM box has at least 28 bytes, got " +
                                                std::to_string(sealed.size()));
    }
    const Data key = recoveryKey(recoveryKeyText);
    const Data plaintext = aesgcm::open(key, sealed, platform::dataFromString(accountId_));

    std::size_t offset = 0;
    if (backup_format::readUInt32(plaintext, offset) != backup_format::kKeySize) {
        throw NativeHistoryCryptoError::invalidBackup();
    }
    if (plaintext.size() - offset < backup_format::kKeySize) throw NativeHistoryCryptoError::invalidBackup();
    const auto keyBegin = plaintext.begin() + static_cast<std::ptrdiff_t>(offset);
    const Data databaseKey(keyBegin, keyBegin + backup_format::kKeySize);
    offset += backup_format::kKeySize;
    const std::uint32_t databaseLength = backup_format::readUInt32(plaintext, offset);
    if (databaseLength < backup_format::kMinimumDatabaseSize || plaintext.size() - offset != databaseLength) {
        throw NativeHistoryCryptoError::invalidBackup();
    }
    const Data database(plaintext.begin() + static_cast<std::ptrdiff_t>(offset), plaintext.end());

    store_->restore(databaseKey, database);
    return Value{
        {"restored", true},
        {"backup_path", candidate},
        {"production_authority", "server_sqlite"},
    };
}

}  // namespace vorli
