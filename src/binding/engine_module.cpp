// vardelix._engine: the counting kernels for Python. Every function reads its
// data through the buffer protocol without a copy, works in pieces without
// the GIL, and between pieces takes the GIL back and looks for signals, so
// that Ctrl-C raises KeyboardInterrupt within a piece's time. Arguments are
// checked again here (vardelix/engine.py checks them first, with the
// messages users see), so that no call can read outside its buffer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "battery/word_counts.h"
#include "binding/kernel_choice.h"
#include "binding/ring_correlation.h"
#include "binding/ring_fft.h"
#include "binding/stream_counts.h"
#include "kernels/lane_counts.h"
#include "kernels/popcount_kernels.h"
#include "kernels/weight_tuples.h"

namespace py = pybind11;

namespace vardelix {

namespace {

// Input bits per piece: a few milliseconds of counting at the slowest level.
constexpr uint64_t kPieceBits = uint64_t{1} << 26;

// A read-only view of a C-contiguous buffer, held for the whole call: while it
// is held the exporter can neither free nor resize the memory.
class ByteView {
 public:
  explicit ByteView(const py::handle& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  }
  ~ByteView() { PyBuffer_Release(&view_); }
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  uint64_t size() const { return static_cast<uint64_t>(view_.len); }

 private:
  Py_buffer view_;
};

KernelLevel level_of(const std::optional<std::string>& kernels) {
  const KernelChoice choice = choose_kernel_level(kernels ? kernels->c_str() : nullptr, "kernels");
  if (!choice.error.empty()) throw py::value_error(choice.error);
  return choice.level;
}

// Runs work(first, n) over the items [0, total) in pieces of at most `piece`
// items, each without the GIL; a signal that arrived during a piece raises
// its exception (KeyboardInterrupt for SIGINT) before the next.
template <class Work>
void in_pieces(uint64_t total, uint64_t piece, const Work& work) {
  piece = std::max<uint64_t>(piece, 1);
  for (uint64_t first = 0; first < total;) {
    const uint64_t n = std::min(piece, total - first);
    {
      py::gil_scoped_release released;
      work(first, n);
    }
    first += n;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

uint32_t window_length(uint64_t m) {
  if (m == 0 || m > UINT32_MAX) throw py::value_error("m=" + std::to_string(m) + ": out of range (1 to 4294967295)");
  return static_cast<uint32_t>(m);
}

WindowGrid grid_of(const ByteView& data, uint64_t m, uint64_t jump, uint64_t begin, uint64_t end, bool reverse) {
  const uint32_t m32 = window_length(m);
  if (jump > UINT32_MAX) throw py::value_error("jump=" + std::to_string(jump) + ": out of range (0 to 4294967295)");
  if (begin >= end) {
    throw py::value_error("begin bit " + std::to_string(begin) + " is not below end bit " + std::to_string(end));
  }
  if (end - begin < m32) {
    throw py::value_error("a window of " + std::to_string(m) + " bits (m) does not fit from bit " +
                          std::to_string(begin) + " (begin) to bit " + std::to_string(end) + " (end)");
  }
  return window_grid(data.size(), begin, end, m32, static_cast<uint32_t>(jump), reverse);
}

uint64_t windows_per_piece(const WindowGrid& grid) { return kPieceBits / grid.step(); }

template <class T>
py::array_t<T> array_of(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

py::tuple count(const py::buffer& data, uint64_t m, uint64_t jump, uint64_t begin, uint64_t end, bool reverse,
                const std::optional<std::string>& kernels) {
  const KernelLevel level = level_of(kernels);
  const ByteView view(data);
  const WindowGrid grid = grid_of(view, m, jump, begin, end, reverse);
  WindowTally tally(grid.m);
  in_pieces(grid.count, windows_per_piece(grid),
            [&](uint64_t first, uint64_t n) { tally.add(view.data(), grid, first, n, level); });
  std::vector<uint32_t> values;
  std::vector<uint64_t> counts;
  tally.result(values, counts);
  return py::make_tuple(array_of(values), array_of(counts));
}

py::array windows(const py::buffer& data, uint64_t m, uint64_t jump, uint64_t begin, uint64_t end, bool reverse,
                  const std::optional<std::string>& kernels) {
  const KernelLevel level = level_of(kernels);
  const ByteView view(data);
  const WindowGrid grid = grid_of(view, m, jump, begin, end, reverse);
  const auto length = static_cast<py::ssize_t>(grid.count);
  if (grid.m <= 255) {
    py::array_t<uint8_t> out(length);
    uint8_t* values = out.mutable_data();
    in_pieces(grid.count, windows_per_piece(grid), [&](uint64_t first, uint64_t n) {
      grid_values(view.data(), grid, first, static_cast<size_t>(n), values + first, level);
    });
    return out;
  }
  py::array_t<uint32_t> out(length);
  uint32_t* values = out.mutable_data();
  in_pieces(grid.count, windows_per_piece(grid), [&](uint64_t first, uint64_t n) {
    grid_values_wide(view.data(), grid, first, static_cast<size_t>(n), values + first, level);
  });
  return out;
}

unsigned word_bits(unsigned w) {
  if (w != 8 && w != 16 && w != 32 && w != 64) {
    throw py::value_error("w=" + std::to_string(w) + ": a word is 8, 16, 32 or 64 bits");
  }
  return w;
}

py::array_t<uint64_t> lanes(const py::buffer& data, unsigned w, const std::optional<std::string>& kernels) {
  word_bits(w);
  const KernelLevel level = level_of(kernels);
  const ByteView view(data);
  uint64_t lanes64[64] = {};
  in_pieces(view.size() / 8, kPieceBits / 64, [&](uint64_t first, uint64_t n) {
    count_lanes64(level, view.data() + first * 8, static_cast<size_t>(n), lanes64);
  });
  py::array_t<uint64_t> out(w);
  fold_lanes(lanes64, view.data(), static_cast<size_t>(view.size()), w, out.mutable_data());
  return out;
}

py::array_t<uint64_t> weight_tuples(const py::buffer& data, unsigned w, unsigned k, unsigned lo, unsigned hi,
                                    const std::optional<std::string>& kernels) {
  const unsigned bytes = word_bits(w) / 8;
  if (k < 1 || k > kMaxTupleWords) {
    throw py::value_error("k=" + std::to_string(k) + ": out of range (1 to " + std::to_string(kMaxTupleWords) + ")");
  }
  if (lo > w || hi > w) throw py::value_error("lo and hi are numbers of ones of a word: 0 to " + std::to_string(w));
  const KernelLevel level = level_of(kernels);
  const ByteView view(data);
  size_t codes = 1;
  for (unsigned x = 0; x < k; ++x) codes *= 3;
  std::vector<uint64_t> counts(codes, 0);
  WeightTupleState state;
  in_pieces(view.size() / bytes, kPieceBits / w, [&](uint64_t first, uint64_t n) {
    count_weight_tuples(level, view.data() + first * bytes, static_cast<size_t>(n), bytes, k, lo, hi, state,
                        counts.data());
  });
  return array_of(counts);
}

// The method of a correlation: null for the cost model's choice.
bool by_fft(const std::optional<std::string>& method, const RingPlan& plan, bool same_ring) {
  if (!method) return fft_is_cheaper(plan, same_ring);
  if (*method == "fft") return true;
  if (*method == "bit-parallel") return false;
  throw py::value_error("method=" + *method + ": the methods are fft and bit-parallel");
}

py::array_t<uint32_t> correlate(const py::buffer& a, const std::optional<py::buffer>& b, std::optional<uint64_t> m,
                                std::optional<uint64_t> span, uint64_t step, uint64_t offset, bool reverse,
                                const std::optional<std::string>& method, const std::optional<std::string>& kernels) {
  const KernelLevel level = level_of(kernels);
  const ByteView first(a);
  std::optional<ByteView> second;
  if (b) second.emplace(*b);
  const ByteView& other = second ? *second : first;
  RingRequest request;
  request.ring1 = first.size() * 8;
  request.ring2 = other.size() * 8;
  request.m = m;
  request.span = span;
  request.step = step;
  request.offset = offset;
  RingPlan plan;
  const std::string error = plan_ring_correlation(request, plan);
  if (!error.empty()) throw py::value_error(error);
  py::array_t<uint32_t> out(static_cast<py::ssize_t>(plan.shifts));
  uint32_t* values = out.mutable_data();
  if (by_fft(method, plan, !second)) {
    // One call: the transforms cannot be cut into pieces. A Ctrl-C at a
    // terminal reaches the helper process of a large one too, which ends it.
    std::string reason;
    bool exact;
    {
      py::gil_scoped_release released;
      exact = fft_ring_values(first.data(), second ? second->data() : nullptr, plan, reverse, values, reason);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (exact) return out;
    if (method) throw std::runtime_error("the FFT gives no exact values: " + reason);
  }
  RingCorrelation rings(first.data(), other.data(), plan, reverse);
  {
    py::gil_scoped_release released;
    rings.prepare();
  }
  in_pieces(plan.shifts, rings.shifts_per_piece(),
            [&](uint64_t from, uint64_t n) { rings.values(from, n, values + from, level); });
  return out;
}

std::vector<std::string> kernel_levels() {
  std::vector<std::string> names;
  const KernelLevel best = detected_kernel_level();
  for (KernelLevel level : {KernelLevel::kPortable, KernelLevel::kPopcnt, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    if (level <= best) names.emplace_back(kernel_level_name(level));
  }
  return names;
}

}  // namespace

}  // namespace vardelix

PYBIND11_MODULE(_engine, module) {
  using namespace pybind11::literals;
  namespace vx = vardelix;
  module.doc() = "The counting kernels of vardelix; use them through vardelix.engine, which checks arguments.";
  module.def("count", &vx::count, "data"_a, "m"_a, "jump"_a, "begin"_a, "end"_a, "reverse"_a, "kernels"_a,
             "(values, counts): the histogram of ones per window.");
  module.def("windows", &vx::windows, "data"_a, "m"_a, "jump"_a, "begin"_a, "end"_a, "reverse"_a, "kernels"_a,
             "The ones of every window (uint8 for m below 256, uint32 otherwise).");
  module.def("correlate", &vx::correlate, "a"_a, "b"_a, "m"_a, "span"_a, "step"_a, "offset"_a, "reverse"_a, "method"_a,
             "kernels"_a, "Differing bits of two rings at every shift.");
  module.def("lanes", &vx::lanes, "data"_a, "w"_a, "kernels"_a, "Ones per bit position of w-bit words.");
  module.def("weight_tuples", &vx::weight_tuples, "data"_a, "w"_a, "k"_a, "lo"_a, "hi"_a, "kernels"_a,
             "Counts of overlapping k-tuples of word-weight classes.");
  module.def(
      "weight_classes",
      [](unsigned w) {
        const vx::WeightClasses classes = vx::weight_classes(vx::word_bits(w));
        return py::make_tuple(classes.lo, classes.hi);
      },
      "w"_a, "(lo, hi): the battery's central band of word weights.");
  module.def("kernel_levels", &vx::kernel_levels, "The kernel levels this processor runs, lowest first.");
  module.def(
      "kernel_level",
      [](const std::optional<std::string>& kernels) {
        return std::string(vx::kernel_level_name(vx::level_of(kernels)));
      },
      "kernels"_a = py::none(), "The level a call runs at: the name given, else VARDELIX_KERNELS, else the best.");
}
