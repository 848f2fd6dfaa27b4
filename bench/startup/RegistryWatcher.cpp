/*
 * Turns the messages passing on a D-Bus bus into one moment per caller, then finds the caller that
 * belongs to a given process. The constructor opens the connection for questions, then the
 * monitor's, adds onMessage as a filter and only then asks the bus to make that connection a
 * monitor. From there onMessage records calls and answers in the shared State on GDBus's thread,
 * while registeredAt polls the answers on its caller's thread and asks the bus for process ids.
 */
#include "RegistryWatcher.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vorli::bench {

using namespace std::chrono_literals;

// The mutex guards monitorName, calls and answered, which onMessage uses on GDBus's thread.
// processes and gone are used by registeredAt alone, without the lock, so calls to registeredAt on
// one watcher must not overlap.
struct RegistryWatcher::State {
    std::mutex mutex;
    std::string failure;
    std::string monitorName;  // the monitor's own name: only answers to its own calls reach GDBus
    // Embed calls seen and not answered yet: (caller, serial) -> the caller.
    std::map<std::pair<std::string, guint32>, std::string> calls;
    // Callers that the registry has answered, with the moment.
    std::map<std::string, TimePoint> answered;
    std::map<std::string, pid_t> processes;  // callers already asked for
    std::set<std::string> gone;              // callers that had left the bus when asked
    GDBusConnection* monitor = nullptr;
    GDBusConnection* questions = nullptr;
    guint filter = 0;
};

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Runs on GDBus's worker thread for every message that reaches the monitor. Everything but the
// answers to the monitor's own calls is taken here: GDBus would otherwise answer a monitored
// method call itself, and a monitor that sends anything is dropped by the bus.
GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // Outgoing messages pass untouched, or the BecomeMonitor request itself would never leave.
    if (!incoming) return message;
    auto& state = *static_cast<RegistryWatcher::State*>(data);
    // Read before the lock is taken, so that a wait for the mutex does not count as part of the
    // moment.
    const auto now = std::chrono::steady_clock::now();
    const char* destination = g_dbus_message_get_destination(message);
    std::lock_guard lock(state.mutex);
    if (destination != nullptr && state.monitorName == destination) return message;
    const char* sender = g_dbus_message_get_sender(message);
    switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
            if (sender != nullptr && g_strcmp0(g_dbus_message_get_interface(message), "org.a11y.atspi.Socket") == 0 &&
                g_strcmp0(g_dbus_message_get_member(message), "Embed") == 0) {
                // Serials are unique only within one connection, hence the pair as key: an Embed
                // from :1.7 with serial 12 is matched by the return addressed to :1.7 whose reply
                // serial is 12.
                state.calls[{sender, g_dbus_message_get_serial(message)}] = sender;
            }
            break;
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
            if (destination != nullptr) {
                const auto call = state.calls.find({destination, g_dbus_message_get_reply_serial(message)});
                if (call != state.calls.end()) {
                    // The first answer stands: a later Embed of the same caller does not move its
                    // moment.
                    state.answered.try_emplace(call->second, now);
                    state.calls.erase(call);
                }
            }
            break;
        default:
            break;
    }
    // A filter owns the message it is given, and returning null drops it, so the reference is
    // released here.
    g_object_unref(message);
    return nullptr;
}

GDBusConnection* connect(const std::string& address, std::string& failure) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        failure = std::string("cannot connect to the accessibility bus: ") + error->message;
        g_error_free(error);
    }
    return connection;
}

}  // namespace

RegistryWatcher::RegistryWatcher(const std::string& address) : state_(std::make_shared<State>()) {
    State& connections = *state_;
    connections.questions = connect(address, state_->failure);
    // Tried only once the first connection stands, so the first error is the one kept in failure.
    if (connections.questions != nullptr) connections.monitor = connect(address, state_->failure);
    if (connections.monitor != nullptr) {
        {
            std::lock_guard lock(state_->mutex);
            state_->monitorName = g_dbus_connection_get_unique_name(connections.monitor);
        }
        // Has to come before BecomeMonitor, or the first monitored messages would get past
        // onMessage into GDBus.
        connections.filter = g_dbus_connection_add_filter(connections.monitor, onMessage, state_.get(), nullptr);
        GVariantBuilder rules;
        g_variant_builder_init(&rules, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&rules, "s", "type='method_call',interface='org.a11y.atspi.Socket',member='Embed'");
        // A return carries no interface or member to match on, so all of them are let in and
        // onMessage picks out those that answer a recorded Embed.
        g_variant_builder_add(&rules, "s", "type='method_return'");
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connections.monitor, kBus, kBusPath,
                                                      "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                      g_variant_new("(asu)", &rules, 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            state_->failure = std::string("cannot watch the accessibility bus: ") + error->message;
            g_error_free(error);
        } else {
            g_variant_unref(reply);
        }
    }
}

RegistryWatcher::~RegistryWatcher() {
    State& connections = *state_;
    if (connections.monitor != nullptr) {
        if (connections.filter != 0) g_dbus_connection_remove_filter(connections.monitor, connections.filter);
        g_dbus_connection_close_sync(connections.monitor, nullptr, nullptr);
        g_object_unref(connections.monitor);
    }
    if (connections.questions != nullptr) g_object_unref(connections.questions);
}

const std::string& RegistryWatcher::failure() const { return state_->failure; }

// The result is the moment onMessage stored, so neither the polling interval nor the process
// lookup adds to it.
std::optional<RegistryWatcher::TimePoint> RegistryWatcher::registeredAt(pid_t pid, TimePoint deadline) {
    GDBusConnection* questions = state_->questions;
    if (questions == nullptr) return std::nullopt;
    while (true) {
        std::map<std::string, TimePoint> answered;
        {
            std::lock_guard lock(state_->mutex);
            // Copied so that the lock is not held during the blocking calls below: onMessage would
            // wait for it on the thread that also has to deliver their replies.
            answered = state_->answered;
        }
        for (const auto& [caller, at] : answered) {
            if (state_->gone.count(caller) != 0) continue;
            auto process = state_->processes.find(caller);
            if (process == state_->processes.end()) {
                GVariant* reply = g_dbus_connection_call_sync(
                    questions, kBus, kBusPath, kBus, "GetConnectionUnixProcessID", g_variant_new("(s)", caller.c_str()),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
                if (reply == nullptr) {
                    // Remembered so that a caller without an answer is not asked about again on
                    // each 5 ms pass.
                    state_->gone.insert(caller);
                    continue;
                }
                guint32 id = 0;
                g_variant_get(reply, "(u)", &id);
                g_variant_unref(reply);
                process = state_->processes.emplace(caller, static_cast<pid_t>(id)).first;
            }
            if (process->second == pid) return at;
        }
        // Checked after a full pass, so answers already recorded are still looked at when the
        // deadline has passed on entry.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace vorli::bench
