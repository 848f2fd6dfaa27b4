/*
 * Keeps the controller as a local object, so its destructor releases the history on a normal
 * return and on an exception alike.
 */
#include "History/NativeHistoryBindingVerifier.h"

#include "History/NativeHistoryController.h"

namespace vorli {

NativeHistoryBindingReceipt NativeHistoryBindingVerifier::verify(const std::string& accountId,
                                                                 const std::string& deviceId) {
    NativeHistoryController controller(accountId, deviceId);
    return controller.bindingReceipt();
}

}  // namespace vorli
