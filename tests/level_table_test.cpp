// The level tables of every kernel operation, whatever this processor has:
// each operation has one table, and no level's form needs the features of a
// higher level (which would stop the tool with an illegal instruction on a
// processor that has that level alone). A form's level is read from its
// name, which ends in it ("lanes_avx2", "tuples_of<kPopcntOps>").
#include "kernels/level_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "kernels/lane_counts.h"
#include "kernels/popcount_kernels.h"
#include "kernels/weight_tuples.h"
#include "kernels/window_tally.h"
#include "kernels/window_values.h"
#include "lines/line_format.h"

namespace vardelix {
namespace {

using TuplesFn = void(KernelLevel, const uint8_t*, size_t, unsigned, unsigned, unsigned, unsigned, WeightTupleState&,
                      uint64_t*);

// Every operation dispatched on the kernel level, with an entry point of its
// file: taking it keeps that file, and so its tables, in this program.
struct Operation {
  const char* name;
  const void* entry;
};

template <class Fn>
const void* entry(Fn* fn) {
  return reinterpret_cast<const void*>(fn);
}

const Operation kOperations[] = {
    {"popcount_bytes", entry(popcount_bytes)},
    {"popcount_each_byte", entry(popcount_each_byte)},
    {"popcount_each_word", entry(popcount_each_word)},
    {"xor_popcount_shifted", entry(xor_popcount_shifted)},
    {"tally_values", entry(tally_values)},
    {"count_lanes64", entry(count_lanes64)},
    {"window_values", entry(window_values)},
    {"window_values_wide", entry(window_values_wide)},
    {"ones_at_step", entry(ones_at_step)},
    {"tally_word_counts", entry(tally_word_counts)},
    {"tally_byte_counts", entry(tally_byte_counts)},
    {"tally_packed_counts", entry(tally_packed_counts)},
    {"count_weight_tuples", entry(static_cast<TuplesFn*>(count_weight_tuples))},
    {"count_weight_tuples (tally)", entry(static_cast<TuplesFn*>(count_weight_tuples))},
    {"format_lines", entry(format_lines)},
};

std::string lower(const char* text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The highest level whose name the form's name holds; false for none.
bool level_of_form(const char* form, KernelLevel* level) {
  const std::string name = lower(form);
  bool found = false;
  for (int l = 0; l < kKernelLevelCount; ++l) {
    if (name.find(kernel_level_name(static_cast<KernelLevel>(l))) != std::string::npos) {
      *level = static_cast<KernelLevel>(l);
      found = true;
    }
  }
  return found;
}

TEST(LevelTables, EveryOperationHasOneTable) {
  for (const Operation& op : kOperations) {
    ASSERT_NE(op.entry, nullptr);
    const auto tables = level_tables();
    const auto count = std::count_if(tables.begin(), tables.end(),
                                     [&](const LevelTableNames* t) { return std::string(t->operation) == op.name; });
    EXPECT_EQ(count, 1) << op.name;
  }
  // And no table of an operation the list above lacks.
  for (const LevelTableNames* table : level_tables()) {
    const bool listed = std::any_of(std::begin(kOperations), std::end(kOperations),
                                    [&](const Operation& op) { return std::string(op.name) == table->operation; });
    EXPECT_TRUE(listed) << table->operation;
  }
}

TEST(LevelTables, NoLevelRunsTheFormOfAHigherOne) {
  for (const LevelTableNames* table : level_tables()) {
    for (int l = 0; l < kKernelLevelCount; ++l) {
      const KernelLevel level = static_cast<KernelLevel>(l);
      const char* form = table->form[l];
      ASSERT_NE(form, nullptr) << table->operation << " at " << kernel_level_name(level);
      KernelLevel needs;
      ASSERT_TRUE(level_of_form(form, &needs))
          << table->operation << " at " << kernel_level_name(level) << ": " << form << " names no level";
      EXPECT_LE(needs, level) << table->operation << " at " << kernel_level_name(level) << " runs " << form;
    }
  }
}

}  // namespace
}  // namespace vardelix
