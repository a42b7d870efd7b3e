// The status page at / of the status endpoint: a table of the zones with
// filters by state and group and a search by name, paged by the server
// through /zones, and the login form that sets its session cookie when the
// endpoint has a token. Everything it needs is in the page itself: one
// inline style and one inline script, allowed by their hashes in a strict
// Content-Security-Policy, and requests to this server only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keyferry::observe {

// The cookie the login form sets.
inline constexpr std::string_view kSessionCookie = "keyferry_session";

// The page with the zone table; groups fill the group filter. logout: the
// page has a log-out button (the endpoint has a token).
std::string StatusPageHTML(const std::vector<std::string>& groups, bool logout);
// The login form; failed: the token given was wrong.
std::string LoginPageHTML(bool failed);
// The Content-Security-Policy of both pages.
const std::string& StatusPagePolicy();
// What the session cookie holds for a token: HMAC-SHA256 of a fixed text
// under the token, in hex. The cookie never holds the token itself, and a
// new token ends every session.
std::string SessionCookieValue(std::string_view token);

}  // namespace keyferry::observe
