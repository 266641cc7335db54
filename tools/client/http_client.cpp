/*
 * Carries out one HTTP request per connection. exchange() connects, sends the text made by
 * formatRequest, collects bytes until the server closes, and hands them to parseResponse. Sockets
 * are non-blocking, and waiting on them goes through waitFor with one deadline for the whole
 * exchange. Formatting and parsing touch no socket, so they work on plain strings alone.
 */
#include "http_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "util/fd.hpp"
#include "util/text.hpp"

namespace veyra::client {
namespace {

using Clock = std::chrono::steady_clock;

// The lambda takes unsigned char because tolower is undefined for negative values. Texts of
// different length compare as unequal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// One line of the header block without its line ending; `rest` moves past
// it. Bare "\n" endings are accepted as well as "\r\n".
std::string_view takeLine(std::string_view& rest) {
  // If there is no newline, everything left is the line and `rest` becomes empty, which
  // parseResponse takes as a header that ended early.
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Works by fixed positions: version in 0 to 7, a space at 8, the code in 9 to 11, an optional
// space at 12, the reason from 13. The minimum length of 12 keeps these reads in range, and
// "HTTP/1.1 204" is accepted with an empty reason.
util::Status parseStatusLine(std::string_view line, HttpResponse& out) {
  // "HTTP/1.1 200 OK"; the reason phrase may be empty or missing.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return util::fail("malformed status line: " + util::quoted(line.substr(0, 80)));
  }
  std::string_view code = line.substr(9, 3);
  if (!std::ranges::all_of(code, [](unsigned char c) { return std::isdigit(c); })) {
    return util::fail("malformed status line: " + util::quoted(line.substr(0, 80)));
  }
  // For "204" this is 2 * 100 + 0 * 10 + 4.
  out.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  out.reason = line.size() > 13 ? std::string(line.substr(13)) : std::string();
  return util::ok();
}

// Waits until `fd` is ready for `events` or the deadline passes.
util::Status waitFor(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  for (;;) {
    // Worked out afresh on each pass, so an interrupted poll does not lengthen the wait. Less than
    // a whole millisecond left rounds to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return util::fail("timed out after " + std::to_string(timeout.count()) + " ms");
    pollfd p{fd, events, 0};
    // The cap keeps the value within an int; when poll returns 0 after it, the loop goes round and
    // checks the deadline again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    // An error or hang-up on the socket also makes poll return here; the caller's next socket call
    // brings it to light.
    if (n > 0) return util::ok();
    if (n < 0 && errno != EINTR) return util::fail(util::systemError("poll", errno));
  }
}

// Tries the resolved addresses in order and returns the first that connects. All attempts share
// the deadline, and `result` holds the latest failure, so that is the one reported when none
// succeeds.
util::Result<std::unique_ptr<util::UniqueFd>> connectTo(const HttpRequest& request, Clock::time_point deadline,
                                                std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(request.port);
  if (int rc = ::getaddrinfo(request.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::fail("resolve " + request.host + ": " + ::gai_strerror(rc));
  }
  const std::string where = request.host + ":" + service;
  util::Result<std::unique_ptr<util::UniqueFd>> result = util::fail("resolve " + request.host + ": no address");
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    auto sock = std::make_unique<util::UniqueFd>(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (sock->get() < 0) {
      result = util::fail(util::systemError("socket", errno));
      continue;
    }
    if (::connect(sock->get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        result = util::fail(util::systemError("connect " + where, errno));
        continue;
      }
      if (auto st = waitFor(sock->get(), POLLOUT, deadline, timeout); !st) {
        result = util::failWrap("connect " + where + ": ", st.error());
        continue;
      }
      // Writable means the attempt has ended, not that it worked; SO_ERROR holds its outcome, with
      // 0 for success.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(sock->get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        result = util::fail(util::systemError("connect " + where, err));
        continue;
      }
    }
    // Leaves by break, not return, so that the address list is freed on this path too.
    result = std::move(sock);
    break;
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  // With a repeated header the first one counts. A header that is absent and one that is empty
  // both give "".
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

std::string formatRequest(const HttpRequest& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
  out += "Host: " + request.host + ":" + std::to_string(request.port) + "\r\n";
  // Asking the server to close is what lets exchange() read to the end of the stream without
  // knowing the length in advance.
  out += "User-Agent: veyra-client\r\nAccept: application/json\r\nConnection: close\r\n";
  if (!request.body.empty()) out += "Content-Type: application/json\r\n";
  // Always sent for methods with a body, so that an empty POST is not
  // mistaken for one whose body runs to the end of the connection.
  if (!request.body.empty() || request.method != "GET") {
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

util::Result<HttpResponse> parseResponse(std::string_view raw) {
  HttpResponse out;
  std::string_view rest = raw;
  if (auto st = parseStatusLine(takeLine(rest), out); !st) return util::fail(st.error());

  std::optional<std::size_t> contentLength;
  for (;;) {
    // Reaching the end before the blank line means the header is incomplete, even if each line so
    // far was well formed.
    if (rest.empty()) return util::fail("reply ended inside its header");
    std::string_view line = takeLine(rest);
    // From here `rest` starts at the first byte of the body.
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    // The white space test also refuses "Name : value" and continuation lines that begin with a
    // space.
    if (colon == std::string_view::npos || name.empty() ||
        std::ranges::any_of(name, [](unsigned char c) { return std::isspace(c); })) {
      return util::fail("malformed header line: " + util::quoted(line.substr(0, 80)));
    }
    std::string_view value = util::trim(line.substr(colon + 1));
    // The body is taken as it arrives, so with a coding such as chunked the chunk sizes would end
    // up in it.
    if (equalsIgnoreCase(name, "Transfer-Encoding") && !equalsIgnoreCase(value, "identity")) {
      return util::fail("unsupported transfer coding: " + util::quoted(value));
    }
    if (equalsIgnoreCase(name, "Content-Length")) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: "12x", "-1" and "+5" fail, as does one too large for
      // size_t.
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
        return util::fail("bad Content-Length: " + util::quoted(value));
      }
      // Repeats are accepted when they agree: 5 and 5 pass, 5 and 6 do not.
      if (contentLength && *contentLength != n) return util::fail("conflicting Content-Length headers");
      contentLength = n;
    }
    out.headers.emplace_back(std::string(name), std::string(value));
  }

  // No body whatever the headers say: informational, 204 and 304 replies.
  if (out.status < 200 || out.status == 204 || out.status == 304) return out;
  if (contentLength) {
    // With a length of 5, 3 bytes are an error, while of 7 the first 5 are kept. Without a length,
    // everything up to the close is the body.
    if (rest.size() < *contentLength) {
      return util::fail("reply body cut short: " + std::to_string(rest.size()) + " of " +
                        std::to_string(*contentLength) + " bytes");
    }
    rest = rest.substr(0, *contentLength);
  }
  out.body = std::string(rest);
  return out;
}

util::Result<HttpResponse> exchange(const HttpRequest& request, std::chrono::milliseconds timeout) {
  // Set once, so a server that sends a little at a time cannot stretch the exchange by making
  // progress.
  const auto deadline = Clock::now() + timeout;
  auto sock = connectTo(request, deadline, timeout);
  if (!sock) return util::fail(sock.error());
  const int fd = (*sock)->get();
  const std::string where = request.host + ":" + std::to_string(request.port);

  const std::string wire = formatRequest(request);
  for (std::size_t sent = 0; sent < wire.size();) {
    // send may take just part of the data, so each pass resumes at `sent`. MSG_NOSIGNAL turns a
    // closed connection into an error return; otherwise SIGPIPE could end the process.
    ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto st = waitFor(fd, POLLOUT, deadline, timeout); !st) {
        return util::failWrap("send to " + where + ": ", st.error());
      }
    } else {
      return util::fail(util::systemError("send to " + where, errno));
    }
  }

  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
      // The limit covers header and body together. Checking after each read keeps `raw` from
      // exceeding it by more than one buffer.
      if (raw.size() > kMaxResponseBytes) {
        return util::fail("reply from " + where + " is longer than " + std::to_string(kMaxResponseBytes) + " bytes");
      }
    } else if (n == 0) {
      // The server has closed its side; parseResponse decides whether what came is complete.
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto st = waitFor(fd, POLLIN, deadline, timeout); !st) {
        return util::failWrap("read from " + where + ": ", st.error());
      }
    } else {
      return util::fail(util::systemError("read from " + where, errno));
    }
  }
  if (raw.empty()) return util::fail("no reply from " + where);
  auto parsed = parseResponse(raw);
  if (!parsed) return util::failWrap("reply from " + where + ": ", parsed.error());
  return parsed;
}

}  // namespace veyra::client
