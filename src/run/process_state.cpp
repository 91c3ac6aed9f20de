// The process-wide records, in one place.
#include "hist/histogram.h"
#include "hist/observation.h"
#include "run/bit_source.h"
#include "run/diagnostics.h"
#include "run/settings.h"

namespace vardelix {

Settings settings;
uint32_t sb_byte = 0;
uint32_t sb_bit = 0;

BitSource f1;
BitSource f2;

Observation observation;
ObservationSink current_sink = histogram_sink;
Histogram* histogram = nullptr;

int* worker_ids = nullptr;
bool is_worker = false;
bool report_started = false;

}  // namespace vardelix
