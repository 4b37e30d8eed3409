/*
 * Decides, without touching a socket, whether a request may proceed, what it may name on disk and
 * which handler takes it. CheckAccess joins the header and token helpers: it matches Host and
 * Origin against the port, then accepts the token from the query or the port's cookie.
 * ServedFolder has to run before ConfinedPath and RelativeToRoot, which compare paths against its
 * resolved form. An access failure comes back as a Refusal, while bad paths and missing random
 * bytes are thrown as TaskError.
 */
#include "app/serve_http.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/task_error.h"

namespace kvorn {
namespace {

[[noreturn]] void Refuse(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

// "127.0.0.1:PORT" or "localhost:PORT" (the names a browser on this machine
// uses for the address the server is bound to).
bool IsLoopbackAuthority(std::string_view authority, int port) {
  // With port 8080, "localhost:8080" splits into "localhost" and "8080"; a host without a port is
  // turned down.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon + 1) != std::to_string(port)) return false;
  const std::string_view host = authority.substr(0, colon);
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

std::string NewToken() {
  std::array<unsigned char, 32> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so each pass
  // resumes at `got`; another error ends the loop.
  for (int attempt = 0; got < bytes.size() && attempt < 100; ++attempt) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) break;
  }
  if (got < bytes.size()) throw TaskError(ErrorKind::Resource, std::string("the system gave no random bytes for the page's token: ") + std::strerror(errno));
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string TokenCookieName(int port) { return "kvorn_token_" + std::to_string(port); }

std::string CookieValue(std::string_view header, std::string_view name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string_view::npos) end = header.size();
    // In "a=1; b=2" the second pair starts as " b=2", so leading spaces go before the name is
    // compared.
    std::string_view pair = header.substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    // The split is at the first '=', so a value may itself contain '='. The first cookie of that
    // name wins.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    at = end + 1;
  }
  return std::string();
}

// Two empty strings compare equal, so CheckAccess needs a non-empty `token`: an absent query token
// or cookie arrives as "".
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in `diff` with no early exit, so the time does not tell where the first
  // mismatch is.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<Refusal> CheckAccess(const AccessRequest& request, std::string_view token, int port) {
  const std::string expected = "127.0.0.1:" + std::to_string(port) + " or localhost:" + std::to_string(port);
  if (!IsLoopbackAuthority(request.host, port))
    return Refusal{403, "the Host header must be " + expected + ", found " +
                            (request.host.empty() ? std::string("none") : "\"" + request.host + "\"")};
  // Browsers leave Origin out of ordinary page loads, so an absent one passes here and the token
  // decides.
  if (!request.origin.empty()) {
    const std::string_view scheme = "http://";
    const std::string_view origin = request.origin;
    if (origin.substr(0, scheme.size()) != scheme || !IsLoopbackAuthority(origin.substr(scheme.size()), port))
      return Refusal{403, "requests from other pages are refused: the Origin must be http://" + expected +
                              ", found \"" + request.origin + "\""};
  }
  const std::string cookie = CookieValue(request.cookie, TokenCookieName(port));
  if (!SameToken(request.query_token, token) && !SameToken(cookie, token))
    return Refusal{401, "the request does not carry the page's token: open the address kvorn serve printed "
                        "(it ends with ?token=...)"};
  return std::nullopt;
}

std::filesystem::path ServedFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) Refuse("the folder to serve, " + folder.string() + ": " + ec.message());
  if (!std::filesystem::is_directory(canonical, ec))
    Refuse("the folder to serve, " + folder.string() + ": expected a folder, found another kind of file");
  return canonical;
}

std::filesystem::path ConfinedPath(const std::filesystem::path& root, std::string_view relative, const char* what) {
  std::string printable(relative);
  // Only the text for messages is altered; the path resolved below is built from `relative`
  // itself.
  for (char& c : printable)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  const std::string shown = std::string(what) + " \"" + printable + "\"";
  if (relative.find('\0') != std::string_view::npos) Refuse(shown + ": expected a path, found a NUL byte");
  const std::filesystem::path given{std::string(relative)};
  // Appending an absolute path with '/' would discard `root`, so this comes before the join.
  if (given.is_absolute()) Refuse(shown + ": expected a path inside the served folder, relative to it; found an absolute path");
  std::error_code ec;
  // Resolves links in the part that exists and normalizes the rest, so a file about to be created
  // can be named.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(root / given, ec);
  if (ec) Refuse(shown + ": " + ec.message());
  // Compares whole components, not characters: with root /srv/a, "../ab/x" resolves to /srv/ab/x
  // and fails at "a" against "ab", though the strings share a prefix.
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == resolved.end() || *p != *r)
      Refuse(shown + ": expected a path inside the served folder, found one that leads outside it" +
             (relative.find("..") == std::string_view::npos ? " (through a link)" : ""));
  return resolved;
}

std::string RelativeToRoot(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Works on the text alone, without following links, so both paths must already be resolved.
  const std::filesystem::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return std::string();
  return rel.generic_string();
}

bool IsPlainFileName(std::string_view name) {
  // The leading dot test also covers "." and "..".
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

Route FindRoute(std::string_view method, std::string_view path) {
  struct Entry {
    const char* method;
    const char* path;
    Route route;
  };
  static const Entry kRoutes[] = {
      {"GET", "/", Route::Page},           {"GET", "/api/files", Route::Files},
      {"GET", "/api/task", Route::OpenTask}, {"POST", "/api/upload", Route::Upload},
      {"POST", "/api/preview", Route::Preview}, {"POST", "/api/check", Route::Check},
      {"POST", "/api/save", Route::Save},   {"POST", "/api/fit", Route::Fit},
      {"GET", "/api/events", Route::Events}, {"POST", "/api/cancel", Route::Cancel},
      {"GET", "/api/runs", Route::Runs},    {"GET", "/api/run", Route::Run},
      {"GET", "/api/download", Route::Download}, {"POST", "/api/compare", Route::Compare}};
  // Tells a wrong method from an unknown path: POST on "/" gives BadMethod, GET on "/nope" gives
  // None.
  bool known_path = false;
  for (const Entry& e : kRoutes) {
    if (path != e.path) continue;
    if (method == e.method) return e.route;
    known_path = true;
  }
  const std::string_view assets = "/static/";
  // The bare prefix "/static/" names no asset and falls through to None.
  if (path.substr(0, assets.size()) == assets && path.size() > assets.size()) {
    if (method == "GET") return Route::Asset;
    known_path = true;
  }
  return known_path ? Route::BadMethod : Route::None;
}

bool IsPlainId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace kvorn
