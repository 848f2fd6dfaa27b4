#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "History/NativeHistoryStoreError.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Support/PrivateKeyring.h"
#include "Support/TemporaryApplicationSupport.h"

namespace vorli {

// The store error the call throws; a call that throws none fails the test.
inline NativeHistoryStoreError storeError(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeHistoryStoreError& error) {
        return error;
    }
    ADD_FAILURE() << "no NativeHistoryStoreError";
    return NativeHistoryStoreError::sqlite("none");
}

// A fresh Application Support root and an empty in-memory keychain for each test.
class HistoryTest : public testing::Test {
protected:
    void SetUp() override {
        support_.emplace();
        keychain = std::make_shared<platform::keychain::MemoryKeychain>();
        platform::keychain::install(keychain);
    }
    void TearDown() override {
        platform::keychain::install(nullptr);
        support_.reset();
    }
    const std::filesystem::path& root() const { return support_->path(); }

    std::shared_ptr<platform::keychain::MemoryKeychain> keychain;

private:
    std::optional<test::TemporaryApplicationSupport> support_;
};

enum class KeychainBackendKind { memory, secretService };

inline std::string keychainBackendName(const testing::TestParamInfo<KeychainBackendKind>& info) {
    return info.param == KeychainBackendKind::memory ? "Memory" : "SecretService";
}

// The same, run once with each keychain backend. The Secret Service is the private
// keyring of the test process, shared by every test that runs in it; `id` keeps the
// items of one test apart from the others'.
class KeychainBackendTest : public testing::TestWithParam<KeychainBackendKind> {
protected:
    static std::string id(const std::string& base) {
        return base + "@" + testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    void SetUp() override {
        support_.emplace();
        if (GetParam() == KeychainBackendKind::memory) {
            platform::keychain::install(std::make_shared<platform::keychain::MemoryKeychain>());
        } else {
            ASSERT_TRUE(test::PrivateKeyring::ensureRunning());
            platform::keychain::install(std::make_shared<platform::keychain::SecretServiceKeychain>());
        }
    }
    void TearDown() override {
        platform::keychain::install(nullptr);
        support_.reset();
    }

private:
    std::optional<test::TemporaryApplicationSupport> support_;
};

}  // namespace vorli
