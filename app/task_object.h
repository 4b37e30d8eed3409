// The task object that clients create: the scalar properties of a fit, the
// fourteen input arrays it owns, their allocations and setters, and Run.
//
// A plain class: properties are public fields (writing one has no side
// effect), operations are member functions. The automation server and the
// task-file loader reach it through the dispatch table (app/dispatch.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/emf_input.h"
#include "app/task_error.h"
#include "engine/fit_options.h"
#include "engine/memory_block.h"
#include "report/fit_results.h"
#include "report/figures.h"
#include "report/task_labels.h"

namespace kvorn {

// The fourteen input arrays, in the order the task object holds them.
enum class TaskArrayId { Face, Vol, W, UP, Part, UV, TC, Prop, VC, UC, Beta, BPart, V, Charge };
inline constexpr int kTaskArrayCount = 14;

class TaskObject;
using DimensionField = std::int32_t TaskObject::*;

// What a task array is: its name, element type and the dimension properties
// that give its shape. A vector has no column dimension (cols == nullptr).
struct TaskArrayInfo {
  TaskArrayId id;
  const char* name;
  bool integer;  // I4 elements (else R8)
  DimensionField rows;
  const char* rows_name;
  DimensionField cols;  // nullptr for a vector
  const char* cols_name;
};

const TaskArrayInfo& ArrayInfo(TaskArrayId id);

// A view of an allocated array: its elements and the shape it was allocated
// with (rows x cols elements; cols is 1 for a vector). Empty when the array
// is not allocated.
template <class T>
struct TaskArrayView {
  std::span<T> elements;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  bool allocated() const { return elements.data() != nullptr; }
};

class TaskObject {
 public:
  // The procedure that Run calls; it receives this object.
  using RunProcedure = std::function<void(TaskObject&)>;

  TaskObject() = default;
  TaskObject(const TaskObject&) = delete;
  TaskObject& operator=(const TaskObject&) = delete;
  ~TaskObject();

  // ---- Scalar properties, in the order of their dispatch identifiers 1 to 29.
  // The fit options start at the engine's defaults (DefaultFitOptions).
  double Alpha = DefaultFitOptions().Alpha;
  std::int32_t Cross = 0;
  double GradTol = DefaultFitOptions().GradTol;
  std::int32_t GridCalc = 0;
  std::int32_t IterMax = DefaultFitOptions().IterMax;
  double MaxStep = DefaultFitOptions().MaxStep;
  std::int32_t Method = static_cast<std::int32_t>(DefaultFitOptions().method);
  std::int32_t Metric = DefaultFitOptions().outlier_percent;
  double MinStep = DefaultFitOptions().MinStep;
  double StepTol = DefaultFitOptions().StepTol;
  double TypeF = DefaultFitOptions().TypeF;
  double TypeX = DefaultFitOptions().TypeX;
  std::int32_t l = 0;
  std::int32_t m = 0;
  std::int32_t n = 0;
  std::int32_t s = 0;
  std::int32_t su = 0;
  std::int32_t sv = 0;
  std::int32_t svl = 0;
  double K1min = 0.0;
  double K1max = 0.0;
  double K1step = 0.0;
  double K2min = 0.0;
  double K2max = 0.0;
  double K2step = 0.0;
  std::int32_t Transp = 0;
  double Pa = 0.0;
  double Pb = 0.0;
  std::int32_t Act = 0;

  // ---- Options of the uncertainty analysis, identifiers 59 to 65 (after the
  // operations). Their defaults add nothing to a fit.
  std::int32_t Profile = 0;       // nonzero: profile intervals of the refined constants
  double Level = 0.95;            // confidence level of the profile and bootstrap intervals, in (0, 1)
  std::int32_t Bootstrap = 0;     // 0: none, 1: residual bootstrap, 2: Monte Carlo draws from sigma
  std::int32_t Replicates = 200;  // number of bootstrap replicates
  std::int32_t Seed = 1;          // seed of the bootstrap (taken as an unsigned 32-bit value)
  std::int32_t Influence = 0;     // nonzero: leave-one-out refits and the influence of each point
  std::int32_t Threads = 0;       // worker threads of these refits; 0: every core

  // ---- Names and axes of the task (not a dispatch property): filled by the
  // task-file loader where the task names them, read by the report.
  TaskLabels labels;
  // What the task asks of its charts (the task file's "charts" object).
  ChartOptions charts;
  // s or empty: 1 where the species' fitted intensity factors are held at 0
  // or above (the task file's "spectra": "nonnegative" or a species'
  // "spectrum": "nonnegative"); empty: none is.
  std::vector<std::int32_t> nonnegative;
  // The emf readings of potentiometric titrations (task file only; empty
  // otherwise), read by Run beside the arrays.
  EmfTask emf;

  // ---- Allocations. Each reads the current dimension properties of its
  // array. A dimension of 0 does nothing. Otherwise a fresh zero-filled
  // block replaces the array (values set before are lost). A negative
  // dimension, a byte size beyond AllocMemory's int, or memory the system
  // cannot give throws TaskError and keeps the existing array.
  void AllocV() { Allocate(TaskArrayId::V); }
  void AllocTC() { Allocate(TaskArrayId::TC); }
  void AllocProp() { Allocate(TaskArrayId::Prop); }
  void AllocW() { Allocate(TaskArrayId::W); }
  void AllocVol() { Allocate(TaskArrayId::Vol); }
  void AllocPart() { Allocate(TaskArrayId::Part); }
  void AllocVC() { Allocate(TaskArrayId::VC); }
  void AllocBeta() { Allocate(TaskArrayId::Beta); }
  void AllocBPart() { Allocate(TaskArrayId::BPart); }
  void AllocCharge() { Allocate(TaskArrayId::Charge); }
  void AllocFace() { Allocate(TaskArrayId::Face); }
  void AllocUC() { Allocate(TaskArrayId::UC); }
  void AllocUP() { Allocate(TaskArrayId::UP); }
  void AllocUV() { Allocate(TaskArrayId::UV); }
  void Allocate(TaskArrayId id);

  // ---- Setters. The element index is c + r * (current column dimension);
  // an array that is not allocated, an index outside the current shape or
  // beyond the allocated block throws TaskError (BadArgument) naming the
  // array, the index and the shape (or the Alloc call to make), and stores
  // nothing.
  void SetElemV(std::int32_t r, std::int32_t c, double value) { SetReal(TaskArrayId::V, r, c, value); }
  void SetElemTC(std::int32_t r, std::int32_t c, double value) { SetReal(TaskArrayId::TC, r, c, value); }
  void SetElemProp(std::int32_t r, std::int32_t c, double value) { SetReal(TaskArrayId::Prop, r, c, value); }
  void SetElemW(std::int32_t r, std::int32_t c, double value) { SetReal(TaskArrayId::W, r, c, value); }
  void SetElemVol(std::int32_t r, std::int32_t c, double value) { SetReal(TaskArrayId::Vol, r, c, value); }
  void SetElemPart(std::int32_t r, std::int32_t c, double value) { SetReal(TaskArrayId::Part, r, c, value); }
  void SetElemVC(std::int32_t r, std::int32_t c, double value) { SetReal(TaskArrayId::VC, r, c, value); }
  void SetElemBeta(std::int32_t i, double value) { SetReal(TaskArrayId::Beta, i, 0, value); }
  void SetElemBPart(std::int32_t i, double value) { SetReal(TaskArrayId::BPart, i, 0, value); }
  void SetElemCharge(std::int32_t i, double value) { SetReal(TaskArrayId::Charge, i, 0, value); }
  void SetElemFace(std::int32_t i, std::int32_t value) { SetInt(TaskArrayId::Face, i, 0, value); }
  void SetElemUC(std::int32_t i, std::int32_t value) { SetInt(TaskArrayId::UC, i, 0, value); }
  void SetElemUP(std::int32_t i, std::int32_t value) { SetInt(TaskArrayId::UP, i, 0, value); }
  void SetElemUV(std::int32_t i, std::int32_t value) { SetInt(TaskArrayId::UV, i, 0, value); }
  void SetReal(TaskArrayId id, std::int32_t r, std::int32_t c, double value);
  void SetInt(TaskArrayId id, std::int32_t r, std::int32_t c, std::int32_t value);

  // ---- Getters, the counterparts of the setters (GetElemX(r, c) or
  // GetElemX(i)): the same index and the same refusals.
  double GetReal(TaskArrayId id, std::int32_t r, std::int32_t c) const;
  std::int32_t GetInt(TaskArrayId id, std::int32_t r, std::int32_t c) const;
  // The flat index of element (r, c) after the checks above; `op` names the
  // operation in the error ("SetArray").
  long long CheckedIndex(TaskArrayId id, std::int32_t r, std::int32_t c, const std::string& op) const;

  // ---- The results of the last Run that finished (null before any): set by
  // the run procedure, read by the automation method Results().
  std::shared_ptr<const FitResults> last_results;

  // ---- Run: hands this object to the run procedure. Without one it throws
  // TaskError (RunRefused).
  void Run();
  void SetRunProcedure(RunProcedure procedure) { run_ = std::move(procedure); }

  // ---- Read (and, for Run, write) access to the arrays. RealArray of an I4
  // array or Int32Array of an R8 array throws std::logic_error.
  TaskArrayView<double> RealArray(TaskArrayId id);
  TaskArrayView<const double> RealArray(TaskArrayId id) const;
  TaskArrayView<std::int32_t> Int32Array(TaskArrayId id);
  TaskArrayView<const std::int32_t> Int32Array(TaskArrayId id) const;

 private:
  template <class T>
  struct Owned {
    Block<T> block;
    long long count = 0;  // elements allocated
    std::int32_t rows = 0;
    std::int32_t cols = 0;
  };
  template <class T>
  void AllocateInto(const TaskArrayInfo& info, Owned<T>& array);
  template <class T>
  long long Index(const TaskArrayInfo& info, const Owned<T>& array, std::int32_t r, std::int32_t c,
                  const std::string& op) const;
  Owned<double>& Real(TaskArrayId id);
  Owned<std::int32_t>& Int(TaskArrayId id);
  const Owned<double>& Real(TaskArrayId id) const { return const_cast<TaskObject*>(this)->Real(id); }
  const Owned<std::int32_t>& Int(TaskArrayId id) const { return const_cast<TaskObject*>(this)->Int(id); }

  // The input arrays, in the order of TaskArrayId.
  Owned<std::int32_t> face_;
  Owned<double> vol_;
  Owned<double> w_;
  Owned<std::int32_t> up_;
  Owned<double> part_;
  Owned<std::int32_t> uv_;
  Owned<double> tc_;
  Owned<double> prop_;
  Owned<double> vc_;
  Owned<std::int32_t> uc_;
  Owned<double> beta_;
  Owned<double> bpart_;
  Owned<double> v_;
  Owned<double> charge_;

  RunProcedure run_;
};

}  // namespace kvorn
