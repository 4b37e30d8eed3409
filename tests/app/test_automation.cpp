/*
 * Feeds lines of JSON-RPC 2.0 text to an automation server and compares both its written answers
 * and the task object behind it with what the request should have done. A request goes in through
 * HandleLine, or through Serve for a whole input stream, acts on the shared task, and its answer
 * lands in a string stream that the tests parse again. Because the tests own that task, they can
 * set sizes and a run procedure directly before a request and read fields and arrays after it. The
 * output stream keeps its text until it is cleared, so a test that wants one line's answer empties
 * it first.
 */
#include "app/automation.h"

#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kvorn {
namespace {

using nlohmann::json;

class Server : public ::testing::Test {
 protected:
  // Sends one line; returns the lines written in answer.
  std::vector<json> Send(const std::string& line) {
    // The stream is emptied first so that the result holds this line's output alone. HandleLine
    // has written its answer by the time it returns, so nothing has to be waited for.
    out_.str("");
    server_.HandleLine(line);
    std::vector<json> messages;
    std::istringstream lines(out_.str());
    // Parsing line by line also checks the framing: json::parse throws on a line that is not one
    // complete JSON document, which fails the test. No output gives an empty vector.
    for (std::string l; std::getline(lines, l);) messages.push_back(json::parse(l));
    return messages;
  }
  json Request(const std::string& method, const json& params, int id = 7) {
    const auto answer = Send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. The test
    // therefore goes on after a failure, and the empty check below keeps answer[0] from reading
    // past the end.
    EXPECT_EQ(answer.size(), 1u);
    return answer.empty() ? json() : answer[0];
  }
  // Expects an error response with `code` whose message holds `piece`.
  void ExpectError(const json& response, int code, const std::string& piece) {
    // Reading a missing key of a const json is undefined, so the helper stops here if there is no
    // error member. ASSERT leaves this helper only; the calling test continues.
    ASSERT_TRUE(response.contains("error")) << response.dump();
    EXPECT_EQ(response["error"]["code"], code) << response.dump();
    EXPECT_NE(response["error"]["message"].get<std::string>().find(piece), std::string::npos) << response.dump();
    EXPECT_FALSE(response.contains("result"));
  }

  // The server is built from the stream and the task and goes on using both, so they are declared
  // before it: members are constructed in this order and destroyed in reverse.
  std::ostringstream out_;
  TaskObject task_;
  AutomationServer server_{task_, out_};
};

TEST_F(Server, NamesResolveWithoutCase) {
  // In these braces nlohmann::json makes an object of a list whose elements are all pairs starting
  // with a string, and an array of other lists. The params here are thus {"names": ["Alpha",
  // ...]}.
  const json r = Request("names", {{"names", {"Alpha", "setelemv", "SVL", "run"}}});
  EXPECT_EQ(r["jsonrpc"], "2.0");
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["result"], json({1, 53, 19, 43}));
  // One unknown name fails the whole request, although Alpha alone would resolve; there is no
  // partial result.
  ExpectError(Request("names", {{"names", {"Alpha", "Alhpa"}}}), kRpcMethodNotFound, "Alhpa");
  ExpectError(Request("names", {{"names", {1}}}), kRpcInvalidParams, "strings");
}

TEST_F(Server, PropertiesByNameAndIdentifier) {
  EXPECT_EQ(Request("put", {{"name", "s"}, {"value", 4}})["result"], nullptr);
  EXPECT_EQ(task_.s, 4);
  // Identifier 16 reaches the same property as the name "s", so the 4 put by name is read back by
  // number.
  EXPECT_EQ(Request("get", {{"dispid", 16}})["result"], 4);
  EXPECT_EQ(Request("put", {{"dispid", 12}, {"value", 2.5}})["result"], nullptr);
  EXPECT_EQ(Request("get", {{"name", "typex"}})["result"], 2.5);
  Request("put", {{"name", "n"}, {"value", 6.0}});  // an integral number is an I4
  EXPECT_EQ(task_.n, 6);
  Request("put", {{"name", "Alpha"}, {"value", 3}});  // an integer is an R8 too
  EXPECT_EQ(task_.Alpha, 3.0);
  EXPECT_EQ(Request("get", {{"name", "GradTol"}})["result"].get<double>(), 5e-6);
  // Ids of any JSON-RPC kind come back as they were.
  const auto answer = Send(R"({"jsonrpc":"2.0","id":"abc","method":"get","params":{"name":"IterMax"}})");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["id"], "abc");
  EXPECT_EQ(answer[0]["result"], 10);
}

TEST_F(Server, OperationsWithTypedArguments) {
  // The sizes have to be in the task before the allocation, which takes the array's dimensions
  // from them.
  task_.n = 2;
  task_.m = 2;
  task_.s = 3;
  EXPECT_EQ(Request("call", {{"name", "AllocTC"}})["result"], nullptr);
  EXPECT_EQ(Request("call", {{"name", "setelemtc"}, {"args", {1, 0, 2.5}}})["result"], nullptr);
  Request("call", {{"dispid", 32}, {"args", json::array()}});  // AllocFace
  Request("call", {{"name", "SetElemFace"}, {"args", {2, -1}}});
  // TC is stored row by row: row 1, column 0 of a 2 x 2 array is element 1 * 2 + 0 = 2. Stored by
  // columns it would have been element 1.
  EXPECT_EQ(task_.RealArray(TaskArrayId::TC).elements[2], 2.5);
  EXPECT_EQ(task_.Int32Array(TaskArrayId::Face).elements[2], -1);
}

// Every bad request: the right code, a message that names what was wrong,
// and nothing changed.
TEST_F(Server, BadRequestsAreRefusedAndChangeNothing) {
  // A small allocated array gives the index cases real bounds to violate, and its four zeros show
  // afterwards whether a refused call wrote anything.
  task_.n = 2;
  task_.m = 2;
  task_.AllocTC();
  struct Case {
    const char* method;
    json params;
    int code;
    const char* piece;
  };
  // The numeric cases sit just past an edge: 0 and 66 around the identifiers 1 to 65, 2147483648
  // and -2147483649 around the 32-bit range, row 2 and column -1 around a 2 x 2 array. A member of
  // the wrong kind, such as get on an operation, counts as method not found, while a bad value or
  // argument counts as invalid params. Run is refused here, where no run procedure is set.
  const std::vector<Case> cases = {
      {"frobnicate", json::object(), kRpcMethodNotFound, "frobnicate"},
      {"get", {{"name", "Alpah"}}, kRpcMethodNotFound, "did you mean \"Alpha\""},
      {"get", {{"dispid", 66}}, kRpcMethodNotFound, "66"},
      {"get", {{"dispid", 0}}, kRpcMethodNotFound, "1 to 65"},
      {"get", {{"name", "AllocV"}}, kRpcMethodNotFound, "operation"},
      {"get", json::object(), kRpcInvalidParams, "\"name\" or \"dispid\""},
      {"get", {{"name", "s"}, {"dispid", 16}}, kRpcInvalidParams, "exactly one"},
      {"get", {{"name", 16}}, kRpcInvalidParams, "string"},
      {"put", {{"name", "n"}, {"value", 2.5}}, kRpcInvalidParams, "I4"},
      {"put", {{"name", "n"}, {"value", 2147483648LL}}, kRpcInvalidParams, "2147483648"},
      {"put", {{"name", "n"}, {"value", -2147483649LL}}, kRpcInvalidParams, "I4"},
      {"put", {{"name", "n"}, {"value", "3"}}, kRpcInvalidParams, "\"3\""},
      {"put", {{"name", "n"}, {"value", true}}, kRpcInvalidParams, "true"},
      {"put", {{"name", "Alpha"}, {"value", "x"}}, kRpcInvalidParams, "R8"},
      {"put", {{"name", "Alpha"}, {"value", nullptr}}, kRpcInvalidParams, "R8"},
      {"put", {{"name", "Alpha"}}, kRpcInvalidParams, "value"},
      {"put", {{"name", "Run"}, {"value", 1}}, kRpcMethodNotFound, "operation"},
      {"put", {{"name", "n"}, {"value", 1}, {"extra", 1}}, kRpcInvalidParams, "extra"},
      {"call", {{"name", "Alpha"}}, kRpcMethodNotFound, "property"},
      {"call", {{"name", "SetElemTC"}, {"args", {0, 0}}}, kRpcInvalidParams, "takes 3"},
      {"call", {{"name", "SetElemTC"}, {"args", {0, 0, 1.0, 1.0}}}, kRpcInvalidParams, "takes 3"},
      {"call", {{"name", "SetElemTC"}, {"args", {0.5, 0, 1.0}}}, kRpcInvalidParams, "argument 1"},
      {"call", {{"name", "SetElemTC"}, {"args", {0, 0, "x"}}}, kRpcInvalidParams, "argument 3"},
      {"call", {{"name", "SetElemTC"}, {"args", 3}}, kRpcInvalidParams, "array"},
      {"call", {{"name", "SetElemTC"}, {"args", {2, 0, 1.0}}}, kRpcInvalidParams, "outside TC"},
      {"call", {{"name", "SetElemTC"}, {"args", {0, -1, 1.0}}}, kRpcInvalidParams, "n x m = 2 x 2"},
      {"call", {{"name", "Run"}}, kRpcRunRefused, "Run"},
  };
  // All cases go through the same server and task, so a refusal must also leave the server able to
  // answer the next request.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    ExpectError(Request(c.method, c.params), c.code, c.piece);
  }
  EXPECT_EQ(task_.n, 2);
  EXPECT_EQ(task_.Alpha, 0.0001);
  for (double x : task_.RealArray(TaskArrayId::TC).elements) EXPECT_EQ(x, 0.0);

  // Sizes refused by the allocations.
  task_.n = -1;
  // The negative size is put into the task directly; it is the allocation that refuses it.
  ExpectError(Request("call", {{"name", "AllocTC"}}), kRpcInvalidParams, "negative");
  task_.n = 100000;
  task_.m = 100000;
  // 100000 x 100000 is 10,000,000,000 elements, a product that does not fit in 32 bits, so a size
  // computed in that width would wrap instead of being refused.
  ExpectError(Request("call", {{"name", "AllocTC"}}), kRpcInvalidParams, "more than a memory block");
  // The four elements of the first allocation are still there: a refused allocation does not
  // release or resize the array it would have replaced.
  EXPECT_EQ(task_.RealArray(TaskArrayId::TC).elements.size(), 4u);
}

TEST_F(Server, LinesThatAreNotRequests) {
  struct Case {
    const char* line;
    int code;
    const char* piece;
  };
  // The codes follow how far a line gets: text that does not parse, including invalid UTF-8 inside
  // a string, is a parse error; valid JSON that is not a proper request object is an invalid
  // request; a proper request with positional params is invalid params.
  for (Case c : {Case{"not json", kRpcParseError, "not JSON"}, Case{"{\"jsonrpc\":\"2.0\",", kRpcParseError, "not JSON"},
                 Case{"[1,2]", kRpcInvalidRequest, "batch"}, Case{"42", kRpcInvalidRequest, "object"},
                 Case{R"({"id":1,"method":"get","params":{"name":"s"}})", kRpcInvalidRequest, "2.0"},
                 Case{R"({"jsonrpc":"1.0","id":1,"method":"get"})", kRpcInvalidRequest, "2.0"},
                 Case{R"({"jsonrpc":"2.0","id":1,"method":5})", kRpcInvalidRequest, "method"},
                 Case{R"({"jsonrpc":"2.0","id":{},"method":"get"})", kRpcInvalidRequest, "id"},
                 Case{R"({"jsonrpc":"2.0","id":1,"method":"get","params":["s"]})", kRpcInvalidParams, "object"},
                 Case{"\"\xff\xfe\"", kRpcParseError, "not JSON"}}) {
    SCOPED_TRACE(c.line);
    const auto answer = Send(c.line);
    ASSERT_EQ(answer.size(), 1u);
    ExpectError(answer[0], c.code, c.piece);
  }
  // A number beyond the range of a double, and nesting deep enough to
  // exhaust the stack of anything that walks it, are lines that are not
  // JSON too; the server answers and goes on with the value unchanged.
  const std::string deep =
      R"({"jsonrpc":"2.0","id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"get"})";
  // On overflow nlohmann::json throws out_of_range, not parse_error, so 1e400 takes a different
  // path from malformed text and still has to end in the same code.
  for (const std::string& line :
       {std::string(R"({"jsonrpc":"2.0","id":1,"method":"put","params":{"name":"Alpha","value":1e400}})"), deep}) {
    const auto answer = Send(line);
    ASSERT_EQ(answer.size(), 1u);
    ExpectError(answer[0], kRpcParseError, "not JSON");
  }
  EXPECT_EQ(task_.Alpha, 0.0001);
  // The id of a readable request comes back with its error.
  EXPECT_EQ(Send(R"({"jsonrpc":"1.0","id":9,"method":"get"})")[0]["id"], 9);
  // With no readable id the answer carries null, as JSON-RPC prescribes. A blank line is no
  // request at all and gets no answer.
  EXPECT_EQ(Send("not json")[0]["id"], nullptr);
  EXPECT_TRUE(Send("   ").empty());
}

TEST_F(Server, NotificationsGetNoAnswer) {
  // Without an id the put is still carried out, only silently; the second one fails and its error
  // is not reported either.
  EXPECT_TRUE(Send(R"({"jsonrpc":"2.0","method":"put","params":{"name":"s","value":3}})").empty());
  EXPECT_EQ(task_.s, 3);
  EXPECT_TRUE(Send(R"({"jsonrpc":"2.0","method":"put","params":{"name":"s","value":"x"}})").empty());
  EXPECT_EQ(task_.s, 3);
}

TEST_F(Server, ProgressDuringRunGoesOutAsNotifications) {
  // The procedure runs inside the handling of the call request, so its two progress lines are
  // written before the response, which comes third.
  task_.SetRunProcedure([&](TaskObject&) {
    server_.progress().SetStatus("Running");
    server_.progress().Set(ProgressField::Iteration, 3);
  });
  const auto answer = Send(R"({"jsonrpc":"2.0","id":1,"method":"call","params":{"name":"Run"}})");
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], json::parse(R"({"jsonrpc":"2.0","method":"progress",
      "params":{"field":"status","label":"Status:","text":"Running"}})"));
  EXPECT_EQ(answer[1]["params"]["field"], "iteration");
  EXPECT_EQ(answer[1]["params"]["text"], "         3");
  // The missing id is what lets a client tell a notification from the response to its call.
  EXPECT_FALSE(answer[1].contains("id"));
  EXPECT_EQ(answer[2]["id"], 1);
  EXPECT_EQ(answer[2]["result"], nullptr);
}

TEST_F(Server, ReleaseAndEndOfInputEndTheServer) {
  std::istringstream in(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"put\",\"params\":{\"name\":\"s\",\"value\":2}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"RELEASE\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"put\",\"params\":{\"name\":\"s\",\"value\":5}}\n");
  // The method name matches in capitals too, and Serve returns as soon as it is handled, leaving
  // the third line unread.
  EXPECT_EQ(server_.Serve(in), 0);
  EXPECT_TRUE(server_.released());
  EXPECT_EQ(task_.s, 2);  // nothing after release is read

  std::ostringstream out;
  TaskObject task;
  AutomationServer server(task, out);
  // The only line has no newline at its end and must still be answered. Reaching the end of input
  // then counts as a release.
  std::istringstream eof("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"get\",\"params\":{\"name\":\"s\"}}");
  EXPECT_EQ(server.Serve(eof), 0);
  EXPECT_TRUE(server.released());
  EXPECT_EQ(json::parse(out.str())["result"], 0);
}

// The id goes back as the request gave it, also where a parsed number would
// print differently; the response stays one line of JSON.
TEST_F(Server, IdsAreEchoedExactlyAsReceived) {
  for (const std::string id : {"18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
                               "1e2", "1.50", "-0", "\"a\\u0062\"", "7", "\"x\"", "null"}) {
    SCOPED_TRACE(id);
    // One request succeeds and the other names an unknown member, so both result and error
    // responses are checked for the id.
    for (const std::string& params : {std::string(R"({"name":"s"})"), std::string(R"({"name":"nosuch"})")}) {
      out_.str("");
      server_.HandleLine(R"({"jsonrpc":"2.0", "id" : )" + id + R"( ,"method":"get","params":)" + params + "}");
      const std::string text = out_.str();
      EXPECT_NE(text.find("\"id\":" + id + ","), std::string::npos) << text;
      // The first newline being the last character proves that there is exactly one line.
      ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
      EXPECT_NO_THROW(json::parse(text)) << text;
    }
  }
  // An escaped key is the same member; the last of two is the one taken.
  EXPECT_NE((out_.str(""), server_.HandleLine(R"({"jsonrpc":"2.0","\u0069d":1e0,"method":"get","params":{"name":"s"}})"),
             out_.str())
                .find("\"id\":1e0,"),
            std::string::npos);
  out_.str("");
  server_.HandleLine(R"({"id":1,"jsonrpc":"2.0","id":2.0,"method":"get","params":{"name":"s"}})");
  // Comparing the whole text shows that the later id won with its spelling 2.0 and that no trace
  // of the first remains.
  EXPECT_EQ(out_.str(), "{\"id\":2.0,\"jsonrpc\":\"2.0\",\"result\":0}\n");
}

// A request line has a bounded length: a longer one is answered with
// -32600 naming the limit and skipped, and the server goes on.
TEST_F(Server, ALineBeyondTheLimitIsRefusedAndTheServerGoesOn) {
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"put","params":{"name":"s","value":2}})";
  input += "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"put\",\"params\":{\"name\":\"s\",\"value\":9},\"pad\":\"";
  // The padding alone fills the limit, so the line exceeds it whatever else it holds. The quote
  // and brace close it as valid JSON, so length is the only reason to refuse it; if it were
  // carried out, s would become 9.
  input += std::string(kMaxRequestLineBytes, ' ') + "\"}\n";
  input += R"({"jsonrpc":"2.0","id":3,"method":"get","params":{"name":"s"}})";
  std::istringstream in(input);
  EXPECT_EQ(server_.Serve(in), 0);
  std::istringstream lines(out_.str());
  std::vector<json> answers;
  for (std::string l; std::getline(lines, l);) answers.push_back(json::parse(l));
  ASSERT_EQ(answers.size(), 3u) << out_.str();
  EXPECT_EQ(answers[0]["id"], 1);
  ExpectError(answers[1], kRpcInvalidRequest, std::to_string(kMaxRequestLineBytes) + " bytes");
  EXPECT_EQ(answers[2]["id"], 3);
  EXPECT_EQ(answers[2]["result"], 2);  // the long line changed nothing

  // A line of exactly the limit is read whole.
  std::string line;
  // Starts as true so that the check below passes only if the call itself clears it.
  bool too_long = true;
  std::istringstream exact(std::string(10, 'x') + "\nrest");
  EXPECT_TRUE(ReadRequestLine(exact, line, too_long, 10));
  EXPECT_FALSE(too_long);
  EXPECT_EQ(line, std::string(10, 'x'));
  // "rest" is four characters against a limit of 3: the line keeps "res", the flag is set and the
  // remainder is discarded, so the next call finds the end of input. The return value tells
  // whether a line was there, not whether it fitted.
  EXPECT_TRUE(ReadRequestLine(exact, line, too_long, 3));
  EXPECT_TRUE(too_long);
  EXPECT_EQ(line, "res");
  EXPECT_FALSE(ReadRequestLine(exact, line, too_long, 3));
}

// The "did you mean" search compares only names of a near length, so a
// long unknown name costs no more than reading it.
TEST_F(Server, ALongUnknownNameGetsItsAnswerWithoutTheSearch) {
  // Half the limit keeps the request line short enough to be accepted, so the name does reach the
  // member lookup.
  const json answer = Request("get", {{"name", std::string(kMaxRequestLineBytes / 2, 'q')}});
  ExpectError(answer, kRpcMethodNotFound, "unknown member name");
  EXPECT_EQ(answer["error"]["message"].get<std::string>().find("did you mean"), std::string::npos);
  // Near misses of every length still find their member.
  for (const auto& [typo, member] : {std::pair{"Alhpa", "Alpha"}, std::pair{"itermx", "IterMax"},
                                     std::pair{"ss", "s"}, std::pair{"AllocBParts", "AllocBPart"}})
    EXPECT_EQ(SuggestMember(typo), member) << typo;
}

}  // namespace
}  // namespace kvorn
