#pragma once
// Reloading the settings of the running server (SIGHUP): the new settings are read whole and,
// when valid, put in force for the calls that start from then on — limits, networks, signature
// profile, timestamp authority, audit file, stores and token modules — while calls in flight
// finish with the settings they started with. A bad value keeps the settings as they were. What
// only a new start can change (addresses, ports, thread and connection bounds) is named in the
// log and waits for it.
#include <string>
#include <vector>

#include "settings/settings.h"

namespace zuzudid::datasnap {
class Server;
}
namespace zuzudid::remote {
class AuditTrail;
}

namespace zuzudid::service {

class StatusListener;
class HttpDoor;

// The keys whose values differ, in the order of zuzudid.conf(5).
std::vector<std::string> changedKeys(const Settings& before, const Settings& after);
// True for the keys a running server cannot take up (PORT, LISTEN_ADDRESS, METRICS_ADDRESS,
// MAX_CONNECTIONS, MAX_BUSY_CALLS, MAX_ENVELOPE_BYTES, SHUTDOWN_GRACE_SECONDS, INSTANCE_NAME,
// TEMP_RETENTION_HOURS, TEMP_KEEP_MAX_BYTES, VALIDATOR_UPDATE_URL).
bool takesEffectAtNextStart(const std::string& key);

// The parts of the running server that follow a reload; a null part is left alone.
struct ReloadTargets {
  datasnap::Server* server = nullptr;
  StatusListener* status = nullptr;
  remote::AuditTrail* audit = nullptr;
  HttpDoor* door = nullptr;
};

// Reads the settings again and, when they are valid, puts them in force and hands them to the
// targets; the store configuration follows too, and the token modules are loaded again when it
// changed or one of them had failed. Logs what changed, what waits for a new start, or why the
// new settings were refused. Returns true when the new settings are in force. Never throws.
bool reloadSettings(const ReloadTargets& targets);

}  // namespace zuzudid::service
