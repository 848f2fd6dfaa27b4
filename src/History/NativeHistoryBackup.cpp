#include "History/NativeHistoryBackup.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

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

namespace detail {

Data (*readBackupBack)(const fs::path& path) = files::readFile;

}  // namespace detail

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

constexpr std::string_view kNamePrefix = "backup_";
constexpr std::string_view kNameExtension = ".hbk";

std::string backupName(std::int64_t milliseconds) {
    return std::string(kNamePrefix) + std::to_string(milliseconds) + std::string(kNameExtension);
}

// A name that backupName gives.
bool isBackupName(std::string_view name) {
    if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameExtension)) return false;
    std::string_view number = name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameExtension.size());
    if (number.starts_with('-')) number.remove_prefix(1);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// What an export leaves when its process ends before the backup has its name: a temporary file
// that no one will name, restore from or show.
void removeAbandonedBackups(const fs::path& root) { files::removeAbandonedTemporaryFiles(root, isBackupName); }

}  // namespace

NativeHistoryBackup::NativeHistoryBackup(std::string accountId, std::shared_ptr<NativeHistoryStore> store)
    : accountId_(std::move(accountId)), store_(std::move(store)) {
    const auto backups = files::applicationSupportDirectory() / "NativeHistoryBackups";
    files::createDirectory(backups, files::FileProtection::complete);
    root_ = backups / NativeHistoryKeyStore().fingerprint(accountId_);
    files::createDirectory(root_, files::FileProtection::complete);
    removeAbandonedBackups(root_);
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
    removeAbandonedBackups(root_);
    // The backup takes its name only when it is whole, and the first free name from its
    // millisecond on: a second export in the same millisecond, in this process or another, moves
    // on to the next one instead of replacing the first backup. (On a file system without hard
    // links the name may show an empty file for a moment first; a restore refuses it as too
    // short to be a sealed backup.) When the backup cannot be read back, its name goes again
    // before the error does: the caller would never learn of it, nor of a generated key.
    Data written;
    const fs::path path = files::writeNew(
        root_, [milliseconds](std::uint64_t attempt) { return backupName(milliseconds + static_cast<std::int64_t>(attempt)); },
        sealed, files::FileProtection::complete, [&written](const fs::path& named) { written = detail::readBackupBack(named); });

    Value result{
        {"backup_id", path.stem().string()},
        {"path", path.string()},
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
