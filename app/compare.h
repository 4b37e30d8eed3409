// `kvorn compare A.json B.json ...`: fits several models of the same data and
// says which the data prefer.
#pragma once

#include <string>
#include <vector>

#include "app/task_object.h"

namespace kvorn {

struct CompareOptions {
  std::vector<std::string> tasks;  // two or more task files
  std::string output;              // the workbook; empty: kvorn-compare.xlsx in the current folder
  std::string results;             // the results file (JSON); empty: the workbook's name with .json
  bool workbook = true;            // false (--no-workbook): the results file only
  bool leave_one_out = true;       // the leave-one-out prediction error (n refits per model)
  int threads = 0;                 // worker threads of the refits; 0: every core
  bool quiet = false;
};

// Refuses `other` unless it holds the same points and measurements as
// `first`: the same n, l, m, su, UV, TC, Prop, W and Vol. Throws TaskError
// (BadArgument) naming both files and the first difference.
void RequireSameData(const TaskObject& first, const std::string& first_name,
                     const TaskObject& other, const std::string& other_name);

// Loads, checks, fits and compares; prints the table and the verdict, writes
// the workbook (one sheet per model with its full report, and a Comparison
// sheet) and the results file. Returns the exit status.
int CommandCompare(const CompareOptions& options);

}  // namespace kvorn
