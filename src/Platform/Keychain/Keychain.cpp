#include "Platform/Keychain/Keychain.h"

#include <mutex>
#include <utility>

#include "Platform/Keychain/SecretServiceKeychain.h"

namespace vorli::platform::keychain {

namespace {

std::mutex& accessMutex() {
    static std::mutex mutex;
    return mutex;
}

// The installed backend; empty while the default is in force.
std::shared_ptr<KeychainBackend>& installedBackend() {
    static std::shared_ptr<KeychainBackend> backend;
    return backend;
}

// Created on first use and never replaced, so a reference handed out by shared() stays valid
// however often tests install and uninstall their own backends.
KeychainBackend& defaultBackend() {
    static SecretServiceKeychain backend;
    return backend;
}

}  // namespace

KeychainBackend& shared() {
    std::lock_guard lock(accessMutex());
    if (const auto& installed = installedBackend()) {
        return *installed;
    }
    return defaultBackend();
}

void install(std::shared_ptr<KeychainBackend> backend) {
    std::shared_ptr<KeychainBackend> previous;
    {
        std::lock_guard lock(accessMutex());
        previous = std::exchange(installedBackend(), std::move(backend));
    }
    // `previous` is released outside the lock: a backend whose destructor reaches shared()
    // must not deadlock.
}

}  // namespace vorli::platform::keychain
