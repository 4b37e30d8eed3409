/*
 * Exercises a task object through its public members: default values, array allocation, element
 * access, the run procedure and destruction. A typical test sets dimension fields such as s, m and
 * n, calls an Alloc method that reads them, writes through the setters and inspects the block
 * through RealArray or Int32Array. The order matters, because a dimension changed later alters how
 * an index is mapped but not the block, until the next Alloc call. Refusals go through
 * ExpectTaskError. The destruction test relies on the KillMemory defined here, which records
 * released blocks.
 */
#include "app/task_object.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

namespace kvorn {
namespace {

// Expects `body` to throw TaskError of `kind` whose message holds every piece.
template <class F>
void ExpectTaskError(F body, ErrorKind kind, std::initializer_list<const char*> pieces) {
  // Only TaskError is caught; an exception of another type leaves the helper and fails the running
  // test in gtest itself.
  try {
    body();
    ADD_FAILURE() << "no TaskError thrown";
  } catch (const TaskError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    for (const char* p : pieces) EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what() << " lacks " << p;
  }
}

TEST(TaskObject, NewObjectHoldsTheDefaultsAndNoArrays) {
  TaskObject t;
  EXPECT_EQ(t.Alpha, 0.0001);
  EXPECT_EQ(t.GradTol, 5e-6);
  EXPECT_EQ(t.IterMax, 10);
  EXPECT_EQ(t.MaxStep, 1.0);
  EXPECT_EQ(t.MinStep, 1e-7);
  EXPECT_EQ(t.StepTol, 1e-6);
  EXPECT_EQ(t.TypeF, 0.0001);
  EXPECT_EQ(t.TypeX, 10.0);
  for (std::int32_t v : {t.Cross, t.GridCalc, t.Method, t.Metric, t.l, t.m, t.n, t.s, t.su, t.sv, t.svl, t.Transp,
                         t.Act})
    EXPECT_EQ(v, 0);
  for (double v : {t.K1min, t.K1max, t.K1step, t.K2min, t.K2max, t.K2step, t.Pa, t.Pb}) EXPECT_EQ(v, 0.0);
  for (TaskArrayId id : {TaskArrayId::V, TaskArrayId::TC, TaskArrayId::Prop, TaskArrayId::W, TaskArrayId::Vol,
                         TaskArrayId::Part, TaskArrayId::VC, TaskArrayId::Beta, TaskArrayId::BPart, TaskArrayId::Charge})
    EXPECT_FALSE(t.RealArray(id).allocated()) << ArrayInfo(id).name;
  for (TaskArrayId id : {TaskArrayId::Face, TaskArrayId::UC, TaskArrayId::UP, TaskArrayId::UV})
    EXPECT_FALSE(t.Int32Array(id).allocated()) << ArrayInfo(id).name;
}

// Every array: allocation with its dimensions set gives a zero-filled block
// of rows x cols elements, and the setter stores at c + r * cols.
struct ArrayCase {
  TaskArrayId id;
  std::int32_t rows, cols;  // cols 1 for a vector
};

class EveryArray : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(EveryArray, AllocatesZeroFilledAndStoresRowMajor) {
  const ArrayCase& c = GetParam();
  const TaskArrayInfo& info = ArrayInfo(c.id);
  TaskObject t;
  // The shapes listed in the instantiation below follow from these values, for example V as s x m
  // = 5 x 3 and W as n x l = 4 x 2, so a change here needs a change there.
  t.s = 5;
  t.m = 3;
  t.n = 4;
  t.l = 2;
  t.sv = 3;
  t.svl = 2;
  t.su = 1;
  // info.rows is a pointer to a dimension member of TaskObject, so this reads the row count that
  // the array's table entry names and stops the test if the case disagrees with it.
  ASSERT_EQ(t.*info.rows, c.rows);
  t.Allocate(c.id);
  const std::int32_t r = c.rows - 1;
  const std::int32_t col = c.cols - 1;
  if (info.integer) {
    // The view refers to the task's own storage: the value stored by SetInt further down is read
    // through it without fetching it again.
    auto a = t.Int32Array(c.id);
    ASSERT_EQ(a.elements.size(), static_cast<std::size_t>(c.rows * c.cols));
    EXPECT_EQ(a.rows, c.rows);
    EXPECT_EQ(a.cols, c.cols);
    for (std::int32_t x : a.elements) EXPECT_EQ(x, 0);
    t.SetInt(c.id, r, 0, -7);
    EXPECT_EQ(a.elements[r], -7);  // stored unconverted
  } else {
    auto a = t.RealArray(c.id);
    ASSERT_EQ(a.elements.size(), static_cast<std::size_t>(c.rows * c.cols));
    for (double x : a.elements) EXPECT_EQ(x, 0.0);
    // The last row and column reach the end of the block: for V, (4, 2) is element 2 + 4 * 3 = 14
    // of 15.
    t.SetReal(c.id, r, col, 2.5);
    EXPECT_EQ(a.elements[col + r * c.cols], 2.5);
    t.SetReal(c.id, 0, 0, 1.5);
    EXPECT_EQ(a.elements[0], 1.5);
  }
}

// The lambda names each case after its array, so array names have to be unique and made of
// characters gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(TaskObject, EveryArray,
                         ::testing::Values(ArrayCase{TaskArrayId::V, 5, 3}, ArrayCase{TaskArrayId::TC, 4, 3},
                                           ArrayCase{TaskArrayId::Prop, 4, 2}, ArrayCase{TaskArrayId::W, 4, 2},
                                           ArrayCase{TaskArrayId::Vol, 4, 2}, ArrayCase{TaskArrayId::Part, 5, 2},
                                           ArrayCase{TaskArrayId::VC, 3, 3}, ArrayCase{TaskArrayId::Beta, 5, 1},
                                           ArrayCase{TaskArrayId::BPart, 5, 1}, ArrayCase{TaskArrayId::Charge, 5, 1},
                                           ArrayCase{TaskArrayId::Face, 5, 1}, ArrayCase{TaskArrayId::UC, 3, 1},
                                           ArrayCase{TaskArrayId::UP, 2, 1}, ArrayCase{TaskArrayId::UV, 1, 1}),
                         [](const auto& info) { return std::string(ArrayInfo(info.param.id).name); });

TEST(TaskObject, MatrixSetterUsesTheCurrentColumnCount) {
  TaskObject t;
  t.n = 4;
  t.m = 3;
  t.AllocTC();
  // With m = 3 columns, (2, 1) is element 1 + 2 * 3 = 7; using the row count n = 4 as the stride
  // would give 9.
  t.SetElemTC(2, 1, 9.0);
  EXPECT_EQ(t.RealArray(TaskArrayId::TC).elements[7], 9.0);

  // Lowering l after AllocProp: the new, smaller l is the column count.
  t.l = 3;
  t.AllocProp();
  t.l = 2;
  // The block was allocated as 4 x 3 = 12 elements. With l = 2 the index (3, 1) maps to element 7,
  // where the old l would have given 10.
  t.SetElemProp(3, 1, 4.0);
  EXPECT_EQ(t.RealArray(TaskArrayId::Prop).elements[1 + 3 * 2], 4.0);
}

TEST(TaskObject, ZeroDimensionAllocationDoesNothing) {
  TaskObject t;
  t.s = 0;
  t.l = 3;
  t.AllocPart();
  EXPECT_FALSE(t.RealArray(TaskArrayId::Part).allocated());
  // On an unallocated array the setter and the getter are refused, naming
  // the Alloc call to make; nothing is allocated behind the client's back.
  ExpectTaskError([&] { t.SetElemPart(0, 0, 1.0); }, ErrorKind::BadArgument,
                  {"SetElemPart", "Part is not allocated", "AllocPart"});
  ExpectTaskError([&] { (void)t.GetReal(TaskArrayId::Part, 0, 0); }, ErrorKind::BadArgument,
                  {"GetElemPart", "Part is not allocated", "AllocPart"});
  EXPECT_FALSE(t.RealArray(TaskArrayId::Part).allocated());

  // An existing array stays when a dimension has become 0.
  t.s = 2;
  t.AllocPart();
  t.SetElemPart(1, 2, 5.0);
  // A zero dimension makes the call a no-op: it neither frees the 2 x 3 block nor replaces it, so
  // the 5.0 at element 2 + 1 * 3 = 5 survives.
  t.l = 0;
  t.AllocPart();
  t.l = 3;
  auto part = t.RealArray(TaskArrayId::Part);
  ASSERT_EQ(part.elements.size(), 6u);
  EXPECT_EQ(part.elements[5], 5.0);
}

TEST(TaskObject, ReallocationGivesAFreshZeroFilledArray) {
  TaskObject t;
  t.s = 3;
  t.AllocBeta();
  t.SetElemBeta(1, 4.5);
  // The block grows from 3 to 4 elements, and the 4.5 at index 1 must not be carried over.
  t.s = 4;
  t.AllocBeta();
  auto beta = t.RealArray(TaskArrayId::Beta);
  ASSERT_EQ(beta.elements.size(), 4u);
  for (double x : beta.elements) EXPECT_EQ(x, 0.0);
}

TEST(TaskObject, SetterOutsideTheShapeIsRefusedAndStoresNothing) {
  TaskObject t;
  t.n = 4;
  t.m = 3;
  t.s = 2;
  t.AllocTC();
  t.AllocBeta();
  t.AllocUC();  // sv = 0: not allocated
  struct Bad {
    std::int32_t r, c;
  };
  // (0, 3) would map to element 3, which lies inside the 12-element block, so checking the block
  // size alone would let it through; the column has to be checked by itself. The INT_MAX pair
  // would overflow c + r * cols in 32-bit arithmetic.
  for (Bad b : {Bad{4, 0}, Bad{-1, 0}, Bad{0, 3}, Bad{0, -1}, Bad{INT_MAX, INT_MAX}, Bad{INT_MIN, 0}}) {
    std::string index = std::string("(").append(std::to_string(b.r)).append(", ").append(std::to_string(b.c));
    ExpectTaskError([&] { t.SetElemTC(b.r, b.c, 1.0); }, ErrorKind::BadArgument,
                    {"SetElemTC", "TC", index.c_str(), "n x m = 4 x 3"});
  }
  ExpectTaskError([&] { t.SetElemBeta(2, 1.0); }, ErrorKind::BadArgument, {"Beta", "index 2", "s = 2"});
  for (double x : t.RealArray(TaskArrayId::TC).elements) EXPECT_EQ(x, 0.0);
  for (double x : t.RealArray(TaskArrayId::Beta).elements) EXPECT_EQ(x, 0.0);
  // Index 5 is also outside sv = 0, but the message has to name the missing array and the call
  // that creates it.
  ExpectTaskError([&] { t.SetElemUC(5, 1); }, ErrorKind::BadArgument, {"SetElemUC", "UC is not allocated", "AllocUC"});
  // The getters refuse the same indices as the setters.
  ExpectTaskError([&] { (void)t.GetReal(TaskArrayId::TC, 4, 0); }, ErrorKind::BadArgument,
                  {"GetElemTC", "(4, 0)", "n x m = 4 x 3"});
}

TEST(TaskObject, RaisingADimensionAfterAllocationCannotReachPastTheBlock) {
  TaskObject t;
  t.n = 2;
  t.l = 2;
  t.AllocW();
  t.n = 100;  // now (50, 1) lies within n x l, but not within the block
  // With l = 2 the index maps to element 1 + 50 * 2 = 101, far beyond the 2 x 2 block that AllocW
  // made.
  ExpectTaskError([&] { t.SetElemW(50, 1, 1.0); }, ErrorKind::BadArgument,
                  {"SetElemW", "W", "(50, 1)", "4 elements", "AllocW"});
  // Raising the column count moves indices too: (1, 2) with l = 3 is element 5.
  t.n = 2;
  t.l = 3;
  ExpectTaskError([&] { t.SetElemW(1, 2, 1.0); }, ErrorKind::BadArgument, {"element 5", "4 elements"});
  for (double x : t.RealArray(TaskArrayId::W).elements) EXPECT_EQ(x, 0.0);
  t.SetElemW(1, 0, 3.0);  // element 3: inside both
  EXPECT_EQ(t.RealArray(TaskArrayId::W).elements[3], 3.0);
}

TEST(TaskObject, BadAllocationSizesAreRefusedAndKeepTheArray) {
  TaskObject t;
  t.s = 2;
  t.m = 2;
  t.AllocV();
  t.SetElemV(1, 1, 8.0);
  struct Dims {
    std::int32_t s, m;
    const char* piece;
  };
  // {-1, 0} has a product of zero, yet it must be refused as negative and not pass as an empty
  // allocation. 65536 x 4097 doubles take 2148007936 bytes, just over the 2147483647 an int can
  // hold.
  for (Dims d : {Dims{-1, 2, "negative"}, Dims{2, -5, "negative"}, Dims{-1, 0, "negative"},
                 Dims{INT_MAX, INT_MAX, "more than a memory block"}, Dims{65536, 4097, "more than a memory block"}}) {
    t.s = d.s;
    t.m = d.m;
    ExpectTaskError([&] { t.AllocV(); }, ErrorKind::BadArgument, {"AllocV", "s x m", d.piece});
    // The task still carries the refused dimensions here, so a size of 4 shows that the view
    // reports the kept block and not s x m.
    auto v = t.RealArray(TaskArrayId::V);
    ASSERT_EQ(v.elements.size(), 4u);
    EXPECT_EQ(v.elements[3], 8.0);
  }
  // The largest block AllocMemory's int can describe for doubles is refused
  // one element beyond it, for I4 arrays at twice as many elements.
  t.s = static_cast<std::int32_t>(MaxBlockCount<std::int32_t>()) + 1;
  ExpectTaskError([&] { t.AllocFace(); }, ErrorKind::BadArgument, {"AllocFace", "s = "});
  EXPECT_FALSE(t.Int32Array(TaskArrayId::Face).allocated());
}

TEST(TaskObject, RunWithoutAProcedureIsRefusedAndRunCallsTheProcedure) {
  TaskObject t;
  ExpectTaskError([&] { t.Run(); }, ErrorKind::RunRefused, {"Run"});
  int calls = 0;
  // The procedure must receive the task itself, not a copy, which the address comparison checks.
  // The counter shows that one Run makes one call.
  t.SetRunProcedure([&](TaskObject& task) {
    EXPECT_EQ(&task, &t);
    ++calls;
  });
  t.Run();
  EXPECT_EQ(calls, 1);
}

TEST(TaskObject, WrongElementTypeAccessIsALogicError) {
  TaskObject t;
  EXPECT_THROW(t.RealArray(TaskArrayId::UC), std::logic_error);
  EXPECT_THROW(t.Int32Array(TaskArrayId::Beta), std::logic_error);
}

}  // namespace
}  // namespace kvorn

// KillMemory is interposed in this executable to watch the release order; it
// forwards to the library's own.
#include <dlfcn.h>

#include <vector>

namespace {
// Null means that nothing is recorded. It points to a vector local to a test, so it has to be
// reset before that vector goes out of scope.
std::vector<const void*>* g_killed = nullptr;
}

// C linkage and the same name let this definition take the place of the library's when symbols are
// resolved at load time.
extern "C" int KillMemory(void* block) {
  using Fn = int (*)(void*);
  // RTLD_NEXT looks up the next definition after this one; a plain lookup could find this function
  // again and recurse without end. The static keeps the result after the first call.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "KillMemory"));
  if (g_killed != nullptr) g_killed->push_back(block);
  return real(block);
}

namespace kvorn {
namespace {

TEST(TaskObject, DestructionReleasesTheArraysInTheirOrder) {
  std::vector<const void*> killed;
  std::vector<const void*> expected;
  {
    // Held by pointer so that destruction can be started at a chosen moment, between setting and
    // clearing g_killed.
    auto t = std::make_unique<TaskObject>();
    t->s = t->m = t->n = t->l = t->sv = t->svl = t->su = 2;
    // The expected release order. The allocation loop indexes this list up to kTaskArrayCount, so
    // it must hold that many entries.
    const TaskArrayId order[] = {TaskArrayId::V,    TaskArrayId::Beta, TaskArrayId::UC,   TaskArrayId::VC,
                                 TaskArrayId::Prop, TaskArrayId::TC,   TaskArrayId::UV,   TaskArrayId::Part,
                                 TaskArrayId::UP,   TaskArrayId::W,    TaskArrayId::Vol,  TaskArrayId::Face,
                                 TaskArrayId::BPart, TaskArrayId::Charge};
    // Allocate in another order than the release order.
    for (int i = kTaskArrayCount - 1; i >= 0; --i) t->Allocate(order[i]);
    // The addresses have to be collected while the task is alive, since its views are gone after
    // the reset.
    for (TaskArrayId id : order)
      expected.push_back(ArrayInfo(id).integer ? static_cast<const void*>(t->Int32Array(id).elements.data())
                                               : static_cast<const void*>(t->RealArray(id).elements.data()));
    g_killed = &killed;
    t.reset();
    g_killed = nullptr;
  }
  // Only pointer values are compared, never the released memory. Equality also means that each
  // array was released once and that no other block passed through KillMemory meanwhile.
  EXPECT_EQ(killed, expected);
}

}  // namespace
}  // namespace kvorn
