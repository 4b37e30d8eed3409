/*
 * Checks the table that exposes the members of a TaskObject by name and by number, and the calls
 * that go through it. FindMember turns a name or identifier into a table entry; GetProperty,
 * PutProperty and InvokeOperation work on such an entry, while Invoke starts from the identifier.
 * Identifiers are positions in the table counted from 1, and several tests write them as plain
 * numbers, so inserting or moving an entry breaks them. Refused calls must throw a TaskError of
 * the right kind and leave the object as it was.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kvorn {
namespace {

TEST(Dispatch, TableHoldsTheInterfaceInIdentifierOrder) {
  const char* names[] = {
      "Alpha",        "Cross",        "GradTol",      "GridCalc",     "IterMax",     "MaxStep",      "Method",
      "Metric",       "MinStep",      "StepTol",      "TypeF",        "TypeX",       "l",            "m",
      "n",            "s",            "su",           "sv",           "svl",         "K1min",        "K1max",
      "K1step",       "K2min",        "K2max",        "K2step",       "Transp",      "Pa",           "Pb",
      "Act",          "AllocBPart",   "AllocBeta",    "AllocFace",    "AllocPart",   "AllocProp",    "AllocTC",
      "AllocUC",      "AllocUP",      "AllocUV",      "AllocV",       "AllocVC",     "AllocVol",     "AllocW",
      "Run",          "SetElemBPart", "SetElemBeta",  "SetElemFace",  "SetElemPart", "SetElemProp",  "SetElemTC",
      "SetElemUC",    "SetElemUP",    "SetElemUV",    "SetElemV",     "SetElemVC",   "SetElemVol",   "SetElemW",
      "AllocCharge",  "SetElemCharge", "Profile",     "Level",        "Bootstrap",   "Replicates",   "Seed",
      "Influence",    "Threads"};
  auto table = DispatchTable();
  // An assertion, since the loops below index the table and the list of names by the same
  // position.
  ASSERT_EQ(table.size(), 65u);
  std::set<std::string> lower;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].dispid, static_cast<std::int32_t>(i + 1));
    EXPECT_STREQ(table[i].name, names[i]);
    // Properties come in two blocks, identifiers 1 to 29 and 59 to 65, with the operations 30 to
    // 58 between them. New members go at the end to keep the existing numbers.
    EXPECT_EQ(table[i].kind, (i < 29 || i >= 58) ? MemberKind::Property : MemberKind::Operation) << names[i];
    std::string l = names[i];
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.insert(l);
  }
  // Lookup ignores case, so two names differing only in case could not be told apart.
  EXPECT_EQ(lower.size(), 65u);  // unique also without case
  // Properties of the first block that are not in this set must be R8. In the last block it is the
  // other way round: Level alone is R8.
  const std::set<std::string> i4 = {"Cross", "GridCalc", "IterMax", "Method", "Metric", "l", "m", "n", "s",
                                    "su",    "sv",       "svl",     "Transp", "Act"};
  for (std::size_t i = 0; i < 29; ++i)
    EXPECT_EQ(table[i].type, i4.count(names[i]) ? VarType::I4 : VarType::R8) << names[i];
  for (std::size_t i = 58; i < 65; ++i)
    EXPECT_EQ(table[i].type, std::string(names[i]) == "Level" ? VarType::R8 : VarType::I4) << names[i];
}

TEST(Dispatch, SignaturesOfTheOperations) {
  struct Case {
    const char* name;
    const char* signature;
  };
  // Index arguments come first and the value last. SetElemBeta has one index and an R8 value;
  // SetElemFace has one index and an I4 value, so its signature has two I4.
  for (Case c : {Case{"AllocV", "AllocV()"}, Case{"Run", "Run()"}, Case{"SetElemV", "SetElemV(I4, I4, R8)"},
                 Case{"SetElemVol", "SetElemVol(I4, I4, R8)"}, Case{"SetElemBeta", "SetElemBeta(I4, R8)"},
                 Case{"SetElemCharge", "SetElemCharge(I4, R8)"}, Case{"SetElemFace", "SetElemFace(I4, I4)"},
                 Case{"SetElemUC", "SetElemUC(I4, I4)"}, Case{"SetElemUV", "SetElemUV(I4, I4)"}}) {
    const DispatchEntry* e = FindMember(c.name);
    // Ends the test before a missing entry would be dereferenced below.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(Signature(*e), c.signature);
  }
}

TEST(Dispatch, LookupByNameIgnoresCaseAndByIdentifier) {
  EXPECT_EQ(FindMember("alpha")->dispid, 1);
  EXPECT_EQ(FindMember("SETELEMV")->dispid, 53);
  EXPECT_EQ(FindMember("S")->dispid, 16);
  EXPECT_EQ(FindMember("SVL")->dispid, 19);
  EXPECT_EQ(FindMember("setelemcharge")->dispid, 58);
  EXPECT_EQ(FindMember(43)->name, std::string("Run"));
  // The whole name must match; a longer one with a known beginning finds nothing.
  EXPECT_EQ(FindMember("Alphaa"), nullptr);
  EXPECT_EQ(FindMember(""), nullptr);
  // Identifiers run from 1 to 65, so 0, 66 and -1 give a null pointer rather than an exception.
  EXPECT_EQ(FindMember(0), nullptr);
  EXPECT_EQ(FindMember(59)->name, std::string("Profile"));
  EXPECT_EQ(FindMember(66), nullptr);
  EXPECT_EQ(FindMember(-1), nullptr);
  // One dropped letter still gets a suggestion; a name close to nothing gets an empty string.
  EXPECT_EQ(SuggestMember("SetElemBta"), "SetElemBeta");
  EXPECT_EQ(SuggestMember("completely different"), "");
}

TEST(Dispatch, PropertiesReadAndWriteThroughTheTable) {
  TaskObject t;
  PutProperty(t, *FindMember("s"), DispValue(std::int32_t{4}));
  EXPECT_EQ(t.s, 4);
  PutProperty(t, *FindMember("TypeX"), DispValue(2.5));
  EXPECT_EQ(t.TypeX, 2.5);
  PutProperty(t, *FindMember("K2step"), DispValue(std::int32_t{3}));  // widened
  EXPECT_EQ(std::get<double>(GetProperty(t, *FindMember("k2step"))), 3.0);
  EXPECT_EQ(std::get<std::int32_t>(GetProperty(t, *FindMember("IterMax"))), 10);
  PutProperty(t, *FindMember("Transp"), DispValue(std::int32_t{-3}));
  EXPECT_EQ(std::get<std::int32_t>(GetProperty(t, *FindMember(26))), -3);
  // Every property goes to its own field: write distinct values, read back.
  for (const DispatchEntry& e : DispatchTable().subspan(0, 29)) {
    if (e.type == VarType::I4)
      PutProperty(t, e, DispValue(std::int32_t{100 + e.dispid}));
    else
      PutProperty(t, e, DispValue(0.5 + e.dispid));
  }
  // Reading starts only after every write is done. If two entries shared a field, the later write
  // would have replaced the earlier value and show here.
  for (const DispatchEntry& e : DispatchTable().subspan(0, 29)) {
    DispValue v = GetProperty(t, e);
    if (e.type == VarType::I4)
      EXPECT_EQ(std::get<std::int32_t>(v), 100 + e.dispid) << e.name;
    else
      EXPECT_EQ(std::get<double>(v), 0.5 + e.dispid) << e.name;
  }
  EXPECT_EQ(t.Act, 129);
  EXPECT_EQ(t.Alpha, 1.5);
}

TEST(Dispatch, WrongKindOrTypeIsRefusedAndChangesNothing) {
  TaskObject t;
  try {
    // An I4 widens to R8, but an R8 is never narrowed: 2.5 must not arrive in n as 2.
    PutProperty(t, *FindMember("n"), DispValue(2.5));
    ADD_FAILURE();
  } catch (const TaskError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::BadArgument);
    EXPECT_NE(std::string(e.what()).find("I4"), std::string::npos);
  }
  EXPECT_EQ(t.n, 0);
  EXPECT_THROW(GetProperty(t, *FindMember("AllocV")), TaskError);
  EXPECT_THROW(InvokeOperation(t, *FindMember("Alpha"), {}), TaskError);
  try {
    // An identifier past the table has an error kind of its own, apart from the BadArgument of a
    // wrong value.
    Invoke(t, 99, {});
    ADD_FAILURE();
  } catch (const TaskError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::UnknownMember);
  }
}

TEST(Dispatch, OperationsCheckTheirArgumentsAndCallTheMember) {
  TaskObject t;
  // The sizes must be set before AllocTC, which takes no arguments and finds them in the object.
  t.n = 2;
  t.m = 3;
  t.s = 2;
  Invoke(t, FindMember("AllocTC")->dispid, {});
  std::vector<DispValue> args = {std::int32_t{1}, std::int32_t{2}, 7.5};
  Invoke(t, 49, args);  // SetElemTC
  // Indices count from 0 and the last one runs fastest: with rows of three, (1, 2) is element 1 *
  // 3 + 2 = 5.
  EXPECT_EQ(t.RealArray(TaskArrayId::TC).elements[5], 7.5);
  args = {std::int32_t{0}, std::int32_t{0}, std::int32_t{4}};  // an I4 for the R8 value is widened
  Invoke(t, 49, args);
  EXPECT_EQ(t.RealArray(TaskArrayId::TC).elements[0], 4.0);

  t.AllocFace();
  args = {std::int32_t{1}, std::int32_t{-2}};
  Invoke(t, 46, args);
  // Face takes a single index followed by an I4 value, and negative values are kept.
  EXPECT_EQ(t.Int32Array(TaskArrayId::Face).elements[1], -2);

  struct Bad {
    std::int32_t dispid;
    std::vector<DispValue> args;
    const char* piece;
  };
  // Covers too few and too many arguments, a wrong type for an index or an I4 value, and an index
  // past the end: TC has the rows 0 and 1, so 2 is outside.
  const std::vector<Bad> bad = {
      {49, {std::int32_t{0}, std::int32_t{0}}, "takes 3 argument(s)"},
      {49, {std::int32_t{0}, std::int32_t{0}, 1.0, 1.0}, "takes 3"},
      {49, {1.0, std::int32_t{0}, 1.0}, "argument 1 must be I4"},
      {46, {std::int32_t{0}, 1.5}, "argument 2 must be I4"},
      {39, {std::int32_t{1}}, "takes 0"},
      {49, {std::int32_t{2}, std::int32_t{0}, 1.0}, "outside TC"},
  };
  for (const Bad& b : bad) {
    try {
      Invoke(t, b.dispid, b.args);
      ADD_FAILURE() << b.piece;
    } catch (const TaskError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadArgument);
      EXPECT_NE(std::string(e.what()).find(b.piece), std::string::npos) << e.what();
    }
  }
  // Just the two accepted writes remain. The refused 1.5 was aimed at Face element 0, which would
  // hold 1 had it been truncated and stored.
  auto tc = t.RealArray(TaskArrayId::TC).elements;
  EXPECT_EQ(std::vector<double>(tc.begin(), tc.end()), (std::vector<double>{4.0, 0, 0, 0, 0, 7.5}));
  EXPECT_EQ(t.Int32Array(TaskArrayId::Face).elements[0], 0);
}

TEST(Dispatch, RunGoesToTheRunProcedure) {
  TaskObject t;
  bool ran = false;
  // The lambda holds ran by reference, so it must not be called after this test returns.
  t.SetRunProcedure([&](TaskObject&) { ran = true; });
  Invoke(t, 43, {});
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kvorn
