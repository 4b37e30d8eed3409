// The request handling of `kvorn serve` without a browser or a socket: the
// access check, the folder confinement, the routes, the names a request may
// give, the task loader's problems put beside their fields, and the limits
// of the fit queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "app/serve_http.h"
#include "app/serve_runs.h"
#include "app/serve_task.h"
#include "app/task_error.h"
#include "tests/fixtures/task_file_fixture.h"

namespace kvorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fields of AccessRequest in the rows: Host header, Origin header, token from the query, Cookie
// header. A missing or wrong token gives 401; a Host or Origin that does not fit gives 403, even
// in rows that carry the right token.
TEST(ServeAccess, TokenHostAndOriginAreEachRequired) {
  const std::string token = NewToken();
  // Fatal, because the rows below cut the token and rely on its length. The second call to
  // NewToken must give another value.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(token, NewToken());
  const std::string cookie = TokenCookieName(8123) + "=" + token;
  struct Case {
    const char* what;
    AccessRequest request;
    int status;  // 0: let through
  };
  // The wrong token drops its first character and gains a "0", so it keeps the length of 64 and
  // differs only in content; the short one keeps 10 characters and differs in length.
  const Case cases[] = {
      {"token in the query", {"127.0.0.1:8123", "", token, ""}, 0},
      {"token in the cookie, among others", {"localhost:8123", "", "", "a=1; " + cookie + "; b=2"}, 0},
      {"same-origin page", {"127.0.0.1:8123", "http://127.0.0.1:8123", "", cookie}, 0},
      {"no token", {"127.0.0.1:8123", "", "", ""}, 401},
      {"wrong token", {"127.0.0.1:8123", "", token.substr(1) + "0", ""}, 401},
      {"token cut short", {"127.0.0.1:8123", "", token.substr(0, 10), ""}, 401},
      {"cookie of another port", {"127.0.0.1:8123", "", "", TokenCookieName(8124) + "=" + token}, 401},
      {"foreign origin", {"127.0.0.1:8123", "http://evil.example", token, cookie}, 403},
      {"another local port's page", {"127.0.0.1:8123", "http://localhost:3000", token, cookie}, 403},
      {"https origin", {"127.0.0.1:8123", "https://127.0.0.1:8123", token, ""}, 403},
      {"rebound name", {"evil.example:8123", "", token, ""}, 403},
      {"no Host", {"", "", token, ""}, 403},
      {"Host of another port", {"127.0.0.1:9999", "", token, ""}, 403},
      {"name ending like localhost", {"xlocalhost:8123", "", token, ""}, 403},
  };
  for (const Case& c : cases) {
    // The port passed here must match both the Host and the port in the cookie's name, so 9999 in
    // the Host gives 403 and a cookie named for 8124 counts as no token.
    const std::optional<Refusal> r = CheckAccess(c.request, token, 8123);
    if (c.status == 0) {
      EXPECT_FALSE(r) << c.what << ": " << r->message;
    } else {
      // Stops the test before an empty optional is dereferenced in the next lines.
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->status, c.status) << c.what;
      EXPECT_FALSE(r->message.empty());
    }
  }
}

// The name is compared up to the "=": kvorn_token_12 begins with kvorn_token_1 but is another
// cookie. Entries may follow the ";" with or without a space. A cookie that is absent or has no
// "=" gives an empty string.
TEST(ServeAccess, CookieValueFindsTheWholeName) {
  EXPECT_EQ(CookieValue("kvorn_token_1=abc", "kvorn_token_1"), "abc");
  EXPECT_EQ(CookieValue("x=1;kvorn_token_1=abc;y=2", "kvorn_token_1"), "abc");
  EXPECT_EQ(CookieValue("kvorn_token_12=abc", "kvorn_token_1"), "");
  EXPECT_EQ(CookieValue("", "kvorn_token_1"), "");
  EXPECT_EQ(CookieValue("kvorn_token_1", "kvorn_token_1"), "");
}

// A known path asked with the wrong method gives BadMethod, while an unknown path gives None. A
// bare prefix such as /static/ names nothing and is None too, and paths are matched with their
// case.
TEST(ServeRoutes, EachPathAnswersItsMethodOnly) {
  struct Case {
    const char* method;
    const char* path;
    Route route;
  };
  const Case cases[] = {
      {"GET", "/", Route::Page},           {"POST", "/", Route::BadMethod},
      {"GET", "/static/app.js", Route::Asset}, {"GET", "/static/", Route::None},
      {"POST", "/static/app.js", Route::BadMethod}, {"POST", "/api/fit", Route::Fit},
      {"GET", "/api/fit", Route::BadMethod}, {"PUT", "/api/save", Route::BadMethod},
      {"GET", "/api/events", Route::Events}, {"GET", "/api/nothing", Route::None},
      {"GET", "/api/files/", Route::None},  {"DELETE", "/api/runs", Route::BadMethod},
      {"GET", "/API/RUNS", Route::None},    {"POST", "/api/compare", Route::Compare},
  };
  for (const Case& c : cases) EXPECT_EQ(FindRoute(c.method, c.path), c.route) << c.method << " " << c.path;
}

TEST(ServeNames, FileNamesAndIdsFromAClientArePlain) {
  // Spaces and non-ASCII UTF-8 letters are allowed in names.
  for (const char* good : {"absorbance.csv", "a b.txt", "Spektren_ä.csv", "x"}) EXPECT_TRUE(IsPlainFileName(good)) << good;
  // Refused are the empty name, a leading dot, a slash anywhere and control characters, including
  // 0x7f.
  for (const char* bad : {"", ".", "..", ".hidden", "../x.csv", "a/b.csv", "a\nb", "a\x7f"}) EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  EXPECT_FALSE(IsPlainFileName(std::string(256, 'a')));
  // The explicit length keeps the NUL inside the string; without it the constructor would stop
  // there and the test would see just "a".
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
  for (const char* good : {"1", "page-x_9"}) EXPECT_TRUE(IsPlainId(good)) << good;
  for (const char* bad : {"", "a b", "../1", "1;2"}) EXPECT_FALSE(IsPlainId(bad)) << bad;
  EXPECT_FALSE(IsPlainId(std::string(65, 'a')));
}

// Lays out a served folder with a "sub" folder inside it and an "outside" folder beside it.
// Expected paths in the tests are built from root_, the path ServedFolder returns, not from dir_.
class ServeFolder : public TaskFileFixture {
 protected:
  void SetUp() override {
    // An override replaces the base SetUp, so it is called by hand, and first, since the lines
    // below use dir_.
    TaskFileFixture::SetUp();
    fs::create_directories(dir_ / "served" / "sub");
    fs::create_directories(dir_ / "outside");
    Write("outside/secret.csv", "1,2\n3,4\n");
    root_ = ServedFolder(dir_ / "served");
  }
  // Returns the message of the refusal, or an empty string when the path is accepted, so a caller
  // that searches for a word fails in that case too. Inside this fixture the name hides the type
  // Refusal.
  std::string Refusal(const std::string& relative) {
    try {
      ConfinedPath(root_, relative, "the file");
    } catch (const TaskError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadArgument);
      return e.what();
    }
    return std::string();
  }
  fs::path root_;
};

// Two links lead out of the served folder, one to a folder and one to a file; "inner" leads to a
// folder within it and must keep working.
TEST_F(ServeFolder, PathsStayInsideAfterLinksAreResolved) {
  fs::create_symlink(dir_ / "outside", root_ / "escape");
  fs::create_symlink(dir_ / "outside" / "secret.csv", root_ / "secret.csv");
  fs::create_symlink(root_ / "sub", root_ / "inner");
  // The file need not exist yet, so the same check serves paths about to be written.
  EXPECT_EQ(ConfinedPath(root_, "sub/new.csv", "the file"), root_ / "sub" / "new.csv");
  // A ".." is no reason to refuse by itself; what counts is where the path ends.
  EXPECT_EQ(ConfinedPath(root_, "sub/../a.csv", "the file"), root_ / "a.csv");
  // The result is the resolved target under "sub", not the path through the link.
  EXPECT_EQ(ConfinedPath(root_, "inner/a.csv", "the file"), root_ / "sub" / "a.csv");
  EXPECT_EQ(ConfinedPath(root_, "", "the folder"), root_);
  // From root_, "sub/../../outside" goes down one level and up two, which ends beside the served
  // folder. The bare "escape" shows that a link is refused even when nothing follows it.
  for (const char* bad : {"../outside/secret.csv", "sub/../../outside", "escape/secret.csv", "secret.csv", "escape"})
    EXPECT_NE(Refusal(bad).find("outside"), std::string::npos) << bad;
  EXPECT_NE(Refusal((dir_ / "outside" / "secret.csv").string()).find("absolute"), std::string::npos);
  EXPECT_NE(Refusal(std::string("a\0b", 3)).find("NUL"), std::string::npos);
  // A folder whose name starts like the served one is outside it.
  fs::create_directories(dir_ / "served2");
  // Comparing the paths as plain strings would take ".../served2/x.csv" as starting with
  // ".../served"; the comparison has to go by whole path components.
  EXPECT_FALSE(Refusal("../served2/x.csv").empty());
  EXPECT_EQ(RelativeToRoot(root_, root_ / "sub" / "a.csv"), "sub/a.csv");
  // The root itself becomes "", which ConfinedPath above turns back into the root.
  EXPECT_EQ(RelativeToRoot(root_, root_), "");
}

TEST_F(ServeFolder, ServedFolderMustBeAFolder) {
  Write("served/file.txt", "x");
  EXPECT_THROW(ServedFolder(dir_ / "served" / "file.txt"), TaskError);
  EXPECT_THROW(ServedFolder(dir_ / "missing"), TaskError);
}

// A named 1:1 task of three points over `spectra` (a data file or rows).
json OneToOne(json spectra) {
  // nlohmann::json makes an object of a braced list whose items are all pairs starting with a
  // string, and an array of other lists. The totals hold three values per component, so the
  // spectra need three rows of data.
  return {{"components", {"H", "G"}},
          {"species", {{{"name", "H"}, {"spectrum", "fitted"}}, {{"name", "HG"}, {"formula", {{"H", 1}, {"G", 1}}}, {"log_beta", 3.5}}}},
          {"titrations", {{{"totals", {{"H", {1e-4, 1e-4, 1e-4}}, {"G", {0.0, 1e-4, 2e-4}}}}, {"spectra", spectra}}}}};
}

TEST_F(ServeFolder, ProblemsStandBesideTheirFields) {
  Write("served/sub/good.csv", "nm,300,310\n0.1,0.2\n0.15,0.25\n0.18,0.3\n");
  Write("served/sub/broken.csv", "nm,300,310\n0.1,0.2\n0.15,oops\n0.18,0.3\n");
  const fs::path base = root_ / "sub";
  // The double braces matter: {{"csv", "good.csv"}} is an object with one key, while single braces
  // would give an array of two strings.
  const DocumentCheck good = CheckTaskDocument(OneToOne({{"csv", "good.csv"}}), root_, base);
  EXPECT_TRUE(good.problems.empty()) << good.problems[0].message;
  ASSERT_FALSE(good.notes.empty());
  // Notes and messages go without the absolute path of the served folder.
  EXPECT_EQ(good.notes[0].find(root_.string()), std::string::npos) << good.notes[0];

  const DocumentCheck broken = CheckTaskDocument(OneToOne({{"csv", "broken.csv"}}), root_, base);
  ASSERT_EQ(broken.problems.size(), 1u);
  EXPECT_EQ(broken.problems[0].field, "/titrations/0/spectra");
  EXPECT_NE(broken.problems[0].message.find("sub/broken.csv line 3"), std::string::npos) << broken.problems[0].message;
  EXPECT_EQ(broken.problems[0].message.find(root_.string()), std::string::npos);

  // Several problems at once, each beside its own field.
  json doc = OneToOne({{"csv", "good.csv"}});
  doc["species"][1]["log_beta"] = "high";
  // X is not among the components H and G. It has three values like the others, so its length
  // gives no further problem.
  doc["titrations"][0]["totals"]["X"] = {1, 2, 3};
  const DocumentCheck two = CheckTaskDocument(doc, root_, base);
  ASSERT_EQ(two.problems.size(), 2u);
  // A set, so the test does not depend on the order of the problems.
  std::set<std::string> fields;
  for (const DocumentProblem& p : two.problems) fields.insert(p.field);
  EXPECT_TRUE(fields.count("/species/1/log_beta")) << two.problems[0].field << " " << two.problems[1].field;
  EXPECT_TRUE(fields.count("/titrations/0/totals")) << two.problems[0].field << " " << two.problems[1].field;
}

TEST_F(ServeFolder, DataFilesOutsideTheFolderAreNeverRead) {
  fs::create_symlink(dir_ / "outside" / "secret.csv", root_ / "link.csv");
  // Both are relative to "sub": the first climbs out of the served folder, the second stays inside
  // by name but is a link to the outside.
  for (const char* file : {"../../outside/secret.csv", "../link.csv"}) {
    const DocumentCheck check = CheckTaskDocument(OneToOne({{"csv", file}}), root_, root_ / "sub");
    ASSERT_EQ(check.problems.size(), 1u) << file;
    EXPECT_EQ(check.problems[0].field, "/titrations/0/spectra");
    EXPECT_NE(check.problems[0].message.find("outside"), std::string::npos);
    // The same path that CheckTaskDocument reports as a problem makes WithAbsoluteDataFiles throw.
    EXPECT_THROW(WithAbsoluteDataFiles(OneToOne({{"csv", file}}), root_, root_ / "sub"), TaskError);
  }
  // One cell would not fit a task of three points, yet the call below accepts it: it rewrites
  // paths and does not judge the data.
  Write("served/sub/good.csv", "1\n");
  const json absolute = WithAbsoluteDataFiles(OneToOne({{"csv", "good.csv"}}), root_, root_ / "sub");
  EXPECT_EQ(absolute["titrations"][0]["spectra"]["csv"], (root_ / "sub" / "good.csv").string());
}

// ProblemField works from the text of a message, so the wording of the loader's messages and this
// mapping must change together. The result is a JSON pointer, or "" when no field fits.
TEST(ServeProblemField, KeyPathsAndFilesBecomePointers) {
  const json doc = {{"species", {{{"name", "A"}}, {{"name", "B"}, {"spectrum", {{"csv", "eps.csv"}}}}}},
                    {"titrations", {{{"spectra", {{"csv", "s.csv"}}}, {"cell", {{"volume", 2}}}}}},
                    {"IterMax", 5}};
  const fs::path base = "/data/x";
  struct Case {
    const char* message;
    const char* field;
  };
  // A key path is followed as far as the document has it: titration 0 has no "pH", so the pointer
  // stops at /titrations/0, and index 3 is past the single titration, so it stops at /titrations.
  // A file is matched by joining the base with each "csv" value, as /data/x and s.csv.
  const Case cases[] = {
      {"key \"species\"[1] (\"B\") \"spectrum\": expected ...", "/species/1/spectrum"},
      {"key \"titrations\"[0] \"cell\" \"volume\": expected a number", "/titrations/0/cell/volume"},
      {"key \"titrations\"[0] \"pH\": expected an object", "/titrations/0"},
      {"key \"titrations\"[3]: missing", "/titrations"},
      {"key \"IterMax\": expected", "/IterMax"},
      {"key \"nothing\": unknown key", ""},
      {"/data/x/s.csv line 2, column 3: expected a finite number", "/titrations/0/spectra"},
      {"cannot read the data file /data/x/eps.csv: No such file", "/species/1/spectrum"},
      {"the dimensions do not agree", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemField(c.message, doc, base), c.field) << c.message;
}

// The queue of fits, with a stand-in worker that only waits.
class ServeQueue : public kvorn::testing::TempDirTest {
 protected:
  // The worker sleeps for 30 seconds, longer than the 20 WaitFor allows, so a Cancelled seen there
  // cannot come from a worker that ended by itself. "exec" puts sleep in the shell's place,
  // leaving one process to stop.
  fs::path Worker() {
    const fs::path program = dir_ / "worker.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it can be started.
    std::ofstream(program) << "#!/bin/sh\nexec sleep 30\n";
    chmod(program.c_str(), 0700);
    fs::create_directories(dir_ / "session");
    return program;
  }
  // Waits until the run reaches the phase; false when the id is unknown or 20 seconds have passed.
  static bool WaitFor(RunStore& store, const std::string& id, RunPhase phase) {
    std::uint64_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const std::optional<RunRecord> r = store.WaitChange(id, seen, std::chrono::milliseconds(200));
      if (!r) return false;
      if (r->phase == phase) return true;
      // Passing on the version just seen lets the next call wait for a newer change instead of
      // looking at the same record again.
      seen = r->version;
    }
    return false;
  }
};

TEST_F(ServeQueue, OneFitPerPageABoundedQueueAndCancel) {
  // Worker() also creates the session folder, and as an argument it runs before the store is
  // constructed.
  RunStore store(dir_ / "session", Worker());
  const json doc = json::object();
  // std::get throws if the submission was refused, which fails the test on the spot.
  auto id = [](const std::variant<std::string, Refusal>& v) { return std::get<std::string>(v); };
  const std::string first = id(store.Submit("page-a", "a", "", doc, doc));
  EXPECT_TRUE(WaitFor(store, first, RunPhase::Running));
  const auto again = store.Submit("page-a", "a", "", doc, doc);
  ASSERT_TRUE(std::holds_alternative<Refusal>(again));
  EXPECT_EQ(std::get<Refusal>(again).status, 409);

  // The others: kMaxRunningFits run, kMaxQueuedFits wait, one more is refused.
  std::vector<std::string> ids;
  // Starts at 1 because page-a already holds one place: with limits of 2 and 8, say, it would add
  // 9 fits to make 10. Each has its own page, as a second fit for one page would be refused with
  // 409.
  for (std::size_t k = 1; k < kMaxRunningFits + kMaxQueuedFits; ++k)
    ids.push_back(id(store.Submit("page-" + std::to_string(k), "t", "", doc, doc)));
  const auto full = store.Submit("page-late", "t", "", doc, doc);
  ASSERT_TRUE(std::holds_alternative<Refusal>(full));
  EXPECT_EQ(std::get<Refusal>(full).status, 429);
  EXPECT_EQ(store.Get(ids.back())->phase, RunPhase::Queued);

  // A waiting fit cancelled never starts; a running one is stopped, and the
  // page may then fit again.
  EXPECT_TRUE(store.Cancel(ids.back()));
  // A waiting fit has no process to stop, so it is cancelled at once; the running one below needs
  // WaitFor.
  EXPECT_EQ(store.Get(ids.back())->phase, RunPhase::Cancelled);
  EXPECT_TRUE(store.Cancel(first));
  EXPECT_TRUE(WaitFor(store, first, RunPhase::Cancelled));
  EXPECT_TRUE(std::holds_alternative<std::string>(store.Submit("page-a", "a", "", doc, doc)));
  EXPECT_FALSE(store.Cancel("999"));
  EXPECT_FALSE(store.Get("999"));
  store.Shutdown();
}

}  // namespace
}  // namespace kvorn
