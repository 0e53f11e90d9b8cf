// Notifications to the service manager that started the PD, in systemd's notification protocol:
// a datagram with one "NAME=VALUE" line to the AF_UNIX socket that NOTIFY_SOCKET names, by a path
// or, after '@', by a name in the abstract namespace. WATCHDOG_USEC, which the service manager sets
// when it expects keep-alive pings, says within how long. Both are read once, at the first
// notification; without NOTIFY_SOCKET nothing is sent and no socket is made.
#pragma once

#include <cstdint>

inline constexpr char SERVICE_MANAGER_READY[] = "READY=1";
inline constexpr char SERVICE_MANAGER_WATCHDOG[] = "WATCHDOG=1";
inline constexpr char SERVICE_MANAGER_STOPPING[] = "STOPPING=1";

// Sends one notification and never waits for the service manager. A notification that cannot be
// sent is said on the console, once until one goes through again.
void Service_Manager_Notify(const char* state);

// Whether the PD was started by a service manager that listens for notifications.
bool Service_Manager_Listens();

// The interval within which the service manager expects WATCHDOG=1, in microseconds; 0 when it
// expects none (no NOTIFY_SOCKET, or no valid WATCHDOG_USEC).
uint64_t Service_Manager_Watchdog_Microseconds();
