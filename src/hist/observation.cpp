#include "hist/observation.h"

#include "hist/histogram.h"
#include "hist/sinks.h"
#include "hist/worker_pipe.h"
#include "run/bit_source.h"
#include "run/diagnostics.h"

namespace vardelix {

void emit_observation() {
  // A value read from a mapping that lost its file is not handed on.
  if (mapping_lost != 0) {
    report_lost_mapping();
    return;
  }
  if (is_worker && !workers_send_text) {
    worker_pipe_put();
  } else {
    current_sink();
  }
  ++observation.index;
  observation.value = 0;
  at_safe_point();
}

void emit_block(const uint8_t* values, size_t n, unsigned max_value, TallyFn tally) {
  if (mapping_lost != 0) {
    report_lost_mapping();
    return;
  }
  if (!is_worker && current_sink == histogram_sink) {
    histogram->observe_block(values, n, max_value, tally);
    observation.index += static_cast<uint32_t>(n);
    at_safe_point();
    return;
  }
  if (is_worker && workers_send_tallies) {
    worker_tally_block(values, n, max_value, tally);
    observation.index += static_cast<uint32_t>(n);
    at_safe_point();
    return;
  }
  // The block printer counts indexes in decimal; near the 32-bit wrap the
  // lines go one at a time so that the index wraps as the field does.
  if ((!is_worker || workers_send_text) && current_sink == print_sink && observation.index <= UINT32_MAX - n) {
    print_block(values, n);
    at_safe_point();
    return;
  }
  for (size_t x = 0; x < n; ++x) {
    observation.value = values[x];
    emit_observation();
  }
}

void emit_wide_block(const uint32_t* values, size_t n) {
  if (mapping_lost != 0) {
    report_lost_mapping();
    return;
  }
  if (!is_worker && current_sink == histogram_sink) {
    for (size_t x = 0; x < n; ++x) histogram->observe(values[x]);
    observation.index += static_cast<uint32_t>(n);
    at_safe_point();
    return;
  }
  if ((!is_worker || workers_send_text) && current_sink == print_sink && observation.index <= UINT32_MAX - n) {
    print_wide_block(values, n);
    at_safe_point();
    return;
  }
  for (size_t x = 0; x < n; ++x) {
    observation.value = values[x];
    emit_observation();
  }
}

bool blocks_go_as_counts() { return is_worker ? workers_send_tallies : current_sink == histogram_sink; }

bool emit_counts(const uint64_t* counts, size_t n, unsigned max_value, const uint8_t* values, TallyFn tally) {
  if (is_worker) {
    worker_tally_add(counts, max_value);
  } else if (!histogram->observe_tally(counts, max_value, values, n, tally)) {
    return false;
  }
  observation.index += static_cast<uint32_t>(n);
  at_safe_point();
  return true;
}

}  // namespace vardelix
