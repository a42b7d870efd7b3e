/*
 * Builds the endpoint's two HTML pages as strings, together with the Content-Security-Policy and
 * the session cookie value that go with them. Both pages start with the same head and inline
 * style. The zone page is sent with filters and an empty table, and its script then fills the rows
 * from /zones in the browser. The policy hashes the same two constants that are put into the
 * pages, so an edit to the style or script changes its hash as well.
 */
#include "core/observe/status_page.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/observe/registry.h"

namespace keyferry::observe {
namespace {

// The script gives a state cell the class `state-` plus the raw state name, so the selectors below
// must spell the states as /zones does. A state with no colour rule still gets the bold `.state`
// look.
constexpr std::string_view kStyle = R"css(
:root { color-scheme: light dark; --line: #8884; --muted: #888; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0 1.5rem 2rem; }
header { display: flex; align-items: baseline; gap: 1rem; border-bottom: 1px solid var(--line); }
header h1 { font-size: 1.3rem; margin: .8rem 0; }
header form { margin-left: auto; }
.filters { display: flex; flex-wrap: wrap; gap: 1rem; margin: 1rem 0 .5rem; }
.filters label { display: flex; flex-direction: column; font-size: .85rem; color: var(--muted); }
select, input, button { font: inherit; padding: .25rem .4rem; }
#summary { color: var(--muted); margin: .4rem 0; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .3rem .6rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-weight: 600; position: sticky; top: 0; background: Canvas; }
td.when { white-space: nowrap; font-variant-numeric: tabular-nums; }
td.reason { max-width: 40rem; overflow-wrap: anywhere; }
.state { font-weight: 600; white-space: nowrap; }
.state-aligned { color: #2a7d2a; }
.state-refused, .state-failing { color: #c0392b; }
.state-in_progress, .state-misaligned, .state-bootstrap_pending { color: #b7791f; }
nav { display: flex; gap: .5rem; margin-top: .8rem; }
.login { max-width: 22rem; margin: 4rem auto; display: flex; flex-direction: column; gap: .6rem; }
.login form { display: flex; flex-direction: column; gap: .6rem; }
.error { color: #c0392b; }
)css";

// Paging keeps a stack of cursors: after two clicks on Next it holds three entries, so `before` is
// 2 * 100 and the summary starts at zone 201; Previous pops one. Changing a filter resets the
// stack, since a cursor belongs to the filter it was read under. `asked` numbers the requests, so
// a slow reply to request 3 is dropped once request 4 is out. Server values go in through
// textContent and are never parsed as HTML. The text must not contain a closing script tag, which
// would end the element early.
constexpr std::string_view kScript = R"js(
(function () {
  'use strict';
  const pageSize = 100;
  const state = document.getElementById('state');
  const group = document.getElementById('group');
  const name = document.getElementById('name');
  const rows = document.querySelector('#zones tbody');
  const summary = document.getElementById('summary');
  const prev = document.getElementById('prev');
  const next = document.getElementById('next');
  let cursors = [''];  // the `after` of each page shown, back to the first
  let nextCursor = null;
  let asked = 0;

  function query(after) {
    const p = new URLSearchParams();
    p.set('limit', String(pageSize));
    if (after) p.set('after', after);
    if (state.value) p.set('state', state.value);
    if (group.value) p.set('group', group.value);
    const part = name.value.trim();
    if (part) p.set('name', part);
    return '/zones?' + p.toString();
  }
  function when(t) {
    return t ? t.replace('T', ' ').replace(/\.\d+Z$/, 'Z') : '-';
  }
  function cell(row, text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
  }
  async function load() {
    const mine = ++asked;
    let data;
    try {
      const r = await fetch(query(cursors[cursors.length - 1]),
                            {credentials: 'same-origin', headers: {Accept: 'application/json'}});
      if (r.status === 401) {
        window.location.reload();
        return;
      }
      if (!r.ok) throw new Error(r.status + ' ' + (await r.text()).trim());
      data = await r.json();
    } catch (e) {
      if (mine === asked) summary.textContent = 'The zones could not be read: ' + e.message;
      return;
    }
    if (mine !== asked) return;  // a newer filter has been asked for since
    const fresh = [];
    for (const z of data.zones) {
      const row = document.createElement('tr');
      row.dataset.zone = z.zone;
      row.dataset.state = z.state;
      const first = document.createElement('td');
      const link = document.createElement('a');
      link.href = '/zones/' + encodeURIComponent(z.zone);
      link.textContent = z.zone;
      first.appendChild(link);
      row.appendChild(first);
      cell(row, z.group);
      cell(row, z.state.replace(/_/g, ' '), 'state state-' + z.state);
      cell(row, when(z.last_check), 'when');
      cell(row, when(z.since), 'when');
      cell(row, z.reason, 'reason');
      fresh.push(row);
    }
    rows.replaceChildren(...fresh);
    nextCursor = data.next;
    const before = (cursors.length - 1) * pageSize;
    summary.textContent = data.zones.length === 0
        ? 'No zone matches.'
        : 'Zones ' + (before + 1) + ' to ' + (before + data.zones.length) +
              (data.next ? ', more follow.' : '.');
    document.body.dataset.loaded = String(mine);
    prev.disabled = cursors.length === 1;
    next.disabled = !data.next;
  }
  function fromStart() {
    cursors = [''];
    load();
  }
  let typing = 0;
  state.addEventListener('change', fromStart);
  group.addEventListener('change', fromStart);
  name.addEventListener('input', function () {
    clearTimeout(typing);
    typing = setTimeout(fromStart, 250);
  });
  next.addEventListener('click', function () {
    if (!nextCursor) return;
    cursors.push(nextCursor);
    load();
  });
  prev.addEventListener('click', function () {
    if (cursors.length < 2) return;
    cursors.pop();
    load();
  });
  load();
})();
)js";

// Works in one pass over the input, so the ampersands it writes are not escaped again: `a<b` gives
// `a&lt;b`. Both quote characters are covered, which lets the result stand inside an attribute
// value as well as in text.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// 'sha256-BASE64' of a text, as a Content-Security-Policy source.
std::string hashSource(std::string_view text) {
  // Sized for the largest digest OpenSSL has; `len` tells how much of it SHA-256 filled, which is
  // 32 bytes.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL,
  // hence the + 1. For a 64-byte digest that is 4 * 22 + 1 = 89; the 32 bytes used here give 44
  // characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
  // The count returned leaves out the NUL, so the view below ends at the last Base64 character.
  const int n = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(len));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(b64.data()),
                                                     static_cast<size_t>(n)));
}

// The style must stand between its tags with nothing added, not even a newline, because the
// browser hashes exactly that text and drops the style on a mismatch. The empty `data:` icon keeps
// browsers from requesting /favicon.ico, and is why the policy allows `img-src data:`.
std::string head() {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>keyferry</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>{}</style>\n</head>\n",
      kStyle);
}

}  // namespace

std::string StatusPageHTML(const std::vector<std::string>& groups, bool logout) {
  std::string states;
  // Counts on the ZoneState values running from 0 to kZoneStates - 1 without gaps.
  for (size_t s = 0; s < kZoneStates; ++s) {
    const std::string_view n = StateName(static_cast<ZoneState>(s));
    // The option keeps the raw name as its value, since the script sends that as the filter, and
    // shows a readable label: `in_progress` is listed as `in progress`.
    std::string label(n);
    for (char& c : label) {
      if (c == '_') c = ' ';
    }
    fmt::format_to(std::back_inserter(states), "<option value=\"{}\">{}</option>", n, label);
  }
  std::string group_options;
  for (const auto& g : groups) {
    // Group names come from the caller, so they are escaped; one escaped copy serves both the
    // attribute and the visible text.
    const std::string e = escapeHTML(g);
    fmt::format_to(std::back_inserter(group_options), "<option value=\"{}\">{}</option>", e, e);
  }
  const std::string logout_form =
      logout ? "<form method=\"post\" action=\"/\"><input type=\"hidden\" name=\"action\" "
               "value=\"logout\"><button type=\"submit\">Log out</button></form>"
             : "";
  // The script goes in as an argument and not as part of the format string, so its braces need no
  // doubling. It stands after the elements because it looks them up as soon as it is parsed. The
  // ids here are the ones it asks for, so renaming one on this side alone breaks the page.
  return head() +
         fmt::format(
             "<body>\n<header><h1>keyferry</h1><span>zones and their DS at the parent</span>{}"
             "</header>\n"
             "<section class=\"filters\">\n"
             "<label>State <select id=\"state\"><option value=\"\">all</option>{}</select>"
             "</label>\n"
             "<label>Group <select id=\"group\"><option value=\"\">all</option>{}</select>"
             "</label>\n"
             "<label>Zone <input id=\"name\" type=\"search\" placeholder=\"part of its name\" "
             "autocomplete=\"off\"></label>\n"
             "</section>\n<p id=\"summary\" aria-live=\"polite\">Reading the zones...</p>\n"
             "<table id=\"zones\"><thead><tr><th>Zone</th><th>Group</th><th>State</th>"
             "<th>Last check</th><th>Last change</th><th>Reason</th></tr></thead>"
             "<tbody></tbody></table>\n"
             "<nav><button id=\"prev\" type=\"button\" disabled>Previous</button>"
             "<button id=\"next\" type=\"button\" disabled>Next</button></nav>\n"
             "<script>{}</script>\n</body>\n</html>\n",
             logout_form, states, group_options, kScript);
}

// The form posts to / as the log-out form does; this one carries `token`, the other
// `action=logout`. Only the fixed error text varies, so nothing the user typed is echoed back.
std::string LoginPageHTML(bool failed) {
  return head() +
         fmt::format(
             "<body>\n<main class=\"login\"><h1>keyferry</h1>\n"
             "<form method=\"post\" action=\"/\">\n"
             "<label for=\"token\">The endpoint's token (http_token)</label>\n"
             "<input id=\"token\" name=\"token\" type=\"password\" "
             "autocomplete=\"current-password\" required autofocus>\n"
             "<button type=\"submit\">Log in</button>\n</form>\n{}</main>\n</body>\n</html>\n",
             failed ? "<p class=\"error\" role=\"alert\">That token is not the endpoint's.</p>\n"
                    : "");
}

const std::string& StatusPagePolicy() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. As `default-src` is 'none', whatever the pages load needs a directive of its own:
  // `connect-src` is there for the script's fetch of /zones.
  static const std::string kPolicy = fmt::format(
      "default-src 'none'; script-src {}; style-src {}; connect-src 'self'; img-src data:; "
      "form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
      hashSource(kScript), hashSource(kStyle));
  return kPolicy;
}

// The value depends on the token alone, so it can be computed again for a comparison and no
// session table is needed. Changing kText changes the value for every token, which ends the
// sessions just as a new token does.
std::string SessionCookieValue(std::string_view token) {
  constexpr std::string_view kText = "keyferry status page session";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(kText.data()), kText.size(), md.data(), &len);
  std::string hex;
  hex.reserve(2 * len);
  // Two digits for each byte, with the leading zero kept: 0x0a becomes `0a`, and the 32 bytes give
  // 64 characters.
  for (unsigned int i = 0; i < len; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", md[i]);
  return hex;
}

}  // namespace keyferry::observe
