// Who may use the dashboard: the Host a request names, its token or session
// cookie, and for a change of state its Origin and its type.
#pragma once

#include "outputs/web/web_server.hpp"

#include <httplib.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace tool::web {

std::string lower(std::string text);
// Compares in time independent of where the two differ.
bool sameSecret(const std::string &a, const std::string &b);
// `bytes` random bytes as hex, from the system's source.
std::optional<std::string> randomHex(std::size_t bytes);

class AccessGate {
  public:
    // The names served and, when a token is asked, a fresh session secret.
    // `relayed` tells a request that came through the server's own front.
    std::optional<std::string> configure(const WebConfig &config,
                                         std::function<bool(const httplib::Request &)> relayed);
    // Whether `req` goes on to its route; when not, `res` holds the answer.
    bool admit(const httplib::Request &req, httplib::Response &res) const;

  private:
    bool hostAllowed(const httplib::Request &req) const;
    bool originAllowed(const httplib::Request &req) const;
    bool authorised(const httplib::Request &req) const;

    std::set<std::string> names_; // allowed Host names
    std::string token_;
    std::string session_; // the cookie's value, when a token is asked
    std::function<bool(const httplib::Request &)> relayed_;
};

} // namespace tool::web
