// Our client of the browser's DevTools protocol, for logging users into
// web assets: it connects to a browser that runs beside the daemon (never
// started by it), opens one page in a browser context of its own, drives
// that page through a list of steps and reads back the cookies and local
// storage the login left.
//
// Every run has its own browser context (an isolated cookie store and
// storage), disposed of at the end, so concurrent runs for different users
// never see each other's session. Protocol messages are never logged: they
// carry the account's password.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace veyra::browser {

// Where the browser listens for the protocol unless configured otherwise.
inline constexpr std::string_view kDefaultBrowserAddress = "localhost:9222";

// The error of a run that outlived its limit.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// One browser step. Selectors are CSS selectors.
struct Step {
  enum class Kind {
    WaitVisible,  // until the first match is visible
    WaitReady,    // until the first match exists
    SetValue,     // the first match's value := text
    SendKeys,     // type text into the first visible match (a file input gets text as its file)
    Click,        // mouse click in the middle of the first visible match
    Submit,       // submit the first match if a form, else its form
    Sleep,        // wait `pause`
  };
  Kind kind = Kind::Sleep;
  std::string selector;
  std::string text;
  std::chrono::milliseconds pause{0};
  bool operator==(const Step&) const = default;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  double expires = -1;  // seconds since 1970; -1 for a session cookie
};

struct LoginResult {
  std::vector<Cookie> cookies;                      // in the browser's order
  std::map<std::string, std::string> localStorage;  // of the page where the steps ended
};

struct RunOptions {
  std::chrono::milliseconds limit{15000};   // the whole run, connection included
  std::chrono::milliseconds settle{500};    // after the steps, before reading
};

// Connects to the browser at `address` ("host:port"), loads `url` in a new
// page of a new browser context, runs `steps`, waits `settle`, and returns
// the page's cookies and local storage. Fails with the connection error,
// "page load error %s", "selector %q did not return any nodes", "could not
// call submit on node %d", kDeadlineExceeded, or the browser's error text.
// Thread-safe: every call has its own connection; it blocks the calling
// thread for at most the limit plus the settle pause.
util::Result<LoginResult> runLogin(const std::string& address, const std::string& url, const std::vector<Step>& steps,
                                   const RunOptions& options = {});

}  // namespace veyra::browser
