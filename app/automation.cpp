/*
 * Reads JSON-RPC requests line by line, applies them to one task object and writes the answers.
 * Serve takes lines from ReadRequestLine and passes them to HandleLine, which parses the text, has
 * ReadEnvelope check the outer fields and then branches on the method. The helpers below it report
 * failures by throwing, and HandleLine turns these exceptions into error responses. Responses and
 * progress notifications share the output stream, each written as one line and flushed. Once
 * released_ is set, HandleLine takes no further requests.
 */
#include "app/automation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <istream>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/case_blind.h"
#include "app/json_input.h"
#include "app/json_values.h"
#include "app/array_transfer.h"
#include "app/dispatch.h"
#include "app/progress_text.h"
#include "app/run.h"

namespace kvorn {
namespace {

using nlohmann::json;

// A request that failed: the JSON-RPC code and a message a person can act on.
struct RpcError {
  // The struct does not derive from std::exception, so the handler for std::exception in
  // HandleLine would not catch it; it needs its own catch clause there.
  int code;
  std::string message;
};

// An indent of -1 keeps the text on one line, and line breaks inside strings are escaped, so a
// message cannot break the one-message-per-line framing. Invalid UTF-8, which may come from a path
// or a message, is replaced instead of making dump throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The flush matters on a pipe: without it a client waiting for the message could wait on text
// still held in the buffer.
void Write(std::ostream& out, const json& message) {
  out << Dump(message) << '\n';
  out.flush();
}

// The id of a request as it goes back: its JSON text, byte for byte as the
// request gave it (a number beyond 64 bits or with an exponent would print
// differently once parsed), or null.
struct RequestId {
  std::string text = "null";
};

// The object is put together as text because id.text must go in unchanged; passing it through json
// could alter its spelling. The other parts go through Dump and are escaped there. A null data
// leaves the "data" member out.
std::string ErrorResponse(const RequestId& id, const RpcError& e, const json& data = nullptr) {
  json error{{"code", e.code}, {"message", e.message}};
  if (!data.is_null()) error["data"] = data;
  return "{\"error\":" + Dump(error) + ",\"id\":" + id.text + ",\"jsonrpc\":\"2.0\"}";
}

std::string ResultResponse(const RequestId& id, const json& result) {
  return "{\"id\":" + id.text + ",\"jsonrpc\":\"2.0\",\"result\":" + Dump(result) + "}";
}

// For responses already in text form; Write would encode the string a second time as a JSON
// string.
void WriteText(std::ostream& out, const std::string& message) {
  out << message << '\n';
  out.flush();
}

// The error data of a Run whose fit finished but whose report was not
// saved: what the task object now holds, and the results.
json FinishedFitData(const RunSummary& summary) {
  // Cross-validation and an ordinary fit leave the task in different states, so the client is told
  // which one applies before it reads the arrays again.
  if (summary.cross)
    return json{{"fit_finished", true},
                {"task", "every array holds what the client set"},
                {"cross_variance", summary.cross_variance}};
  json refined = json::array();
  for (const RefinedConstant& k : summary.refined)
    refined.push_back({{"species", k.species}, {"log_beta", k.log_beta}, {"sd", k.sd}});
  return json{{"fit_finished", true},
              {"task", "Beta and the fitted rows of Part hold the refined values"},
              {"term", summary.term},
              {"crit", summary.crit},
              {"refined", refined}};
}

// Where the JSON value that starts at `at` in `text` ends (one past it).
// `text` has been parsed as JSON already; a malformed value ends the scan at
// the end of the text.
std::size_t ValueEnd(const std::string& text, std::size_t at) {
  // Handles strings, containers and plain scalars in turn. The result is a position in text, not a
  // length, and does not exceed its size.
  const std::size_t size = text.size();
  if (at >= size) return size;
  if (text[at] == '"') {
    // A backslash skips the character after it, so an escaped quote does not end the string. An
    // escape at the very end can carry the position past the text, which the min below caps.
    for (++at; at < size && text[at] != '"'; ++at)
      if (text[at] == '\\') ++at;
    return std::min(at + 1, size);
  }
  if (text[at] == '{' || text[at] == '[') {
    // Braces and brackets share one counter, which is enough because the text has already parsed
    // and they are balanced. Those inside strings are not counted: in {"a":[1,"]"]} the depth goes
    // 1, 2, 1, 0 and the scan ends at 13.
    int depth = 0;
    bool in_string = false;
    for (; at < size; ++at) {
      const char c = text[at];
      if (in_string) {
        if (c == '\\') ++at;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
    }
    return size;
  }
  while (at < size && std::strchr(" \t\r\n,}]", text[at]) == nullptr) ++at;
  // Numbers, true, false and null end before the first blank, comma or closing bracket: for "12,5"
  // scanned from 0 the result is 2.
  return at;
}

// The text of the last member "id" of the top-level object in `line` (JSON
// already parsed), or nothing.
// Kept whole: one cursor over the line shared by small scanners for strings, numbers and nesting; split, they would pass the cursor around.
std::optional<std::string> IdText(const std::string& line) {
  // Walks the top-level members as key, colon, value, comma, and steps over each value with
  // ValueEnd, so an "id" nested inside params is not mistaken for the request's own. For
  // {"id":1e2} the result is the text 1e2.
  std::size_t at = 0;
  const std::size_t size = line.size();
  auto skip_space = [&] {
    while (at < size && std::strchr(" \t\r\n", line[at]) != nullptr && line[at] != '\0') ++at;
  };
  if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) at = 3;  // a byte-order mark, as the parser allows
  skip_space();
  if (at >= size || line[at] != '{') return std::nullopt;
  ++at;
  std::optional<std::string> found;
  for (;;) {
    skip_space();
    if (at >= size || line[at] != '"') return found;
    // key_text keeps its quotes, which is why it is compared with a quoted "id" below.
    const std::size_t key_end = ValueEnd(line, at);
    const std::string key_text = line.substr(at, key_end - at);
    at = key_end;
    skip_space();
    if (at >= size || line[at] != ':') return found;
    ++at;
    skip_space();
    const std::size_t value_end = ValueEnd(line, at);
    bool is_id = key_text == "\"id\"";
    if (!is_id && key_text.find('\\') != std::string::npos) {
      try {
        is_id = json::parse(key_text) == "id";
      } catch (const json::exception&) {
      }
    }
    if (is_id) found = line.substr(at, value_end - at);
    at = value_end;
    skip_space();
    if (at >= size || line[at] != ',') return found;
    ++at;
  }
}

// Converts a JSON value to the interface type `type`; `what` names the slot
// ("value of s", "argument 2 of SetElemTC").
DispValue ToDispValue(const json& j, VarType type, const std::string& what) {
  // R8 accepts integral numbers as well, so 3 becomes 3.0. The other direction is strict: I4 goes
  // through JsonInt32, and a failure names the slot and shows the value found.
  if (type == VarType::R8) {
    if (!j.is_number())
      throw RpcError{kRpcInvalidParams, what + " must be R8 (a number); found " + Shown(j)};
    return j.get<double>();
  }
  const std::string expected = what + " must be I4 (an integral number from -2147483648 to 2147483647); found ";
  if (const std::optional<std::int32_t> v = JsonInt32(j)) return *v;
  throw RpcError{kRpcInvalidParams, expected + Shown(j)};
}

json FromDispValue(const DispValue& v) {
  if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
  return std::get<double>(v);
}

const DispatchEntry& ResolveMember(const json& params) {
  const bool has_name = params.contains("name");
  const bool has_id = params.contains("dispid");
  // The flags are equal when both are given or neither is; both cases are refused rather than
  // ranking one above the other.
  if (has_name == has_id)
    throw RpcError{kRpcInvalidParams, "give the member as either \"name\" or \"dispid\" (exactly one)"};
  if (has_name) {
    const json& name = params["name"];
    if (!name.is_string()) throw RpcError{kRpcInvalidParams, "\"name\" must be a string; found " + Shown(name)};
    const std::string text = name.get<std::string>();
    if (const DispatchEntry* e = FindMember(text)) return *e;
    std::string message = "unknown member name " + Shown(name);
    const std::string hint = SuggestMember(text);
    if (!hint.empty()) message += "; did you mean \"" + hint + "\"?";
    throw RpcError{kRpcMethodNotFound, message};
  }
  const json& id = params["dispid"];
  if (!id.is_number_integer())
    throw RpcError{kRpcInvalidParams, "\"dispid\" must be an integer; found " + Shown(id)};
  // An unsigned value above the int64 range is capped before the conversion, so it stays a large
  // positive number and fails the range test below.
  const std::int64_t v = id.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                       id.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
                                                 : id.get<std::int64_t>();
  // The range is tested before narrowing to 32 bits; otherwise 4294967297 would wrap to 1 and
  // reach the first member.
  const DispatchEntry* e = (v >= 1 && v <= kDispatchCount) ? FindMember(static_cast<std::int32_t>(v)) : nullptr;
  if (e == nullptr)
    throw RpcError{kRpcMethodNotFound, "unknown dispatch identifier " + Shown(id) + " (members are 1 to " + std::to_string(kDispatchCount) + ")"};
  return *e;
}

// Used by get and put, so that naming an operation there gives a message pointing to "call".
const DispatchEntry& ResolveProperty(const json& params, const char* method) {
  const DispatchEntry& e = ResolveMember(params);
  if (e.kind != MemberKind::Property)
    throw RpcError{kRpcMethodNotFound,
                   std::string(e.name) + " is an operation, not a property: use \"call\" instead of \"" + method + "\""};
  return e;
}

// Refusing unknown keys makes a misspelt parameter an error instead of a silent omission. An empty
// allowed list, as release passes, accepts no parameter at all.
void CheckKeys(const json& params, std::initializer_list<const char*> allowed, const char* method) {
  for (auto it = params.begin(); it != params.end(); ++it) {
    bool known = false;
    for (const char* a : allowed) known = known || it.key() == a;
    if (!known) {
      std::string list;
      for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + "\"" + a + "\"";
      throw RpcError{kRpcInvalidParams, std::string("unexpected parameter \"") + it.key() + "\" for \"" + method +
                                            "\"; expected " + (list.empty() ? std::string("none") : list)};
    }
  }
}

// The extension member a "call" names, or null.
const ExtensionMember* ExtensionIn(const json& params) {
  // When both name and dispid are given, or the type is wrong, neither branch applies and the
  // result is null. The call then goes on to ResolveMember, which produces the error message.
  if (params.contains("name") && params["name"].is_string() && !params.contains("dispid"))
    return FindExtension(params["name"].get<std::string>());
  if (params.contains("dispid") && params["dispid"].is_number_integer() && !params.contains("name")) {
    const auto v = params["dispid"].get<std::int64_t>();
    // The bounds keep dispatch table identifiers out and make the cast to 32 bits lossless.
    if (v > kDispatchCount && v <= 1000) return FindExtension(static_cast<std::int32_t>(v));
  }
  return nullptr;
}

// The envelope of a request: its id (when it has one: not a notification),
// its method in lower case and its named params. Throws RpcError for a
// request that is not JSON-RPC 2.0.
struct Envelope {
  // HandleLine reads these fields even after ReadEnvelope has thrown, so each default must suit a
  // request whose field was not reached.
  RequestId id;
  bool notification = true;
  std::string method;
  json params = json::object();
};

void ReadEnvelope(const json& request, const std::string& line, Envelope& env) {
  if (!request.is_object())
    throw RpcError{kRpcInvalidRequest, request.is_array() ? "batches are not supported: send one request per line"
                                                          : "a request must be a JSON object; found " + Shown(request)};
  // The id is read before the other checks so that an error about jsonrpc, method or params can
  // still carry it. A null id counts as given, and such a request is answered.
  if (request.contains("id")) {
    const json& given = request["id"];
    if (!(given.is_string() || given.is_number() || given.is_null()))
      throw RpcError{kRpcInvalidRequest, "\"id\" must be a string, a number or null; found " + Shown(given)};
    env.id.text = IdText(line).value_or(Dump(given));
    env.notification = false;
  }
  // The version must be the string "2.0"; the number 2.0 is refused.
  if (!request.contains("jsonrpc") || request["jsonrpc"] != "2.0")
    throw RpcError{kRpcInvalidRequest, "not a JSON-RPC 2.0 request: \"jsonrpc\" must be \"2.0\"; found " +
                                           (request.contains("jsonrpc") ? Shown(request["jsonrpc"]) : "nothing")};
  if (!request.contains("method") || !request["method"].is_string())
    throw RpcError{kRpcInvalidRequest, "\"method\" must be a string naming one of names, get, put, call, release"};
  env.method = Lower(request["method"].get<std::string>());
  if (request.contains("params")) {
    env.params = request["params"];
    // An explicit null is treated like absent params, so the handlers can rely on an object.
    if (env.params.is_null()) env.params = json::object();
    if (!env.params.is_object())
      throw RpcError{kRpcInvalidParams, "\"params\" must be an object with named members; found " + Shown(env.params)};
  }
}

// "names": the dispids of the named members, every unknown name refused
// with the nearest known one.
json MemberIds(const json& params) {
  CheckKeys(params, {"names"}, "names");
  if (!params.contains("names") || !params["names"].is_array())
    throw RpcError{kRpcInvalidParams, "\"names\" must be an array of member names"};
  std::vector<std::int32_t> ids;
  // Unknown names are collected over the whole list and reported in one error; one unknown name
  // means no identifiers are returned. A non-string entry ends the request at once.
  std::string unknown;
  for (const json& n : params["names"]) {
    if (!n.is_string()) throw RpcError{kRpcInvalidParams, "member names must be strings; found " + Shown(n)};
    const DispatchEntry* e = FindMember(n.get<std::string>());
    if (e == nullptr) {
      // The dispatch table is asked first and the extension members second, the reverse of the
      // order in "call".
      if (const ExtensionMember* x = FindExtension(n.get<std::string>())) {
        ids.push_back(x->dispid);
        continue;
      }
      unknown += (unknown.empty() ? "" : ", ") + Shown(n);
      const std::string hint = SuggestMember(n.get<std::string>());
      if (!hint.empty()) unknown += " (did you mean \"" + hint + "\"?)";
    } else {
      ids.push_back(e->dispid);
    }
  }
  if (!unknown.empty()) throw RpcError{kRpcMethodNotFound, "unknown member name(s): " + unknown};
  return ids;
}

// "call" of an operation of the dispatch table, its arguments checked
// against its signature.
void CallOperation(TaskObject& task, const json& params) {
  const DispatchEntry& e = ResolveMember(params);
  if (e.kind != MemberKind::Operation)
    throw RpcError{kRpcMethodNotFound, std::string(e.name) + " is a property, not an operation: use \"get\" or \"put\""};
  json args = params.contains("args") ? params["args"] : json::array();
  if (!args.is_array()) throw RpcError{kRpcInvalidParams, "\"args\" must be an array; found " + Shown(args)};
  // The count is settled before the loop below, which indexes args and the signature together.
  if (static_cast<std::int32_t>(args.size()) != e.arg_count)
    throw RpcError{kRpcInvalidParams, Signature(e) + " takes " + std::to_string(e.arg_count) + " argument(s); found " +
                                          std::to_string(args.size())};
  // The arguments are all converted before InvokeOperation, so a wrong third argument does not
  // leave an operation half applied.
  std::vector<DispValue> values;
  for (std::int32_t i = 0; i < e.arg_count; ++i)
    values.push_back(ToDispValue(args[static_cast<std::size_t>(i)], e.args[static_cast<std::size_t>(i)],
                                 "argument " + std::to_string(i + 1) + " of " + Signature(e)));
  InvokeOperation(task, e, values);
}

}  // namespace

int RpcCodeFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::UnknownMember: return kRpcMethodNotFound;
    case ErrorKind::BadArgument: return kRpcInvalidParams;
    case ErrorKind::RunRefused: return kRpcRunRefused;
    case ErrorKind::ReportTarget: return kRpcReportFailed;
    case ErrorKind::Resource: return kRpcInternalError;
    case ErrorKind::FitFailed: return kRpcFitFailed;
  }
  // Reached for a kind that has no case above; it is reported as an internal error.
  return kRpcInternalError;
}

// The message has a method and no id, which is how a client tells it from a response on the same
// stream.
void RpcProgress::Changed(ProgressField field, const ProgressRecord& record) {
  Write(out_, json{{"jsonrpc", "2.0"},
                   {"method", "progress"},
                   {"params",
                    {{"field", ProgressKey(field)},
                     {"label", ProgressLabel(field)},
                     {"text", ProgressText(field, record)}}}});
}

// Each outcome, including a failure, ends in at most one response. The return value tells Serve
// whether to go on, so a failed request still returns true unless the task has been released.
bool AutomationServer::HandleLine(const std::string& raw) {
  if (released_) return false;
  std::string line = raw;
  // Lines ending in CR LF arrive with the CR, because the reader splits at LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find_first_not_of(" \t") == std::string::npos) return true;  // blank line: nothing to answer

  json request;
  try {
    request = ParseJsonInput(line);
  } catch (const std::invalid_argument& e) {
    // No id could be read from such a line, so the default null goes back.
    WriteText(out_, ErrorResponse({}, {kRpcParseError, std::string("the line is not JSON: ") + e.what()}));
    return true;
  }

  // Declared outside the try block so that the handlers below see the id and notification flag
  // read before a failure.
  Envelope env;
  const RequestId& id = env.id;
  const bool& notification = env.notification;
  try {
    ReadEnvelope(request, line, env);
    const std::string& method = env.method;
    const json& params = env.params;
    // Stays null for put, release and dispatch table operations, whose success is answered with a
    // null result.
    json result = nullptr;
    if (method == "names") {
      result = MemberIds(params);
    } else if (method == "get") {
      CheckKeys(params, {"name", "dispid"}, "get");
      result = FromDispValue(GetProperty(task_, ResolveProperty(params, "get")));
    } else if (method == "put") {
      CheckKeys(params, {"name", "dispid", "value"}, "put");
      const DispatchEntry& e = ResolveProperty(params, "put");
      if (!params.contains("value")) throw RpcError{kRpcInvalidParams, std::string("put ") + e.name + ": \"value\" is missing"};
      PutProperty(task_, e, ToDispValue(params["value"], e.type, std::string("value of ") + e.name));
    } else if (method == "call") {
      CheckKeys(params, {"name", "dispid", "args"}, "call");
      // Extensions are tried first, because CallOperation would refuse their names as unknown.
      // This branch writes its own response and returns.
      if (const ExtensionMember* x = ExtensionIn(params)) {
        const json args = params.contains("args") ? params["args"] : json::array();
        if (!args.is_array()) throw RpcError{kRpcInvalidParams, "\"args\" must be an array; found " + Shown(args)};
        result = CallExtension(task_, *x, args);
        if (!notification) WriteText(out_, ResultResponse(id, result));
        return !released_;
      }
      CallOperation(task_, params);
    } else if (method == "release") {
      CheckKeys(params, {}, "release");
      // The release itself is still answered below; the flag then makes this call and later ones
      // return false.
      released_ = true;
    } else {
      throw RpcError{kRpcMethodNotFound, "unknown method " + Shown(request["method"]) +
                                             "; expected one of names, get, put, call, release"};
    }
    if (!notification) WriteText(out_, ResultResponse(id, result));
  } catch (const RpcError& e) {
    // A failed notification gets no answer, except when it is not a valid request:
    // {"method":"get"} lacks jsonrpc and is answered with a null id.
    if (!notification || e.code == kRpcInvalidRequest) WriteText(out_, ErrorResponse(id, e));
  } catch (const ReportNotSaved& e) {
    // Handled ahead of the general TaskError clause so that the refined values of a finished fit
    // reach the client even though the report was not saved.
    if (!notification) WriteText(out_, ErrorResponse(id, {RpcCodeFor(e.kind()), e.what()}, FinishedFitData(e.summary())));
  } catch (const TaskError& e) {
    if (!notification)
      WriteText(out_, ErrorResponse(id, {RpcCodeFor(e.kind()), e.what()},
                                    e.reason().empty() ? json(nullptr) : json{{"reason", e.reason()}}));
  } catch (const std::bad_alloc&) {
    if (!notification) WriteText(out_, ErrorResponse(id, {kRpcInternalError, "out of memory"}));
  } catch (const std::exception& e) {
    if (!notification) WriteText(out_, ErrorResponse(id, {kRpcInternalError, std::string("internal error: ") + e.what()}));
  }
  return !released_;
}

bool ReadRequestLine(std::istream& in, std::string& line, bool& too_long, std::size_t limit) {
  line.clear();
  too_long = false;
  // Reads from the stream buffer byte by byte, so a line of any length needs no more memory than
  // limit allows.
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr || !in.good()) return false;
  bool any = false;
  for (;;) {
    // Kept as int: narrowed to char, the byte 0xFF could not be told from the end of input.
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      // A last line without a line end still counts as read. The end-of-file bit set above makes
      // the next call return false.
      return any;
    }
    any = true;
    if (c == '\n') return true;
    // With a limit of 4, "abcdef" leaves "abcd" and sets too_long, while "abcd" passes. Reading
    // goes on to the line end so that the remainder is not taken for a new request.
    if (line.size() < limit)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
}

int AutomationServer::Serve(std::istream& in) {
  std::string line;
  bool too_long = false;
  while (!released_ && ReadRequestLine(in, line, too_long)) {
    if (too_long) {
      // The shortened text is not parsed, so its id is unknown and null is sent.
      WriteText(out_, ErrorResponse({}, {kRpcInvalidRequest, "the request line is longer than " +
                                                                 std::to_string(kMaxRequestLineBytes) +
                                                                 " bytes, the limit of a request; it was skipped"}));
      continue;
    }
    if (!HandleLine(line)) break;
  }
  released_ = true;  // end of input counts as release
  return 0;
}

}  // namespace kvorn
