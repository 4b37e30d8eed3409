#include "app/serve.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <httplib.h>
#include <mutex>
#include <thread>

#include "app/data_file.h"
#include "app/json_input.h"
#include "app/serve_assets.h"
#include "app/serve_http.h"
#include "app/serve_runs.h"
#include "app/serve_task.h"
#include "app/task_error.h"
#include "report/atomic_file.h"
#include "report/sheet.h"

// POSIX leaves this declaration to the program. It passes the server's environment on to the
// spawned children.
extern char** environ;

namespace kvorn {
namespace {

// Spawn attributes that start a child with no signal blocked (the server's
// threads block those its signal thread waits for); destroyed with the record.
struct UnblockedSpawn {
  posix_spawnattr_t attr;
  UnblockedSpawn() {
    // The empty mask takes effect only together with the SETSIGMASK flag. Without it a child would
    // inherit the blocked SIGINT and SIGTERM, and those signals would stay pending instead of
    // ending it.
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  ~UnblockedSpawn() { posix_spawnattr_destroy(&attr); }
  // A copy would destroy the same attributes twice.
  UnblockedSpawn(const UnblockedSpawn&) = delete;
  UnblockedSpawn& operator=(const UnblockedSpawn&) = delete;
};


using nlohmann::json;
namespace fs = std::filesystem;

// A request refused with a 4xx status.
struct RequestRefused {
  int status;
  std::string message;
};

// The thrown type has no std::exception base, so the catch clauses inside the handlers let it
// pass, and the clause for it in Handle answers it.
[[noreturn]] void RefuseRequest(int status, const std::string& message) { throw RequestRefused{status, message}; }

// The media type of the answers: JSON under a name the HTTP library does not
// compress, since compressing megabytes of results for the loopback costs
// more time than it saves.
constexpr const char* kJsonType = "application/vnd.kvorn+json";

void SendJson(httplib::Response& res, const json& body, int status = 200) {
  // The body is dumped without line breaks and with non-ASCII text as UTF-8. The replace handler
  // substitutes invalid UTF-8, which can come from file names or system messages; the default
  // handler would throw instead.
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, {{"error", message}}, status);
}

std::string Param(const httplib::Request& req, const char* name, bool required = true) {
  // A parameter that is present but empty counts as given, so callers judge the value themselves.
  if (req.has_param(name)) return req.get_param_value(name);
  if (required) RefuseRequest(400, std::string("the request needs the query parameter \"") + name + "\"");
  return std::string();
}

json JsonBody(const httplib::Request& req) {
  // JSON bodies have a limit of their own beside the payload limit set in Install, tested before
  // the parser builds anything from the body.
  if (req.body.size() > kMaxJsonBodyBytes)
    RefuseRequest(413, "the request body holds " + std::to_string(req.body.size()) + " bytes; a JSON body may hold at most " +
                           std::to_string(kMaxJsonBodyBytes));
  try {
    json body = ParseJsonInput(req.body);
    if (!body.is_object()) RefuseRequest(400, "the request body must be a JSON object");
    return body;
  } catch (const std::invalid_argument& e) {
    RefuseRequest(400, std::string("the request body is not JSON: ") + e.what());
  }
}

std::string StringMember(const json& body, const char* name, bool required = true) {
  // On a const object operator[] needs an existing key, so contains is asked first. An absent
  // optional member gives an empty string, but a member of another type is refused even when it is
  // optional: "dir": 5 gives 400.
  if (body.contains(name) && body[name].is_string()) return body[name].get<std::string>();
  if (body.contains(name) || required)
    RefuseRequest(400, std::string("the request body needs \"") + name + "\" as a string");
  return std::string();
}

// Writes `bytes` into a new file `path` (never replacing one); false when
// the name is taken.
bool WriteNewFile(const fs::path& path, const std::string& bytes) {
  // O_EXCL makes the test for the name and the creation one step, so two uploads at the same time
  // cannot both get it. Together with O_CREAT it also fails on a symbolic link, even one that
  // leads nowhere. The process's umask narrows the mode 0666.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    RefuseRequest(403, "cannot write " + path.filename().string() + ": " + std::strerror(errno));
  }
  std::size_t done = 0;
  // write may take fewer bytes than asked: if it takes 4,096 of 10,000, the next pass goes on from
  // there. Empty content skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may change it. The partial file is removed,
      // which frees the name again.
      const int error = errno;
      close(fd);
      unlink(path.c_str());
      throw TaskError(ErrorKind::Resource, "cannot write " + path.filename().string() + ": " + std::strerror(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    unlink(path.c_str());
    throw TaskError(ErrorKind::Resource, "cannot write " + path.filename().string() + ": " + std::strerror(errno));
  }
  return true;
}

// Replaces (or creates) `path` with `bytes` as every output of the program
// is written (report/atomic_file.h): whole or not at all, keeping the mode
// of the file it replaces.
void ReplaceFile(const fs::path& path, const std::string& bytes) {
  try {
    WriteFileAtomically(path, bytes);
  } catch (const ReportError& e) {
    throw TaskError(ErrorKind::Resource, e.what());
  }
}

std::string ReadWholeFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, without an error. Upload compares the
  // sizes as well, so such a file does not pass for one with the same content.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PageServer {
 public:
  // runs_ is built from the member session_, because the parameter has been moved from by then,
  // while program is copied since runs_ still needs it. This relies on runs_ being declared after
  // session_.
  PageServer(fs::path root, fs::path session, fs::path program)
      : root_(std::move(root)), session_(std::move(session)), program_(program), runs_(session_, program) {}

  void Install(httplib::Server& server, int port) {
    // Install must come before the server listens, because the request threads read port_ and
    // token_ without a lock.
    port_ = port;
    token_ = NewToken();
    server.set_payload_max_length(kMaxRequestBodyBytes);
    server.set_read_timeout(60);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    // The one pattern takes whatever follows the slash, so unknown paths also pass the access
    // check in Handle before they get their 404.
    for (const char* all : {"/.*"}) {
      server.Get(all, handle);
      server.Post(all, handle);
      server.Put(all, handle);
      server.Delete(all, handle);
      server.Patch(all, handle);
      server.Options(all, handle);
    }
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // The library calls this for error statuses that Handle has set as well, and a body that is
      // already there must be kept. An empty one means that the library itself turned the request
      // down, for example with 413 for its size.
      if (res.body.empty()) {
        const char* what = res.status == 413 ? "the request body is larger than the server takes" : "the request could not be read";
        SendError(res, res.status, what);
      }
    });
  }

  // The token travels in the query for the first visit; ServePage then puts it into a cookie.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }
  RunStore& runs() { return runs_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Set before the access check, so that refusals carry these headers too. The referrer policy
    // keeps the page's address, which can hold the token, out of requests that the browser sends
    // on.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cache-Control", "no-store");
    const AccessRequest access{req.get_header_value("Host"), req.get_header_value("Origin"),
                               req.has_param("token") ? req.get_param_value("token") : std::string(),
                               req.get_header_value("Cookie")};
    // No handler runs before this check has passed. A missing token reaches it as an empty string,
    // beside the Host, Origin and Cookie headers.
    if (const std::optional<Refusal> refused = CheckAccess(access, token_, port_)) {
      SendError(res, refused->status, refused->message);
      return;
    }
    try {
      Dispatch(FindRoute(req.method, req.path), req, res);
    } catch (const RequestRefused& e) {
      SendError(res, e.status, e.message);
    } catch (const TaskError& e) {
      // A Resource error lies with the machine and gives 500, while the other kinds are answered
      // as 400. The clause for bad_alloc has to stand before the one for std::exception, its base
      // class.
      SendError(res, e.kind() == ErrorKind::Resource ? 500 : 400, e.what());
    } catch (const std::bad_alloc&) {
      SendError(res, 500, "the system could not give the memory the request needs");
    } catch (const std::exception& e) {
      SendError(res, 500, e.what());
    }
  }

  void Dispatch(Route route, const httplib::Request& req, httplib::Response& res) {
    // There is no default case, so a compiler can warn about a Route that has no branch here.
    switch (route) {
      case Route::None: return SendError(res, 404, "no such page or request: " + req.path);
      case Route::BadMethod: return SendError(res, 405, req.method + " is not answered on " + req.path);
      case Route::Page: return ServePage(req, res);
      case Route::Asset: return ServeAsset(req, res);
      case Route::Files: return SendJson(res, ListServedFolder(root_));
      case Route::OpenTask: return OpenTask(req, res);
      case Route::Upload: return Upload(req, res);
      case Route::Preview: return Preview(req, res);
      case Route::Check: return Check(req, res);
      case Route::Save: return Save(req, res);
      case Route::Fit: return Fit(req, res);
      case Route::Events: return Events(req, res);
      case Route::Cancel: return Cancel(req, res);
      case Route::Runs: return ListRuns(res);
      case Route::Run: return ShowRun(req, res);
      case Route::Download: return Download(req, res);
      case Route::Compare: return Compare(req, res);
    }
  }

  void ServePage(const httplib::Request& req, httplib::Response& res) {
    const EmbeddedFile* page = FindEmbeddedFile("index.html");
    if (page == nullptr) return SendError(res, 404, "the page is not built into this program");
    // Browsers do not keep the cookies of one host apart by port, so the cookie's name is made
    // with the port. HttpOnly keeps scripts from reading the token, and SameSite=Strict keeps it
    // out of requests that start on other sites.
    if (req.has_param("token"))
      res.set_header("Set-Cookie", TokenCookieName(port_) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
    // Scripts fall under default-src and load from this server only, while inline styles and data:
    // or blob: images are let through. frame-ancestors bars other pages from embedding this one.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                   "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    res.set_content(reinterpret_cast<const char*>(page->data), page->size, page->type);
  }

  void ServeAsset(const httplib::Request& req, httplib::Response& res) {
    // Relies on the Asset route covering only paths that begin with /static/; for a path shorter
    // than the prefix substr would throw.
    const std::string name = req.path.substr(std::strlen("/static/"));
    if (name == "plotly.js") {
      const std::string& library = ChartLibrary();
      if (library.empty()) return SendError(res, 404, "the chart library is not installed: " + ChartLibraryPath());
      res.set_header("Cache-Control", "private, max-age=86400");
      res.set_content(library, "application/x-javascript");  // a JavaScript type the library sends uncompressed
      return;
    }
    const EmbeddedFile* file = FindEmbeddedFile(name);
    // The page itself is left to ServePage, which adds the cookie and the content policy.
    if (file == nullptr || name == "index.html") return SendError(res, 404, "no such file of the page: " + name);
    res.set_content(reinterpret_cast<const char*>(file->data), file->size, file->type);
  }

  const std::string& ChartLibrary() {
    // The library is read at the first request for it and then kept. The flag is set before
    // reading, so a failed read is not tried again and leaves the text empty, which ServeAsset
    // answers with 404. The returned reference stays usable after the lock is released because
    // library_ does not change once it is loaded.
    const std::lock_guard<std::mutex> hold(library_lock_);
    if (!library_loaded_) {
      library_loaded_ = true;
      try {
        library_ = ReadInputFile(ChartLibraryPath(), "the chart library");
      } catch (const TaskError&) {
        library_.clear();
      }
    }
    return library_;
  }

  // The folder of a request ("dir"), inside the served folder.
  fs::path Folder(const std::string& dir) const {
    const fs::path folder = ConfinedPath(root_, dir, "the folder");
    if (!fs::is_directory(folder)) RefuseRequest(404, "the folder \"" + dir + "\" does not exist in the served folder");
    return folder;
  }

  void OpenTask(const httplib::Request& req, httplib::Response& res) {
    const std::string rel = Param(req, "path");
    const fs::path path = ConfinedPath(root_, rel, "the task file");
    std::error_code ec;
    if (!fs::exists(path, ec)) RefuseRequest(404, "the task file \"" + rel + "\" does not exist in the served folder");
    json doc;
    try {
      // Only a parse failure is reworded here; a TaskError from reading the file goes on to
      // Handle.
      doc = ParseJsonInput(ReadInputFile(path, "the task file"));
    } catch (const std::invalid_argument& e) {
      RefuseRequest(400, rel + " is not JSON: " + e.what());
    }
    // The folder is returned apart from the name because later requests send it back as "dir",
    // from which the task's data files are resolved.
    SendJson(res, {{"doc", doc}, {"dir", RelativeToRoot(root_, path.parent_path())}, {"name", path.filename().string()}});
  }

  void Upload(const httplib::Request& req, httplib::Response& res) {
    const fs::path folder = Folder(Param(req, "dir", false));
    const std::string name = Param(req, "name");
    if (!IsPlainFileName(name))
      RefuseRequest(400, "the file name \"" + name + "\": expected a plain name (no folder, not starting with '.')");
    const fs::path stem = fs::path(name).stem(), ext = fs::path(name).extension();
    std::string chosen;
    // Tries the given name first and then numbered ones: if data.csv is taken by other content,
    // the next candidates are data-2.csv, data-3.csv and so on up to data-100.csv. A candidate
    // with the very same bytes ends the search, so repeating an upload makes no second copy. If
    // another request takes a name in between, WriteNewFile returns false and the search goes on.
    for (int k = 1; k <= 100 && chosen.empty(); ++k) {
      const std::string candidate = k == 1 ? name : stem.string() + "-" + std::to_string(k) + ext.string();
      const fs::path path = folder / candidate;
      std::error_code ec;
      // A link is never followed here: its target may lie outside the folder.
      if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::file_size(path, ec) == req.body.size() &&
          ReadWholeFile(path) == req.body) {
        chosen = candidate;  // the same file is there already
        break;
      }
      if (WriteNewFile(path, req.body)) chosen = candidate;
    }
    if (chosen.empty()) RefuseRequest(409, "the names " + name + " to " + stem.string() + "-100" + ext.string() + " are all taken");
    json preview;
    try {
      // The file is stored by now, so one that cannot be previewed is still answered with its
      // name, and the problem stands in place of the preview.
      preview = PreviewDataFile(folder / chosen, chosen, json::object());
    } catch (const TaskError& e) {
      preview = {{"error", StripFolder(e.what())}};
    }
    SendJson(res, {{"name", chosen}, {"preview", preview}});
  }

  std::string StripFolder(std::string text) const {
    // Removes the served folder wherever it occurs in the text, so that messages show paths
    // relative to it. Each pass shortens the text, so the loop ends.
    const std::string prefix = root_.string() + "/";
    for (std::size_t at; (at = text.find(prefix)) != std::string::npos;) text.erase(at, prefix.size());
    return text;
  }

  void Preview(const httplib::Request& req, httplib::Response& res) {
    const json body = JsonBody(req);
    const fs::path folder = Folder(StringMember(body, "dir", false));
    const std::string file = StringMember(body, "file");
    const std::string dir = RelativeToRoot(root_, folder);
    // The joined path is confined again, because "file" comes from the request and may contain
    // folders of its own. An empty dir is the served folder itself and must not put a slash in
    // front.
    const fs::path path = ConfinedPath(root_, dir.empty() ? file : dir + "/" + file, "the data file");
    try {
      SendJson(res, PreviewDataFile(path, file, body.value("options", json::object())));
    } catch (const TaskError& e) {
      // A BadArgument says something about the data file or the reading options, so the page gets
      // it as an ordinary answer beside the file's name. Other kinds go on to Handle.
      if (e.kind() != ErrorKind::BadArgument) throw;
      SendJson(res, {{"file", file}, {"error", StripFolder(e.what())}});
    }
  }

  static const json& Document(const json& body) {
    // The result refers into body, so the caller has to keep body alive as long as it uses the
    // document.
    if (!body.contains("doc") || !body["doc"].is_object()) RefuseRequest(400, "the request body needs \"doc\", the task document, as an object");
    return body["doc"];
  }

  static json CheckJson(const DocumentCheck& check) {
    json problems = json::array();
    for (const DocumentProblem& p : check.problems) problems.push_back({{"field", p.field}, {"message", p.message}});
    return {{"ok", check.problems.empty()}, {"problems", problems}, {"notes", check.notes}};
  }

  void Check(const httplib::Request& req, httplib::Response& res) {
    const json body = JsonBody(req);
    // Problems in the document are a normal answer here, with "ok" false and status 200. Fit
    // answers the same problems with 422.
    SendJson(res, CheckJson(CheckTaskDocument(Document(body), root_, Folder(StringMember(body, "dir", false)))));
  }

  void Save(const httplib::Request& req, httplib::Response& res) {
    const json body = JsonBody(req);
    const json& doc = Document(body);
    const fs::path folder = Folder(StringMember(body, "dir", false));
    const std::string name = StringMember(body, "name");
    // The text .results.json is refused anywhere in the name, not only at its end, which keeps
    // task files apart from the results files.
    if (!IsPlainFileName(name) || fs::path(name).extension() != ".json" ||
        name.find(".results.json") != std::string::npos)
      RefuseRequest(400, "the task file's name \"" + name + "\": expected a plain name ending in .json (not .results.json)");
    const fs::path path = folder / name;
    std::error_code ec;
    // Asked before exists, which follows a link and would report on its target instead.
    if (fs::is_symlink(path, ec)) RefuseRequest(409, name + " is a link; save the task under another name");
    const bool exists = fs::exists(path, ec);
    if (exists && !body.value("overwrite", false))
      RefuseRequest(409, name + " exists already in " + (RelativeToRoot(root_, folder).empty() ? "the served folder" : RelativeToRoot(root_, folder)) +
                             "; save under another name or replace it");
    // Saving over one of the task's own data files would destroy its input, even with "overwrite"
    // set. Joining with the folder leaves an absolute r.file as it is, and weakly_canonical
    // resolves links and dots before the comparison.
    for (const DataFileReference& r : DataFileReferences(doc))
      if (fs::weakly_canonical(folder / r.file, ec) == path) RefuseRequest(409, name + " is a data file of the task; save the task under another name");
    // The file is written before the document is checked, so an unfinished task can be saved too;
    // the answer then lists its problems.
    ReplaceFile(path, doc.dump(2) + "\n");
    const DocumentCheck check = CheckTaskDocument(doc, root_, folder);
    json answer = CheckJson(check);
    answer["path"] = RelativeToRoot(root_, path);
    SendJson(res, answer);
  }

  void Fit(const httplib::Request& req, httplib::Response& res) {
    const json body = JsonBody(req);
    const json& doc = Document(body);
    const std::string page = StringMember(body, "page");
    if (!IsPlainId(page)) RefuseRequest(400, "\"page\": expected 1 to 64 letters, digits, '-' or '_'");
    const fs::path folder = Folder(StringMember(body, "dir", false));
    // The check is made again because this document need not be the one an earlier Check request
    // saw. With any problem no run is created.
    const DocumentCheck check = CheckTaskDocument(doc, root_, folder);
    if (!check.problems.empty()) {
      json answer = CheckJson(check);
      answer["error"] = "the task has problems; nothing was fitted";
      return SendJson(res, answer, 422);
    }
    std::string title = StringMember(body, "title", false);
    // The limit counts bytes, so the cut can fall inside a UTF-8 character; answers dumped with
    // the replace handler can still carry such a title.
    if (title.size() > 200) title.resize(200);
    // The document is passed twice, as the client sent it and with absolute data file paths, which
    // do not depend on the folder they are read from. The result holds either a refusal or the new
    // run's identifier.
    auto submitted = runs_.Submit(page, title, RelativeToRoot(root_, folder), doc, WithAbsoluteDataFiles(doc, root_, folder));
    if (const Refusal* refused = std::get_if<Refusal>(&submitted)) return SendError(res, refused->status, refused->message);
    SendJson(res, {{"run", std::get<std::string>(submitted)}, {"notes", check.notes}});
  }

  RunRecord FindRun(const std::string& id) {
    // The form of the identifier is checked before it is looked up or quoted in a message. The
    // record is returned by value, a snapshot that does not change while a handler works with it.
    if (!IsPlainId(id)) RefuseRequest(400, "\"run\": expected a run's identifier");
    std::optional<RunRecord> run = runs_.Get(id);
    if (!run) RefuseRequest(404, "there is no run " + id + " in this session");
    return *run;
  }

  void Events(const httplib::Request& req, httplib::Response& res) {
    // An unknown run must be refused here, because the status can no longer change once the stream
    // has begun.
    const std::string id = FindRun(Param(req, "run")).id;
    // Holds the version last sent to this client. It is shared because the library keeps the
    // callback in a copyable function object and calls it again for each piece. Starting at 0, a
    // run whose version is already higher is sent as an event on the first call.
    auto seen = std::make_shared<std::uint64_t>(0);
    res.set_chunked_content_provider("text/event-stream", [this, id, seen](std::size_t, httplib::DataSink& sink) {
      const std::optional<RunRecord> run = runs_.WaitChange(id, *seen, std::chrono::seconds(10));
      if (!run) {
        sink.done();
        return true;
      }
      std::string text;
      // An unchanged version means that the wait ended without news. A line starting with a colon
      // is a comment in an event stream, which the page's scripts do not see; writing it keeps the
      // connection in use and shows when the client has gone.
      if (run->version == *seen) {
        text = ": still here\n\n";
      } else {
        *seen = run->version;
        text = std::string("event: ") + (run->ended() ? "end" : "progress") + "\ndata: " + RunJson(*run).dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
      }
      if (!sink.write(text.data(), text.size())) return false;
      if (run->ended()) sink.done();
      return true;
    });
  }

  void Cancel(const httplib::Request& req, httplib::Response& res) {
    // FindRun comes first, so an unknown run gets 404 instead of a confirmation.
    const std::string id = FindRun(Param(req, "run")).id;
    runs_.Cancel(id);
    SendJson(res, {{"run", id}, {"cancelled", true}});
  }

  void ListRuns(httplib::Response& res) {
    json list = json::array();
    for (const RunRecord& r : runs_.List()) list.push_back(RunJson(r));
    SendJson(res, {{"runs", list}});
  }

  void ShowRun(const httplib::Request& req, httplib::Response& res) {
    const RunRecord run = FindRun(Param(req, "run"));
    json answer = RunJson(run);
    answer["doc"] = run.doc;
    std::string results;
    std::error_code ec;
    // Results are sent only for a finished run. If reading them fails, the rest of the answer is
    // still sent, with the reason in "results_error".
    if (run.phase == RunPhase::Finished && fs::exists(run.results_file(), ec)) {
      try {
        results = ReadInputFile(run.results_file(), "the results file");  // our own JSON, sent as it is
      } catch (const std::exception& e) {
        answer["results_error"] = e.what();
      }
    }
    std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    // Splices the results in as text, which saves parsing and dumping them again. {"doc":{}} loses
    // its closing brace and becomes {"doc":{},"results":...}. The comma is right because "doc" is
    // always a member by now, and the file must hold one complete JSON value.
    if (!results.empty()) {
      text.pop_back();
      text += ",\"results\":" + results + "}";
    }
    res.set_content(text, kJsonType);
  }

  void Download(const httplib::Request& req, httplib::Response& res) {
    const RunRecord run = FindRun(Param(req, "run"));
    const std::string what = Param(req, "what");
    std::string base = run.title.empty() ? "task" : run.title;
    // A title "my fit.json" of run 3 gives the base "my_fit-run3". The size test leaves a title
    // that is only ".json" as it is, since nothing would remain of it.
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0) base.resize(base.size() - 5);
    // The replacement also keeps quotes and line breaks out of the Content-Disposition header. The
    // cast is needed because isalnum is undefined for negative char values.
    for (char& c : base)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    base += "-run" + run.id;
    // The task document comes from the record and is available in any phase, unlike the two files
    // below, which need a finished run.
    if (what == "task") {
      res.set_header("Content-Disposition", "attachment; filename=\"" + base + ".json\"");
      return res.set_content(run.doc.dump(2) + "\n", kJsonType);
    }
    fs::path file;
    std::string type, name;
    if (what == "workbook") {
      file = run.report_file();
      type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
      name = base + ".xlsx";
    } else if (what == "results") {
      file = run.results_file();
      type = kJsonType;
      name = base + ".results.json";
    } else {
      RefuseRequest(400, "\"what\": expected \"workbook\", \"results\" or \"task\", found \"" + what + "\"");
    }
    std::error_code ec;
    if (run.phase != RunPhase::Finished || !fs::exists(file, ec))
      RefuseRequest(404, "run " + run.id + " has no " + what + (run.ended() ? "" : " yet"));
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content(ReadInputFile(file, "the run's file"), type);
  }

  void Compare(const httplib::Request& req, httplib::Response& res) {
    const json body = JsonBody(req);
    if (!body.contains("runs") || !body["runs"].is_array() || body["runs"].size() < 2 || body["runs"].size() > 12)
      RefuseRequest(400, "\"runs\": expected an array of 2 to 12 run identifiers");
    std::vector<RunRecord> chosen;
    for (const json& id : body["runs"]) {
      if (!id.is_string()) RefuseRequest(400, "\"runs\": expected run identifiers as strings");
      RunRecord run = FindRun(id.get<std::string>());
      // A run can finish and still have a nonzero exit status, so both are tested.
      if (run.phase != RunPhase::Finished || run.exit_status != 0)
        RefuseRequest(409, "run " + run.id + " did not end in a fit that can be compared");
      chosen.push_back(std::move(run));
    }
    // The atomic counter gives each comparison a folder of its own, so requests at the same time
    // do not overwrite each other's output. RunProgram draws its numbers from the same counter,
    // which therefore need not be consecutive for either.
    const fs::path folder = session_ / ("compare-" + std::to_string(++compares_));
    fs::create_directories(folder);
    std::vector<std::string> args = {program_.string(), "compare", "--quiet", "-o", (folder / "comparison.xlsx").string(),
                                     "--results", (folder / "comparison.json").string()};
    for (const RunRecord& r : chosen) args.push_back(r.task_file().string());
    const auto [status, diagnostics] = RunProgram(args);
    // The child's own messages become the answer, without the path of the served folder.
    if (status != 0) RefuseRequest(422, "the comparison failed: " + StripFolder(diagnostics));
    json answer = ParseJsonInput(ReadInputFile(folder / "comparison.json", "the comparison"));
    json ids = json::array();
    for (const RunRecord& r : chosen) ids.push_back(r.id);
    answer["runs"] = ids;
    SendJson(res, answer);
  }

  // Runs this program with `args`, stdout to nowhere; its exit status and
  // its stderr (at most 64 KiB).
  std::pair<int, std::string> RunProgram(std::vector<std::string> args) {
    // The diagnostics go into a file and not through a pipe, so the child cannot block on a full
    // pipe while this thread waits for it to end.
    const fs::path errors = session_ / ("stderr-" + std::to_string(++compares_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Closes all descriptors from 3 upwards in the child, so that it does not hold the server's
    // sockets and files open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const UnblockedSpawn spawn;
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which is taken by value for that reason and must
    // not change until the child has been spawned. argv ends with a null pointer, as exec
    // requires.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program_.c_str(), &actions, &spawn.attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (error != 0) throw TaskError(ErrorKind::Resource, std::string("cannot start the comparison: ") + std::strerror(error));
    int status = 0;
    // Waits again when a signal interrupts the call; otherwise the child would stay unreaped and
    // status unset.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string text = ReadWholeFile(errors);
    if (text.size() > 65536) text.resize(65536);
    // A child ended by a signal has no exit status and is reported as 1, so that it counts as
    // failed.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1, text};
  }

  // The order matters: runs_ is initialized from session_ and has to follow it.
  fs::path root_, session_, program_;
  RunStore runs_;
  std::string token_;
  int port_ = 0;
  // Guards library_loaded_ and library_ while the chart library is being read.
  std::mutex library_lock_;
  bool library_loaded_ = false;
  std::string library_;
  std::atomic<int> compares_{0};
};

// A private folder for the session's runs, removed at the end.
class SessionFolder {
 public:
  SessionFolder() {
    // An empty TMPDIR is treated like an unset one and gives /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kvorn-serve-XXXXXX";
    // mkdtemp replaces the six X in the buffer with a unique ending and creates the folder for
    // this user only, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
      throw TaskError(ErrorKind::Resource, "cannot make a private folder for the session's runs: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~SessionFolder() {
    // Errors are dropped here, because an exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path ProgramPath() {
  std::error_code ec;
  // On Linux this link leads to the running executable, so the child processes use the same
  // program whatever the working folder or PATH is.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw TaskError(ErrorKind::Resource, "cannot find this program's file for the fits: " + ec.message());
  return self;
}

// Opens the page in the default browser, through a file of the private
// folder that forwards to the address, so that the token never stands on a
// command line that other users of the machine can read.
void OpenBrowser(const fs::path& session, const std::string& url) {
  // Without a graphical session there is no browser to open; the address has been printed by then.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  const fs::path forward = session / "open.html";
  {
    // The enclosing block closes the stream, so the file is complete before the browser is started
    // on it.
    std::ofstream out(forward, std::ios::binary | std::ios::trunc);
    out << "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" << url
        << "\"><title>Kvorn</title><a href=\"" << url << "\">Open the Kvorn page</a>\n";
  }
  chmod(forward.c_str(), 0600);
  std::string target = "file://" + forward.string();
  std::string opener = "xdg-open";
  std::vector<char*> argv = {opener.data(), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const UnblockedSpawn spawn;
  pid_t pid = 0;
  // A detached thread waits for the opener, so that it does not remain as a zombie while the
  // server goes on at once. It takes pid by value because this function returns before it ends. A
  // failed start is passed over, as the printed address still works.
  if (posix_spawnp(&pid, "xdg-open", &actions, &spawn.attr, argv.data(), environ) == 0)
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int CommandWebServe(const WebServeOptions& options) {
  fs::path root;
  try {
    root = ServedFolder(options.folder);
  } catch (const TaskError& e) {
    std::fprintf(stderr, "kvorn: error: %s\n", e.what());
    return 2;
  }
  if (options.port < 0 || options.port > 65535) {
    std::fprintf(stderr, "kvorn: error: --port %d: expected 0 (any free port) to 65535\n", options.port);
    return 2;
  }
  // SIGINT and SIGTERM end the server: one thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to happen before any thread starts, since new threads inherit this mask. A thread with the
  // signals unblocked could receive one with its default action, which would end the process
  // without removing the session folder.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection that the client has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared first and so destroyed last: the folder is removed only after the server and the page
  // with its runs are gone.
  SessionFolder session;
  PageServer page(root, session.path(), ProgramPath());
  httplib::Server server;
  // The port is bound before listening starts, because Install and Url need its number, which the
  // system chooses when the option is 0. A failure in either branch gives a value that is not
  // positive.
  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "kvorn: error: cannot listen on 127.0.0.1 port %d: %s\n", options.port, std::strerror(errno));
    return 2;
  }
  page.Install(server, port);
  std::printf("Kvorn serves %s\nOpen %s\n(Ctrl-C stops the server)\n", root.c_str(), page.Url().c_str());
  std::fflush(stdout);
  if (options.browser) OpenBrowser(session.path(), page.Url());

  // sigwait takes the blocked signal in an ordinary thread, where server.stop() may be called
  // freely, unlike in a signal handler. The stop makes listen_after_bind below return.
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
  });
  server.listen_after_bind();
  // The runs are shut down while their session folder still exists.
  page.runs().Shutdown();
  if (stopper.joinable()) {
    // If listening ended for another reason than a signal, the thread is still in sigwait, and
    // join would wait without end. The SIGTERM sent to it wakes it.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  return 0;
}

}  // namespace kvorn
