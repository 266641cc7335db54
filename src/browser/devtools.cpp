/*
 * Logs in to a web page through a remote browser and collects the cookies and local storage that
 * result. runLogin wraps run, which opens the socket and a disposable browser context, hands both
 * to runInContext, and cleans up whatever the outcome it returned. runInContext creates a blank
 * page, attaches a session, and only then loads the URL, plays the steps and reads the results
 * through PageRun. Steps that name a selector go through waitFor, which polls until the element is
 * ready and returns an object id for the follow-up command. The deadline lives in the socket and
 * is shared by the whole run; it is pushed back before the final reads and again before the
 * clean-up.
 */
#include "browser/devtools.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "browser/cdp_socket.hpp"

namespace veyra::browser {
namespace {

using Json = codec::Json;
using Clock = std::chrono::steady_clock;

// How often a waiting step looks at the page again: quick enough that a
// login form is used as soon as it shows, slow enough to leave the
// renderer idle in between.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// What the clean-up (closing the page, disposing of the context) may take
// after a run that ended early or at its limit. The browser disposes of a
// context by itself when the connection drops, so this is a courtesy.
constexpr auto kCleanupTime = std::chrono::milliseconds(500);

// What a waiting step waits for, by the element's state: 0 absent, 1
// present, 2 present and visible (it has a box and is not hidden).
constexpr std::string_view kStateScript =
    "(s => { const e = document.querySelector(s); if (!e) return 0; const r = e.getBoundingClientRect();"
    " const c = getComputedStyle(e); return r.width > 0 && r.height > 0 && c.visibility !== 'hidden' ? 2 : 1; })";

// Assigning the property fires no input or change event in the page; SendKeys goes through real
// key events instead.
constexpr std::string_view kSetValue = "function(v) { this.value = v; }";
constexpr std::string_view kIsFileInput =
    "function() { return this.nodeName === 'INPUT' && String(this.type).toLowerCase() === 'file'; }";
constexpr std::string_view kFocus = "function() { this.focus(); }";
// Scrolls first because the rectangle is relative to the viewport, as are the coordinates of mouse
// events. A box with left 100 and width 40 gives x = 120.
constexpr std::string_view kCenter =
    "function() { this.scrollIntoView({block: 'center', inline: 'center'}); const r = this.getBoundingClientRect();"
    " return [r.left + r.width / 2, r.top + r.height / 2]; }";
// form.submit() of the prototype: a control named "submit" shadows the
// form's own method.
constexpr std::string_view kSubmit =
    "function() { const f = this.nodeName === 'FORM' ? this : this.form; if (!f) return false;"
    " HTMLFormElement.prototype.submit.call(f); return true; }";

// A JSON string also serves as a JavaScript string literal, so a selector such as a[href="x"] can
// be pasted into an expression with its quotes escaped. Invalid UTF-8 is replaced rather than
// throwing.
std::string quoted(const std::string& text) { return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Drives one attached page. It borrows the socket, which must outlive it, and sends its commands
// with the same session id.
class PageRun {
 public:
  PageRun(CdpSocket& socket, std::string sessionId) : cdp_(socket), session_(std::move(sessionId)) {}

  util::Status navigate(const std::string& url) {
    // Must come before Page.navigate: the load event can arrive while call() is still reading
    // towards its reply, and the socket counts an event only if it is already watched. Watching
    // again also resets the count to zero.
    cdp_.watch("Page.loadEventFired", session_);
    auto r = cdp_.call("Page.navigate", {{"url", url}}, session_);
    if (!r) return util::fail(r.error());
    // A navigation that fails, for example on an unknown host, still gets a normal reply; the
    // failure shows only as a non-empty errorText.
    if (auto e = r->find("errorText"); e != r->end() && e->is_string() && !e->get<std::string>().empty()) {
      return util::fail("page load error " + e->get<std::string>());
    }
    return cdp_.waitEvent("Page.loadEventFired", session_);
  }

  util::Status step(const Step& s) {
    switch (s.kind) {
      case Step::Kind::WaitVisible:
        return status(waitFor(s.selector, 2));
      case Step::Kind::WaitReady:
        return status(waitFor(s.selector, 1));
      case Step::Kind::SetValue: {
        // Presence is enough here, so hidden fields can be set too.
        auto node = waitFor(s.selector, 1);
        if (!node) return util::fail(node.error());
        return status(callOn(*node, kSetValue, {s.text}));
      }
      case Step::Kind::SendKeys:
        return sendKeys(s);
      case Step::Kind::Click:
        return click(s.selector);
      case Step::Kind::Submit:
        return submit(s.selector);
      case Step::Kind::Sleep:
        return sleep(s.pause);
    }
    // Reached only by a kind outside the enumerators, which counts as a step that does nothing.
    return util::ok();
  }

  util::Status sleep(std::chrono::milliseconds pause) {
    const auto until = Clock::now() + pause;
    // This wait does not pass through the socket, so it checks the limit itself. A 3 s pause with
    // 1 s left sleeps 1 s and fails, leaving the connection open for the clean-up.
    if (until > cdp_.deadline()) {
      std::this_thread::sleep_until(cdp_.deadline());
      return util::fail(std::string(kDeadlineExceeded));
    }
    std::this_thread::sleep_until(until);
    return util::ok();
  }

  util::Result<std::vector<Cookie>> cookies() {
    auto r = cdp_.call("Network.getCookies", Json::object(), session_);
    if (!r) return util::fail(r.error());
    std::vector<Cookie> out;
    auto list = r->find("cookies");
    // A reply without a cookie list means no cookies, not a failure.
    if (list == r->end() || !list->is_array()) return out;
    for (const auto& c : *list) {
      if (!c.is_object()) continue;
      Cookie cookie;
      cookie.name = c.value("name", "");
      cookie.value = c.value("value", "");
      cookie.path = c.value("path", "");
      // The default matches the session cookie marker of Cookie::expires.
      cookie.expires = c.value("expires", -1.0);
      out.push_back(std::move(cookie));
    }
    return out;
  }

  util::Result<std::map<std::string, std::string>> localStorage() {
    // Copies the entries into a plain object, so that they come back by value as one JSON object.
    auto r = evaluate("Object.assign({}, window.localStorage);");
    if (!r) return util::fail(r.error());
    std::map<std::string, std::string> out;
    if (!r->is_object()) return out;
    for (auto it = r->begin(); it != r->end(); ++it) {
      // Strings are stored bare; dump() would put quotes around them.
      out[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    }
    return out;
  }

 private:
  // The two overloads drop the value and keep success or the error, for steps that return nothing.
  static util::Status status(const util::Result<std::string>& r) {
    if (!r) return util::fail(r.error());
    return util::ok();
  }
  static util::Status status(const util::Result<Json>& r) {
    if (!r) return util::fail(r.error());
    return util::ok();
  }

  // A thrown exception in the page becomes its description.
  static util::Result<Json> pageValue(util::Result<Json> reply) {
    // Two kinds of failure are merged here: the command itself failed, or it succeeded and its
    // reply reports an exception thrown by the script.
    if (!reply) return util::fail(reply.error());
    if (auto ex = reply->find("exceptionDetails"); ex != reply->end()) {
      std::string text = "page script error";
      if (ex->contains("exception") && (*ex)["exception"].is_object()) {
        text = (*ex)["exception"].value("description", text);
      }
      return util::fail(text);
    }
    auto result = reply->find("result");
    if (result == reply->end() || !result->is_object()) return Json();
    // A function that returns nothing, such as kFocus, has no "value" in its result and yields a
    // null Json, which is still a success.
    return result->value("value", Json());
  }

  util::Result<Json> evaluate(const std::string& expression) {
    return pageValue(
        cdp_.call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_));
  }

  // Runs `function` in the page with the object as `this`. The arguments travel as data, outside
  // the function's source, so they need no quoting.
  util::Result<Json> callOn(const std::string& objectId, std::string_view function, std::vector<std::string> args) {
    Json arguments = Json::array();
    for (auto& a : args) arguments.push_back({{"value", std::move(a)}});
    return pageValue(cdp_.call("Runtime.callFunctionOn",
                               {{"objectId", objectId},
                                {"functionDeclaration", function},
                                {"arguments", std::move(arguments)},
                                {"returnByValue", true}},
                               session_));
  }

  // The first element matching `selector`, once its state reaches `want`
  // (1 present, 2 visible): the page's object id for it. The page may be
  // between documents (a click that navigates); the protocol errors of
  // that moment are waited out, script errors (a malformed selector) end
  // the wait.
  util::Result<std::string> waitFor(const std::string& selector, int want) {
    const std::string probe = std::string(kStateScript) + "(" + quoted(selector) + ")";
    // Remembers whether the element ever existed, which decides the error message at the end.
    bool seen = false;
    while (true) {
      auto reply = cdp_.call("Runtime.evaluate", {{"expression", probe}, {"returnByValue", true}}, session_);
      // Only the deadline ends the loop here; another protocol error falls through to the pause
      // and a new try.
      if (!reply && reply.error().message() == kDeadlineExceeded) break;
      if (reply) {
        auto state = pageValue(std::move(reply));
        if (!state) return util::fail(state.error());
        const int got = state->is_number_integer() ? state->get<int>() : 0;
        seen = seen || got > 0;
        if (got >= want) {
          // Asked without returnByValue, so the browser answers with a handle to the element. The
          // element may have vanished since the probe; the result then has no objectId and polling
          // goes on.
          auto node = cdp_.call("Runtime.evaluate", {{"expression", "document.querySelector(" + quoted(selector) + ")"}},
                                session_);
          if (node) {
            auto object = node->find("result");
            if (object != node->end() && object->is_object() && object->contains("objectId")) {
              return (*object)["objectId"].get<std::string>();
            }
          } else if (node.error().message() == kDeadlineExceeded) {
            break;
          }
        }
      }
      // Stops when the next look would fall at or past the deadline, for instance with 30 ms left
      // and a 50 ms interval. Waiting here rather than inside a socket call keeps the connection
      // open, so the clean-up commands can still be sent.
      if (Clock::now() + kPollInterval >= cdp_.deadline()) {
        std::this_thread::sleep_until(cdp_.deadline());
        break;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    // An element that never appeared gives the selector error; one that was present but never
    // became visible gives the deadline error.
    if (!seen) return util::fail("selector " + quoted(selector) + " did not return any nodes");
    return util::fail(std::string(kDeadlineExceeded));
  }

  util::Status sendKeys(const Step& s) {
    auto node = waitFor(s.selector, 2);
    if (!node) return util::fail(node.error());
    auto isFile = callOn(*node, kIsFileInput, {});
    if (!isFile) return util::fail(isFile.error());
    if (isFile->is_boolean() && isFile->get<bool>()) {
      // For a file input the text is a file path, which the browser opens itself.
      return status(cdp_.call("DOM.setFileInputFiles", {{"files", Json::array({s.text})}, {"objectId", *node}}, session_));
    }
    // Key events go to whatever has the focus, not to a given node, so the focus must be set
    // before typing.
    if (auto st = status(callOn(*node, kFocus, {})); !st) return st;
    for (std::size_t i = 0; i < s.text.size();) {
      // One key per UTF-8 sequence.
      std::size_t len = 1;
      // The lead byte gives the length: "é" is C3 A9, and C3 lies between C0 and E0, so two bytes
      // are sent as one key.
      const auto lead = static_cast<unsigned char>(s.text[i]);
      if (lead >= 0xF0) len = 4;
      else if (lead >= 0xE0) len = 3;
      else if (lead >= 0xC0) len = 2;
      // A sequence cut off at the end of the text is shortened to the bytes left; E2 82 alone asks
      // for three and gets two.
      len = std::min(len, s.text.size() - i);
      if (auto st = typeKey(s.text.substr(i, len)); !st) return st;
      i += len;
    }
    return util::ok();
  }

  util::Status typeKey(const std::string& ch) {
    Json down{{"type", "keyDown"}};
    Json up{{"type", "keyUp"}};
    // Either line ending character presses Enter, so "\r\n" presses it twice.
    if (ch == "\n" || ch == "\r") {
      for (auto* e : {&down, &up}) {
        (*e)["key"] = "Enter";
        (*e)["code"] = "Enter";
        (*e)["windowsVirtualKeyCode"] = 13;
      }
      down["text"] = "\r";
    } else if (ch == "\t") {
      for (auto* e : {&down, &up}) {
        (*e)["key"] = "Tab";
        (*e)["code"] = "Tab";
        (*e)["windowsVirtualKeyCode"] = 9;
      }
    } else {
      // Only the keyDown event carries text, so the character is entered once.
      down["key"] = up["key"] = ch;
      down["text"] = down["unmodifiedText"] = ch;
    }
    if (auto st = status(cdp_.call("Input.dispatchKeyEvent", down, session_)); !st) return st;
    return status(cdp_.call("Input.dispatchKeyEvent", up, session_));
  }

  util::Status click(const std::string& selector) {
    auto node = waitFor(selector, 2);
    if (!node) return util::fail(node.error());
    auto center = callOn(*node, kCenter, {});
    if (!center) return util::fail(center.error());
    if (!center->is_array() || center->size() != 2 || !(*center)[0].is_number() || !(*center)[1].is_number()) {
      return util::fail("could not compute box for selector " + quoted(selector));
    }
    const double x = (*center)[0].get<double>(), y = (*center)[1].get<double>();
    // The pointer moves to the spot first; the press and release with a click count of 1 then make
    // up a single click. Nothing here waits for a navigation the click may start; a later step's
    // waitFor rides that out.
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      Json e{{"type", type}, {"x", x}, {"y", y}};
      if (std::string_view(type) != "mouseMoved") {
        e["button"] = "left";
        e["clickCount"] = 1;
      }
      if (auto st = status(cdp_.call("Input.dispatchMouseEvent", e, session_)); !st) return st;
    }
    return util::ok();
  }

  util::Status submit(const std::string& selector) {
    auto node = waitFor(selector, 1);
    if (!node) return util::fail(node.error());
    auto submitted = callOn(*node, kSubmit, {});
    if (!submitted) return util::fail(submitted.error());
    // False means the element is not a form and belongs to none; the rest only builds the error
    // message.
    if (submitted->is_boolean() && submitted->get<bool>()) return util::ok();
    // Node ids exist once the document has been asked for.
    std::int64_t nodeId = 0;
    if (cdp_.call("DOM.getDocument", {{"depth", 0}}, session_)) {
      if (auto r = cdp_.call("DOM.requestNode", {{"objectId", *node}}, session_)) nodeId = r->value("nodeId", 0);
    }
    // If either lookup failed, the message shows node 0.
    return util::fail("could not call submit on node " + std::to_string(nodeId));
  }

  CdpSocket& cdp_;
  std::string session_;
};

// `targetId` is filled in as soon as the page exists, so run() can close the page even when a
// later step fails.
util::Result<LoginResult> runInContext(CdpSocket& cdp, const std::string& contextId, const std::string& url,
                                       const std::vector<Step>& steps, const RunOptions& options,
                                       std::string& targetId) {
  // The page starts blank so that the session and its events are set up before the real URL loads.
  // No session id is passed, as this command goes to the browser itself.
  auto target = cdp.call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", contextId}});
  if (!target) return util::fail(target.error());
  targetId = target->value("targetId", "");
  // With flatten, the session's replies and events arrive on this same connection tagged with a
  // sessionId, which is what the socket matches watched events by.
  auto attached = cdp.call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
  if (!attached) return util::fail(attached.error());
  PageRun page(cdp, attached->value("sessionId", ""));
  const std::string session = attached->value("sessionId", "");
  // Page events are sent only once enabled; without this, navigate() would wait for the load event
  // until the deadline.
  if (auto r = cdp.call("Page.enable", Json::object(), session); !r) return util::fail(r.error());
  // The context is new and empty; clearing keeps the contract of every
  // run starting without cookies should contexts ever be shared.
  if (auto r = cdp.call("Network.clearBrowserCookies", Json::object(), session); !r) return util::fail(r.error());
  if (auto st = page.navigate(url); !st) return util::fail(st.error());
  for (const auto& s : steps) {
    if (auto st = page.step(s); !st) return util::fail(st.error());
  }
  // Steps that ended near the limit still get the pause and a moment to
  // read what they left.
  cdp.setDeadline(std::max(cdp.deadline(), Clock::now() + 2 * options.settle));
  // With the default settle of 500 ms the deadline is now at least 1000 ms away, which leaves
  // about 500 ms after this pause for the two reads.
  std::this_thread::sleep_for(options.settle);
  LoginResult out;
  auto cookies = page.cookies();
  if (!cookies) return util::fail(cookies.error());
  out.cookies = std::move(*cookies);
  auto storage = page.localStorage();
  if (!storage) return util::fail(storage.error());
  out.localStorage = std::move(*storage);
  return out;
}

util::Result<LoginResult> run(const std::string& address, const std::string& url, const std::vector<Step>& steps,
                              const RunOptions& options) {
  // The limit starts counting before the connection is made.
  auto cdp = openCdpSocket(address, Clock::now() + options.limit);
  if (!cdp) return util::fail(cdp.error());
  // disposeOnDetach ties the context to this connection, so it also goes away when an exception
  // skips the clean-up below.
  auto context = (*cdp)->call("Target.createBrowserContext", {{"disposeOnDetach", true}});
  if (!context) return util::fail(context.error());
  const std::string contextId = context->value("browserContextId", "");
  std::string targetId;
  // The result is held while the clean-up runs, and clean-up failures are ignored so that they
  // cannot replace it. If a socket call already timed out, the clean-up calls return at once.
  auto result = runInContext(**cdp, contextId, url, steps, options, targetId);
  (*cdp)->setDeadline(std::max((*cdp)->deadline(), Clock::now() + kCleanupTime));
  // Empty when the page was never created.
  if (!targetId.empty()) (void)(*cdp)->call("Target.closeTarget", {{"targetId", targetId}});
  (void)(*cdp)->call("Target.disposeBrowserContext", {{"browserContextId", contextId}});
  return result;
}

}  // namespace

util::Result<LoginResult> runLogin(const std::string& address, const std::string& url, const std::vector<Step>& steps,
                                   const RunOptions& options) {
  // JSON access throws when a field has an unexpected type; such exceptions become an ordinary
  // failed result here.
  try {
    return run(address, url, steps, options);
  } catch (const std::exception& e) {
    return util::fail(std::string("browser run: ") + e.what());
  }
}

}  // namespace veyra::browser
