// The request handling of `kvorn serve` that does not need a socket: who may
// drive the page (the token, the Host and Origin headers), which files a
// request may name (confined to the served folder after links are resolved),
// what a request may carry (the limits) and which handler answers it (the
// routes). The server (app/serve.cpp) applies these to every request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvorn {

// Largest request body taken: an upload holds one data file, bounded as the
// task loader bounds the files it reads.
inline constexpr std::size_t kMaxRequestBodyBytes = 256u << 20;  // 256 MiB, kMaxDataFileBytes
// Largest JSON body (a task document, a list of runs): far above any task.
inline constexpr std::size_t kMaxJsonBodyBytes = 16u << 20;  // 16 MiB
// Fits waiting for a worker, over all pages; one more is refused with 429.
inline constexpr std::size_t kMaxQueuedFits = 16;
// Fits that run at the same time (each in a process of its own).
inline constexpr std::size_t kMaxRunningFits = 2;
// Runs kept for the session; the oldest finished run goes when a new one
// would pass the bound.
inline constexpr std::size_t kMaxKeptRuns = 200;

// A refused request: the HTTP status (4xx) and a message that says what was
// wrong, what was expected and what was found.
struct Refusal {
  int status = 400;
  std::string message;
};

// What the access check reads of a request.
struct AccessRequest {
  std::string host;         // the Host header ("" when absent)
  std::string origin;       // the Origin header ("" when absent)
  std::string query_token;  // the "token" query parameter ("" when absent)
  std::string cookie;       // the Cookie header ("" when absent)
};

// 32 random bytes from the system as 64 hexadecimal digits.
std::string NewToken();

// The cookie that carries the token after the first request: its name
// holds the port, since browsers share cookies between the ports of a host.
std::string TokenCookieName(int port);

// The value of cookie `name` in a Cookie header, "" when it is not there.
std::string CookieValue(std::string_view header, std::string_view name);

// Compares the two in time that depends only on their lengths.
bool SameToken(std::string_view a, std::string_view b);

// Refuses a request unless its Host is 127.0.0.1:PORT or localhost:PORT (a
// page of another name resolved to this address is refused: no DNS
// rebinding), its Origin, when sent, is http://127.0.0.1:PORT or
// http://localhost:PORT (no other page may drive the server), and it
// carries the token in the query or in the cookie. 403 for the headers, 401
// for the token.
std::optional<Refusal> CheckAccess(const AccessRequest& request, std::string_view token, int port);

// The served folder, made absolute with its links resolved. Throws
// TaskError (BadArgument) when it is not an existing folder.
std::filesystem::path ServedFolder(const std::filesystem::path& folder);

// The file or folder `relative` names inside `root` (a ServedFolder),
// with every link resolved, as an absolute path. Refused (TaskError,
// BadArgument, naming `what` and the path) when it is absolute, holds a NUL
// byte, or resolves outside `root`. The file need not exist.
std::filesystem::path ConfinedPath(const std::filesystem::path& root, std::string_view relative, const char* what);

// `path` (absolute, inside `root`) relative to `root`, with '/' between the
// parts; "" for the root itself.
std::string RelativeToRoot(const std::filesystem::path& root, const std::filesystem::path& path);

// True when `name` may name a new file in a folder: 1 to 255 bytes, no '/',
// no NUL or control character, not "." or "..", not starting with '.'.
bool IsPlainFileName(std::string_view name);

// The request handlers of the server.
enum class Route {
  None,        // no such path: 404
  BadMethod,   // the path exists for another method: 405
  Page,        // GET /            the page
  Asset,       // GET /static/...  the page's scripts, styles and the chart library
  Files,       // GET /api/files   the task and data files of the folder
  OpenTask,    // GET /api/task    a task file of the folder
  Upload,      // POST /api/upload a data file into the folder
  Preview,     // POST /api/preview what the reader makes of a data file
  Check,       // POST /api/check  the loader's problems with a task document
  Save,        // POST /api/save   a task file into the folder
  Fit,         // POST /api/fit    a fit of a task document, queued
  Events,      // GET /api/events  the progress of a run, as server-sent events
  Cancel,      // POST /api/cancel stops a run
  Runs,        // GET /api/runs    the runs of the session
  Run,         // GET /api/run     one run: its state and its results file
  Download,    // GET /api/download a run's workbook, results file or task file
  Compare      // POST /api/compare the comparison of finished runs
};

// The handler of `method` on `path` (the path without its query).
Route FindRoute(std::string_view method, std::string_view path);

// A run or page identifier from a client: 1 to 64 letters, digits, '-' or
// '_'.
bool IsPlainId(std::string_view id);

}  // namespace kvorn
