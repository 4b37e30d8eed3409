/*
 * One constant table ties identifiers and names to the task object's fields and methods, and the
 * functions below look members up in it, then read, write or call them. A lookup yields a pointer
 * to an entry, and the caller hands that entry on together with the task object. Properties go
 * through a member pointer in the entry, operations through a small function that unpacks the
 * arguments. Kind, argument count and types are checked before either is used, because the entry
 * leaves the pointers that do not apply null. The table itself is never changed, so all state
 * lives in the task object passed in.
 */
#include "app/dispatch.h"

#include "app/case_blind.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace kvorn {
namespace {

using P = TaskObject;
using Args = std::span<const DispValue>;

// Strict: a double in the variant makes std::get throw std::bad_variant_access, not TaskError, so
// types must be checked beforehand.
std::int32_t I4(const DispValue& v) { return std::get<std::int32_t>(v); }
// Accepts both alternatives; every 32-bit integer is exactly representable as a double, so
// widening loses nothing.
double R8(const DispValue& v) {
  if (const auto* i = std::get_if<std::int32_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

// The field parameter's type guards the table: a double member passed here does not compile.
constexpr DispatchEntry PropI4(std::int32_t id, const char* name, std::int32_t P::*field) {
  return {id, name, MemberKind::Property, VarType::I4, 0, {}, field, nullptr, nullptr};
}
constexpr DispatchEntry PropR8(std::int32_t id, const char* name, double P::*field) {
  return {id, name, MemberKind::Property, VarType::R8, 0, {}, nullptr, field, nullptr};
}
// The I4 in the type slot is a filler, since an operation's types are in args.
constexpr DispatchEntry Op(std::int32_t id, const char* name, std::array<VarType, 3> args, std::int32_t count,
                           DispInvoker invoke) {
  return {id, name, MemberKind::Operation, VarType::I4, count, args, nullptr, nullptr, invoke};
}
// Entries beyond an operation's arg_count are fillers that no loop reads, such as all three here
// and the last I4 of kVecR8.
constexpr std::array<VarType, 3> kNone{};
constexpr std::array<VarType, 3> kVecR8{VarType::I4, VarType::R8, VarType::I4};
constexpr std::array<VarType, 3> kVecI4{VarType::I4, VarType::I4, VarType::I4};
constexpr std::array<VarType, 3> kMatR8{VarType::I4, VarType::I4, VarType::R8};

// These macros use one token both as the published name and as the method called, so the two
// cannot drift apart. The lambdas capture nothing, which lets them convert to the plain function
// pointer in the entry. They index the arguments without a bounds check and rely on CheckArgs
// having run.
#define KV_ALLOC(id, Name) Op(id, #Name, kNone, 0, [](P& t, Args) { t.Name(); })
#define KV_SETV(id, Name) Op(id, #Name, kVecR8, 2, [](P& t, Args a) { t.Name(I4(a[0]), R8(a[1])); })
#define KV_SETI(id, Name) Op(id, #Name, kVecI4, 2, [](P& t, Args a) { t.Name(I4(a[0]), I4(a[1])); })
#define KV_SETM(id, Name) Op(id, #Name, kMatR8, 3, [](P& t, Args a) { t.Name(I4(a[0]), I4(a[1]), R8(a[2])); })

// Identifiers must run from 1 without gaps, because lookup by identifier indexes by position.
// Adding a member means raising kDispatchCount too: too many entries fail to compile, but too few
// would leave trailing entries with a null name.
const std::array<DispatchEntry, kDispatchCount> kTable = {{
    PropR8(1, "Alpha", &P::Alpha),
    PropI4(2, "Cross", &P::Cross),
    PropR8(3, "GradTol", &P::GradTol),
    PropI4(4, "GridCalc", &P::GridCalc),
    PropI4(5, "IterMax", &P::IterMax),
    PropR8(6, "MaxStep", &P::MaxStep),
    PropI4(7, "Method", &P::Method),
    PropI4(8, "Metric", &P::Metric),
    PropR8(9, "MinStep", &P::MinStep),
    PropR8(10, "StepTol", &P::StepTol),
    PropR8(11, "TypeF", &P::TypeF),
    PropR8(12, "TypeX", &P::TypeX),
    PropI4(13, "l", &P::l),
    PropI4(14, "m", &P::m),
    PropI4(15, "n", &P::n),
    PropI4(16, "s", &P::s),
    PropI4(17, "su", &P::su),
    PropI4(18, "sv", &P::sv),
    PropI4(19, "svl", &P::svl),
    PropR8(20, "K1min", &P::K1min),
    PropR8(21, "K1max", &P::K1max),
    PropR8(22, "K1step", &P::K1step),
    PropR8(23, "K2min", &P::K2min),
    PropR8(24, "K2max", &P::K2max),
    PropR8(25, "K2step", &P::K2step),
    PropI4(26, "Transp", &P::Transp),
    PropR8(27, "Pa", &P::Pa),
    PropR8(28, "Pb", &P::Pb),
    PropI4(29, "Act", &P::Act),
    KV_ALLOC(30, AllocBPart),
    KV_ALLOC(31, AllocBeta),
    KV_ALLOC(32, AllocFace),
    KV_ALLOC(33, AllocPart),
    KV_ALLOC(34, AllocProp),
    KV_ALLOC(35, AllocTC),
    KV_ALLOC(36, AllocUC),
    KV_ALLOC(37, AllocUP),
    KV_ALLOC(38, AllocUV),
    KV_ALLOC(39, AllocV),
    KV_ALLOC(40, AllocVC),
    KV_ALLOC(41, AllocVol),
    KV_ALLOC(42, AllocW),
    KV_ALLOC(43, Run),
    KV_SETV(44, SetElemBPart),
    KV_SETV(45, SetElemBeta),
    KV_SETI(46, SetElemFace),
    KV_SETM(47, SetElemPart),
    KV_SETM(48, SetElemProp),
    KV_SETM(49, SetElemTC),
    KV_SETI(50, SetElemUC),
    KV_SETI(51, SetElemUP),
    KV_SETI(52, SetElemUV),
    KV_SETM(53, SetElemV),
    KV_SETM(54, SetElemVC),
    KV_SETM(55, SetElemVol),
    KV_SETM(56, SetElemW),
    KV_ALLOC(57, AllocCharge),
    KV_SETV(58, SetElemCharge),
    PropI4(59, "Profile", &P::Profile),
    PropR8(60, "Level", &P::Level),
    PropI4(61, "Bootstrap", &P::Bootstrap),
    PropI4(62, "Replicates", &P::Replicates),
    PropI4(63, "Seed", &P::Seed),
    PropI4(64, "Influence", &P::Influence),
    PropI4(65, "Threads", &P::Threads),
}};

#undef KV_ALLOC
#undef KV_SETV
#undef KV_SETI
#undef KV_SETM

// Counts the single-character insertions, deletions and substitutions that turn a into b, keeping
// just two rows of the usual table. While row i is filled, prev[j] is the distance from the first
// i - 1 characters of a to the first j of b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row becomes prev; the old one is overwritten on the next pass.
    std::swap(prev, cur);
  }
  // After the last swap the result is in prev; for an empty a the loop never ran and this is
  // b.size().
  return prev[b.size()];
}

void CheckArgs(const DispatchEntry& e, Args args) {
  if (static_cast<std::int32_t>(args.size()) != e.arg_count)
    throw TaskError(ErrorKind::BadArgument, std::string(e.name) + " takes " + std::to_string(e.arg_count) +
                                                " argument(s) " + Signature(e) + ", got " +
                                                std::to_string(args.size()));
  // Only I4 parameters can mismatch, as an R8 parameter takes either alternative and R8() widens
  // it.
  for (std::int32_t i = 0; i < e.arg_count; ++i) {
    const bool is_i4 = std::holds_alternative<std::int32_t>(args[i]);
    if (e.args[i] == VarType::I4 && !is_i4)
      throw TaskError(ErrorKind::BadArgument, std::string(e.name) + ": argument " + std::to_string(i + 1) +
                                                  " must be I4 (a 32-bit integer), got R8; signature " +
                                                  Signature(e));
  }
}

}  // namespace

std::span<const DispatchEntry> DispatchTable() { return kTable; }

const DispatchEntry* FindMember(std::string_view name) {
  const std::string key = Lower(name);
  for (const DispatchEntry& e : kTable)
    if (Lower(e.name) == key) return &e;
  return nullptr;
}

// Identifier 44 gives index 43, SetElemBPart; the range check keeps zero and negative values from
// wrapping to a huge index.
const DispatchEntry* FindMember(std::int32_t dispid) {
  if (dispid < 1 || dispid > kDispatchCount) return nullptr;
  return &kTable[static_cast<std::size_t>(dispid - 1)];
}

std::string NearestName(std::string_view name, std::span<const std::string> candidates) {
  const std::string key = Lower(name);
  std::string best;
  // Strict comparison against 3 admits at most two edits: "Levle" is two substitutions from
  // "Level" and gets it as the hint. On a tie the earlier candidate stays.
  std::size_t best_distance = 3;  // suggest only near misses
  for (const std::string& c : candidates) {
    // The distance is at least the difference in length: a name far longer
    // or shorter than every candidate costs nothing to compare.
    const std::size_t gap = key.size() > c.size() ? key.size() - c.size() : c.size() - key.size();
    // The bound tightens as better matches turn up; after an exact match it is 0 and every later
    // candidate is skipped.
    if (gap >= best_distance) continue;
    const std::size_t d = EditDistance(key, Lower(c));
    if (d < best_distance) {
      best_distance = d;
      best = c;
    }
  }
  return best;
}

std::string SuggestMember(std::string_view name) {
  std::vector<std::string> names;
  for (const DispatchEntry& e : kTable) names.push_back(e.name);
  return NearestName(name, names);
}

const char* TypeName(VarType type) { return type == VarType::I4 ? "I4" : "R8"; }

// Gives "Alpha : R8" for a property, "SetElemBPart(I4, R8)" for a setter and "Run()" for an
// operation without arguments.
std::string Signature(const DispatchEntry& e) {
  if (e.kind == MemberKind::Property) return std::string(e.name) + " : " + TypeName(e.type);
  std::string out = std::string(e.name) + "(";
  for (std::int32_t i = 0; i < e.arg_count; ++i) {
    if (i > 0) out += ", ";
    out += TypeName(e.args[i]);
  }
  return out + ")";
}

DispValue GetProperty(const TaskObject& task, const DispatchEntry& e) {
  if (e.kind != MemberKind::Property)
    throw TaskError(ErrorKind::UnknownMember, std::string(e.name) + " is an operation, not a property");
  // The type decides which member pointer is set; the other is null and must not be dereferenced.
  if (e.type == VarType::I4) return task.*e.i4_field;
  return task.*e.r8_field;
}

void PutProperty(TaskObject& task, const DispatchEntry& e, const DispValue& value) {
  if (e.kind != MemberKind::Property)
    throw TaskError(ErrorKind::UnknownMember, std::string(e.name) + " is an operation, not a property");
  if (e.type == VarType::I4) {
    // No narrowing, even for whole numbers: 3.0 is refused for an I4 property.
    if (!std::holds_alternative<std::int32_t>(value))
      throw TaskError(ErrorKind::BadArgument,
                      std::string(e.name) + " is I4 (a 32-bit integer); got R8 " + std::to_string(std::get<double>(value)));
    task.*e.i4_field = std::get<std::int32_t>(value);
  } else {
    task.*e.r8_field = R8(value);
  }
}

void InvokeOperation(TaskObject& task, const DispatchEntry& e, std::span<const DispValue> args) {
  if (e.kind != MemberKind::Operation)
    throw TaskError(ErrorKind::UnknownMember, std::string(e.name) + " is a property, not an operation");
  // Must come before the call, since the invoker reads its arguments by fixed position and type.
  CheckArgs(e, args);
  e.invoke(task, args);
}

// Serves operations only: a property's identifier, such as 1, is found but then refused by
// InvokeOperation.
void Invoke(TaskObject& task, std::int32_t dispid, std::span<const DispValue> args) {
  const DispatchEntry* e = FindMember(dispid);
  if (e == nullptr)
    throw TaskError(ErrorKind::UnknownMember,
                    "no member with dispatch identifier " + std::to_string(dispid) + " (expected 1 to " + std::to_string(kDispatchCount) + ")");
  InvokeOperation(task, *e, args);
}

}  // namespace kvorn
