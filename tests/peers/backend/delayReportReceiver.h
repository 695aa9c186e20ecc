// The engine's real-time delay report: a JSON document posted with the
// user's Login-Credential by the engine's own client (not the application).
#pragma once

#include <string>

namespace httplib {
struct Request;
}

namespace hxtest {

struct BackendRequestRecord;

inline constexpr char kDelayReportPath[] = "/api/delay-detection/v1/real_time_report";

// Empty when the report is as the engine must send it, else what is wrong.
std::string checkDelayReport(const httplib::Request& request, BackendRequestRecord& entry);

}  // namespace hxtest
