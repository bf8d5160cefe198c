// The computer's current time zone.
#pragma once

#include <string>

namespace corvane {

// IANA identifier of the current time zone (for example "Europe/Berlin"):
// the TZ variable when it names a zone, else the target of /etc/localtime,
// else "UTC".
std::string currentTimeZoneIdentifier();

}  // namespace corvane
