// The dashboard's answers: JSON, and errors as {"error": MESSAGE}.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tool::web {

using Json = nlohmann::ordered_json;

inline void sendJson(httplib::Response &res, int status, const Json &body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                    "application/json");
}

inline void sendError(httplib::Response &res, int status, const std::string &message) {
    sendJson(res, status, {{"error", message}});
}

} // namespace tool::web
