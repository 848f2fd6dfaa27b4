/*
 * Wraps a keychain backend and kills the process around a write to one chosen item. Both add and
 * update go through the write template, which compares the item, runs the backend call it was
 * given as a lambda, and checks the moment on either side of it. Reads and removals go straight to
 * the backend.
 */
#include "Support/ProcessEndingKeychain.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

namespace vorli::test {

namespace keychain = platform::keychain;
using platform::Data;

ProcessEndingKeychain::ProcessEndingKeychain(std::shared_ptr<keychain::KeychainBackend> backend, ItemQuery item,
                                             Moment moment)
    : backend_(std::move(backend)), item_(std::move(item)), moment_(moment) {}

namespace {

[[noreturn]] void endThisProcess() {
    ::kill(::getpid(), SIGKILL);
    // SIGKILL cannot be blocked or caught; this only keeps the compiler content.
    for (;;) ::pause();
}

}  // namespace

template <class Write>
keychain::Status ProcessEndingKeychain::write(const ItemQuery& item, Write&& write) {
    // Service and account must both match; another account under the same service is written as
    // usual.
    const bool watched = item.service == item_.service && item.account == item_.account;
    if (watched && moment_ == Moment::beforeWrite) endThisProcess();
    const Status status = std::forward<Write>(write)();
    // A refused write does not end the process: if an update fails and the caller then adds the
    // item, the add is the one that does.
    if (watched && moment_ == Moment::afterWrite && status == keychain::errSecSuccess) endThisProcess();
    return status;
}

keychain::Status ProcessEndingKeychain::add(const ItemQuery& item, const Data& value,
                                            keychain::Accessibility accessibility) {
    return write(item, [&] { return backend_->add(item, value, accessibility); });
}

keychain::CopyResult ProcessEndingKeychain::copyMatching(const ItemQuery& item) { return backend_->copyMatching(item); }

keychain::Status ProcessEndingKeychain::update(const ItemQuery& item, const Data& value) {
    return write(item, [&] { return backend_->update(item, value); });
}

keychain::Status ProcessEndingKeychain::remove(const ItemQuery& item) { return backend_->remove(item); }

}  // namespace vorli::test
