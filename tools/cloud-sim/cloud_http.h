// Small pieces every part of the cloud simulator answers with.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace httplib {
struct Response;
}

namespace brenvault::cloudsim {

inline constexpr char kAPI[] = "/api/v1";

void Reply(httplib::Response& response, const nlohmann::json& body, int status = 200);
// {"message": ..., "code": ...}, the error body the connector decodes.
void ReplyError(httplib::Response& response, int status, const std::string& code, const std::string& message);
int64_t NowSeconds();
std::string RandomHex(size_t bytes);

}  // namespace brenvault::cloudsim
