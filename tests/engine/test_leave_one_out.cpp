// The leave-one-out fits on the worker pool: the thread count, results in
// point order whatever the count, the client's arrays only read, and a fit
// that fails ends the pool with its error.
#include "engine/leave_one_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/fixtures/synthetic.h"

namespace kvorn {
namespace {

// Equal bit for bit (NaN included).
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(LeaveOneOutThreads, HardwareByDefaultAndNeverMoreThanTheFits) {
  const int hardware = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(LeaveOneOutThreads(0, 1000), std::min(hardware, 1000));
  EXPECT_EQ(LeaveOneOutThreads(-3, 1000), std::min(hardware, 1000));
  EXPECT_EQ(LeaveOneOutThreads(1, 5), 1);
  EXPECT_EQ(LeaveOneOutThreads(8, 5), 5);
  EXPECT_EQ(LeaveOneOutThreads(3, 5), 3);
}

TEST(LeaveOneOut, SameRowsForEveryThreadCountAndTheTaskUntouched) {
  synthetic::Task task = synthetic::Make(synthetic::StepwiseML3(9, 6, 0.002));
  const synthetic::Task before = task;
  FitProblem problem = task.Problem();
  const FitOptions options = synthetic::DefaultOptions(0, 5);
  SilentProgress progress;
  const LeaveOneOutResult serial = LeaveOneOut(problem, options, 1, progress);
  ASSERT_EQ(serial.held_out.size(), 9u * 6u);
  ASSERT_EQ(serial.refined.size(), 9u * 3u);
  for (int threads : {2, 4, 9}) {
    const LeaveOneOutResult parallel = LeaveOneOut(problem, options, threads, progress);
    EXPECT_TRUE(SameBits(parallel.held_out, serial.held_out)) << threads << " threads";
    EXPECT_TRUE(SameBits(parallel.refined, serial.refined)) << threads << " threads";
  }
  EXPECT_EQ(task.Prop, before.Prop);
  EXPECT_EQ(task.W, before.W);
  EXPECT_EQ(task.Beta, before.Beta);
  EXPECT_EQ(task.Part, before.Part);
  EXPECT_EQ(task.TC, before.TC);
  EXPECT_EQ(task.UC, before.UC);
}

TEST(LeaveOneOut, AFitThatIsRefusedEndsThePoolWithItsError) {
  synthetic::Task task = synthetic::Make(synthetic::OneToOne(6, 3, 0.001));
  FitProblem problem = task.Problem();
  task.W[4] = -1.0;  // a negative weight: every fit that keeps point 1 refuses the problem
  const FitOptions options = synthetic::DefaultOptions();
  SilentProgress progress;
  for (int threads : {1, 2, 3}) EXPECT_THROW(LeaveOneOut(problem, options, threads, progress), std::invalid_argument);
}

}  // namespace
}  // namespace kvorn
