// The pipe from worker processes to the parent: whole 8-byte Observation
// records, batched into writes of at most PIPE_BUF bytes so that no record is
// ever split and no write is made per record.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vardelix {

extern int worker_pipe_read;
extern int worker_pipe_write;

// Creates the pipe; on failure the run ends through exit_run.
void open_worker_pipe();

// When set before the fork (histogram sink, values at most kMaxTallyValue),
// workers gather their own counts and send one (value, count) record per
// value when their slice is done instead of one record per Observation; the
// parent adds each pair to the Histogram. Counts above 4294967295 go as
// several records of the same value.
extern bool workers_send_tallies;

// With the print sink, workers format their lines themselves and send text:
// whole lines, in writes of at most PIPE_BUF bytes, so that lines of
// different workers interleave only at line ends, as records would. The
// parent copies the text to standard output. Set by open_worker_pipe.
extern bool workers_send_text;
constexpr uint32_t kMaxTallyValue = 1u << 20;

// Worker side: queues the current Observation as one record (or counts it).
void worker_pipe_put();
// Worker side: counts a block of window values (only with tallies).
void worker_tally_block(const uint8_t* values, size_t n, unsigned max_value);
// Worker side: adds counts[v] for v = 0..max_value (only with tallies).
void worker_tally_add(const uint64_t* counts, unsigned max_value);
// Worker side: writes what is queued and closes the write end.
void close_worker_pipe_writer();

// Parent side: closes the write end, hands every record to the current sink
// until end of file, then closes the read end.
void drain_worker_pipe();

// Forks worker w; in the child it closes the read end and drops the worker
// table and the Histogram. Returns the fork result (0 in the child).
int fork_worker(unsigned w);

}  // namespace vardelix
