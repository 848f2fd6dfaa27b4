#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "History/NativeHistoryStore.h"
#include "Platform/Data/Data.h"
#include "Platform/Json/Json.h"

namespace vorli {

// Sealed backups of one account's whole history: the database key and the database image,
// sealed with AES-256-GCM under a recovery key that only the user holds, in the account's
// backup folder.
class NativeHistoryBackup {
public:
    using Value = platform::json::Value;

    // Creates the account's backup folder when missing; file errors pass through.
    NativeHistoryBackup(std::string accountId, std::shared_ptr<NativeHistoryStore> store);

    // Writes a new backup. An empty key text generates a recovery key, returned once in the
    // result; otherwise the text must be the base64url form of 32 bytes. ("export" itself is
    // a C++ keyword.)
    Value exportBackup(const std::string& recoveryKeyText);
    // Restores the backup at `path`, which must lie inside the account's backup folder.
    Value restore(const std::string& path, const std::string& recoveryKeyText);

    const std::filesystem::path& root() const noexcept { return root_; }

private:
    const std::string accountId_;
    const std::shared_ptr<NativeHistoryStore> store_;
    std::filesystem::path root_;
};

namespace detail {

// How an export reads its backup back once it has its name (files::readFile). Tests put a
// stand-in in its place to make the read fail; nothing else changes it.
extern platform::Data (*readBackupBack)(const std::filesystem::path& path);

}  // namespace detail

}  // namespace vorli
