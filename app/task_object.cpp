/*
 * Owns the arrays of a fitting task and gives bounds-checked access to them by id. A table ties
 * each array id to its element kind and to the members that hold its dimensions, so one set of
 * templates serves them all. Callers set the dimensions, then allocate, then read or write
 * elements, and finally run the fit on the same object. Element access measures indices against
 * the current dimension members, while each array also remembers the shape and element count it
 * was allocated with. Changing a dimension therefore has no effect on memory until the array is
 * allocated again.
 */
#include "app/task_object.h"

#include <array>
#include <new>
#include <stdexcept>
#include <string>

namespace kvorn {
namespace {

using P = TaskObject;

// Indexed by TaskArrayId.
const std::array<TaskArrayInfo, kTaskArrayCount> kArrays = {{
    {TaskArrayId::Face, "Face", true, &P::s, "s", nullptr, nullptr},
    {TaskArrayId::Vol, "Vol", false, &P::n, "n", &P::l, "l"},
    {TaskArrayId::W, "W", false, &P::n, "n", &P::l, "l"},
    {TaskArrayId::UP, "UP", true, &P::svl, "svl", nullptr, nullptr},
    {TaskArrayId::Part, "Part", false, &P::s, "s", &P::l, "l"},
    {TaskArrayId::UV, "UV", true, &P::su, "su", nullptr, nullptr},
    {TaskArrayId::TC, "TC", false, &P::n, "n", &P::m, "m"},
    {TaskArrayId::Prop, "Prop", false, &P::n, "n", &P::l, "l"},
    {TaskArrayId::VC, "VC", false, &P::sv, "sv", &P::sv, "sv"},
    {TaskArrayId::UC, "UC", true, &P::sv, "sv", nullptr, nullptr},
    {TaskArrayId::Beta, "Beta", false, &P::s, "s", nullptr, nullptr},
    {TaskArrayId::BPart, "BPart", false, &P::s, "s", nullptr, nullptr},
    {TaskArrayId::V, "V", false, &P::s, "s", &P::m, "m"},
    {TaskArrayId::Charge, "Charge", false, &P::s, "s", nullptr, nullptr},
}};

std::string Str(long long v) { return std::to_string(v); }

// "n x m = 4 x 3" or "s = 5".
std::string ShapeText(const TaskArrayInfo& info, long long rows, long long cols) {
  if (info.cols == nullptr) return std::string(info.rows_name) + " = " + Str(rows);
  return std::string(info.rows_name) + " x " + info.cols_name + " = " + Str(rows) + " x " + Str(cols);
}

// Writes the index the way the caller thinks of it: "4" for a one-dimensional array, where the
// column is left out, and "(4, 0)" for a matrix.
std::string IndexText(const TaskArrayInfo& info, long long r, long long c) {
  if (info.cols == nullptr) return Str(r);
  return "(" + Str(r) + ", " + Str(c) + ")";
}

// Builds the operation name quoted in error messages, for example "Alloc" and TC give "AllocTC".
std::string OpName(const char* prefix, const TaskArrayInfo& info) { return prefix + std::string(info.name); }

}  // namespace

// The id itself is the subscript, with no search and no range check, so the table rows must stay
// in the order of the enumerators and the id must be one of them.
const TaskArrayInfo& ArrayInfo(TaskArrayId id) { return kArrays[static_cast<std::size_t>(id)]; }

// Without these explicit resets the members would be released in reverse order of declaration.
// Resetting them here fixes the order however the members are declared, so a newly added array
// needs its own line.
TaskObject::~TaskObject() {
  // Release order: V, Beta, UC, VC, Prop, TC, UV, Part, UP, W, Vol, Face, BPart, Charge.
  v_.block.reset();
  beta_.block.reset();
  uc_.block.reset();
  vc_.block.reset();
  prop_.block.reset();
  tc_.block.reset();
  uv_.block.reset();
  part_.block.reset();
  up_.block.reset();
  w_.block.reset();
  vol_.block.reset();
  face_.block.reset();
  bpart_.block.reset();
  charge_.block.reset();
}

// Maps an id to the member holding its R8 array. The cases must agree with the integer flag in the
// table: an id belongs either here or in Int, not in both.
TaskObject::Owned<double>& TaskObject::Real(TaskArrayId id) {
  switch (id) {
    case TaskArrayId::Vol: return vol_;
    case TaskArrayId::W: return w_;
    case TaskArrayId::Part: return part_;
    case TaskArrayId::TC: return tc_;
    case TaskArrayId::Prop: return prop_;
    case TaskArrayId::VC: return vc_;
    case TaskArrayId::Beta: return beta_;
    case TaskArrayId::BPart: return bpart_;
    case TaskArrayId::V: return v_;
    case TaskArrayId::Charge: return charge_;
    default: break;
  }
  // An I4 id here is a mistake in the calling code rather than in the task's data, hence
  // logic_error and not TaskError.
  throw std::logic_error(std::string(ArrayInfo(id).name) + " holds I4 elements, not R8");
}

TaskObject::Owned<std::int32_t>& TaskObject::Int(TaskArrayId id) {
  switch (id) {
    case TaskArrayId::Face: return face_;
    case TaskArrayId::UP: return up_;
    case TaskArrayId::UV: return uv_;
    case TaskArrayId::UC: return uc_;
    default: break;
  }
  throw std::logic_error(std::string(ArrayInfo(id).name) + " holds R8 elements, not I4");
}

// Checks everything and obtains the new memory before touching the array, so each error leaves the
// old contents and shape in place. On success the old values are dropped, not copied over.
template <class T>
void TaskObject::AllocateInto(const TaskArrayInfo& info, Owned<T>& array) {
  const long long rows = this->*info.rows;
  // A one-dimensional array counts as a single column, which lets the size and index formulas
  // serve both kinds.
  const long long cols = info.cols != nullptr ? static_cast<long long>(this->*info.cols) : 1;
  const std::string op = OpName("Alloc", info);
  if (rows < 0 || cols < 0)
    throw TaskError(ErrorKind::BadArgument,
                    op + ": dimension " + ShapeText(info, rows, cols) + " is negative; expected 0 or more");
  if (rows == 0 || cols == 0) return;  // nothing to do; an existing array stays
  const long long count = rows * cols;
  if (count > MaxBlockCount<T>())
    throw TaskError(ErrorKind::BadArgument,
                    op + ": " + ShapeText(info, rows, cols) + " gives " + Str(count) + " elements of " +
                        Str(sizeof(T)) + " bytes, more than a memory block can hold (at most " +
                        Str(MaxBlockCount<T>()) + " elements); " + info.name + " is unchanged");
  // The new block is held locally until it exists, so for a moment the old and new blocks are both
  // in memory when an array is replaced.
  Block<T> block;
  try {
    block = AllocBlock<T>(count);
  } catch (const std::bad_alloc&) {
    throw TaskError(ErrorKind::Resource, op + ": the system could not give " + Str(count * (long long)sizeof(T)) +
                                             " bytes for " + info.name + "; " + info.name + " is unchanged");
  }
  array.block = std::move(block);  // releases the array it replaces
  array.count = count;
  array.rows = static_cast<std::int32_t>(rows);
  array.cols = static_cast<std::int32_t>(cols);
}

// The table's flag picks the element type. If it disagreed with the switches in Int and Real, the
// call would end in their logic_error.
void TaskObject::Allocate(TaskArrayId id) {
  const TaskArrayInfo& info = ArrayInfo(id);
  if (info.integer)
    AllocateInto(info, Int(id));
  else
    AllocateInto(info, Real(id));
}

// Turns a row and column into an element offset, or throws before any element is touched. The op
// text only names the calling operation in the messages.
template <class T>
long long TaskObject::Index(const TaskArrayInfo& info, const Owned<T>& array, std::int32_t r,
                                   std::int32_t c, const std::string& op) const {
  const long long rows = this->*info.rows;
  const long long cols = info.cols != nullptr ? static_cast<long long>(this->*info.cols) : 1;
  // Tested first, so that the caller is told to allocate. An allocation with a zero dimension also
  // ends up here if no earlier array existed, since it does nothing.
  if (!array.block)
    throw TaskError(ErrorKind::BadArgument, op + ": " + info.name + " is not allocated; set " +
                                                (info.cols != nullptr ? std::string(info.rows_name) + " and " +
                                                                            info.cols_name
                                                                      : std::string(info.rows_name)) +
                                                ", then call " + OpName("Alloc", info) + " first; nothing done");
  // The limits are the current dimensions, not the allocated ones: once n is lowered from 4 to 3,
  // row 3 is refused although its memory is still there.
  if (r < 0 || r >= rows || c < 0 || c >= cols)
    throw TaskError(ErrorKind::BadArgument, op + ": index " + IndexText(info, r, c) + " is outside " + info.name +
                                                " of shape " + ShapeText(info, rows, cols) + "; nothing done");
  // Elements lie row by row: with 3 columns, (2, 1) is element 1 + 2 * 3 = 7. For a
  // one-dimensional array c is 0 and cols is 1, which leaves r.
  const long long index = c + r * cols;
  // Catches a dimension raised after allocation. With TC allocated as 4 x 3 (12 elements) and n
  // then set to 5, (4, 0) passes the range test but gives element 12, one past the last.
  if (index >= array.count)
    throw TaskError(ErrorKind::BadArgument,
                    op + ": index " + IndexText(info, r, c) + " (element " + Str(index) + ") lies beyond the " +
                        Str(array.count) + " elements " + info.name + " was allocated with (" +
                        ShapeText(info, array.rows, array.cols) + "); call " + OpName("Alloc", info) +
                        " again after raising a dimension; nothing done");
  return index;
}

// Runs the same tests as the element accessors without reading or writing, for a caller that
// supplies its own operation name.
long long TaskObject::CheckedIndex(TaskArrayId id, std::int32_t r, std::int32_t c,
                                           const std::string& op) const {
  const TaskArrayInfo& info = ArrayInfo(id);
  return info.integer ? Index(info, Int(id), r, c, op) : Index(info, Real(id), r, c, op);
}

// Real rejects an I4 id before the index is looked at, and Index throws before the subscript is
// applied, so a failed call stores nothing.
void TaskObject::SetReal(TaskArrayId id, std::int32_t r, std::int32_t c, double value) {
  const TaskArrayInfo& info = ArrayInfo(id);
  Owned<double>& array = Real(id);
  array.block[Index(info, array, r, c, OpName("SetElem", info))] = value;
}

void TaskObject::SetInt(TaskArrayId id, std::int32_t r, std::int32_t c, std::int32_t value) {
  const TaskArrayInfo& info = ArrayInfo(id);
  Owned<std::int32_t>& array = Int(id);
  array.block[Index(info, array, r, c, OpName("SetElem", info))] = value;
}

double TaskObject::GetReal(TaskArrayId id, std::int32_t r, std::int32_t c) const {
  const TaskArrayInfo& info = ArrayInfo(id);
  const Owned<double>& array = Real(id);
  return array.block[Index(info, array, r, c, OpName("GetElem", info))];
}

std::int32_t TaskObject::GetInt(TaskArrayId id, std::int32_t r, std::int32_t c) const {
  const TaskArrayInfo& info = ArrayInfo(id);
  const Owned<std::int32_t>& array = Int(id);
  return array.block[Index(info, array, r, c, OpName("GetElem", info))];
}

// The procedure receives this object itself, so it works on the arrays in place.
void TaskObject::Run() {
  if (!run_) throw TaskError(ErrorKind::RunRefused, "Run: no fitting procedure is available in this program");
  run_(*this);
}

// An array that was not allocated gives an empty view instead of an error. Otherwise the view
// carries the allocated shape, which can differ from the current dimensions. It borrows the
// memory: replacing the array or destroying the object leaves it dangling.
TaskArrayView<double> TaskObject::RealArray(TaskArrayId id) {
  Owned<double>& a = Real(id);
  if (!a.block) return {};
  return {std::span<double>(a.block.get(), static_cast<std::size_t>(a.count)), a.rows, a.cols};
}

TaskArrayView<const double> TaskObject::RealArray(TaskArrayId id) const {
  const Owned<double>& a = Real(id);
  if (!a.block) return {};
  return {std::span<const double>(a.block.get(), static_cast<std::size_t>(a.count)), a.rows, a.cols};
}

TaskArrayView<std::int32_t> TaskObject::Int32Array(TaskArrayId id) {
  Owned<std::int32_t>& a = Int(id);
  if (!a.block) return {};
  return {std::span<std::int32_t>(a.block.get(), static_cast<std::size_t>(a.count)), a.rows, a.cols};
}

TaskArrayView<const std::int32_t> TaskObject::Int32Array(TaskArrayId id) const {
  const Owned<std::int32_t>& a = Int(id);
  if (!a.block) return {};
  return {std::span<const std::int32_t>(a.block.get(), static_cast<std::size_t>(a.count)), a.rows, a.cols};
}

}  // namespace kvorn
