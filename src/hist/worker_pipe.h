// Worker processes and the pipe from them to the parent: whole 8-byte
// Observation records, batched into writes of at most PIPE_BUF bytes so that
// no record is ever split and no write is made per record. The file fan-out
// and the correlation driver fork their workers here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "hist/histogram.h"

namespace vardelix {

// This process's part in a fan-out, as the emission rule and the print sink
// read it: all false, and the pipe end -1, in a process without workers.
extern bool is_worker;
extern int worker_pipe_write;

// When set (histogram sink, values at most kMaxTallyValue), workers gather
// their own counts and send one (value, count) record per value when their
// slice is done instead of one record per Observation; the parent adds each
// pair to the Histogram. Counts above 4294967295 go as several records of the
// same value.
extern bool workers_send_tallies;
constexpr uint32_t kMaxTallyValue = 1u << 20;

// With the print sink, workers format their lines themselves: into standard
// output when it takes whole writes (a regular file or /dev/null), otherwise
// into a pipe of their own, from which the parent relays whole blocks; either
// way lines of different workers interleave only at line ends, as records
// would (hist/line_relay.h).
extern bool workers_send_text;

// Worker side: where its print text goes (standard output or its own pipe);
// -1 in the parent or a process without workers.
int worker_text_output();
// Worker side: whether that is its own pipe to the parent, so that each
// block of text goes headed by its length (hist/line_relay.h).
bool worker_text_relayed();

// Creates the worker pipe and the worker-id table for `workers` workers and
// decides what they send (tallies only when send_tallies); on failure the run
// ends through exit_run.
void open_workers(uint32_t workers, bool send_tallies);

// Forks the workers opened. Worker w drops the worker-id table and the
// Histogram, runs task(w), sends what it has queued and ends through
// exit_run(0) (which makes it 1 after a diagnostic). The parent, which counts
// nothing itself, releases the work buffers, hands every record to the
// current sink until the last worker has closed its end, reaps the workers,
// marks the run failed when one of them ended nonzero, and returns. A worker
// that died (a signal, a fatal error) is named in a diagnostic, and the run's
// set is then incomplete (not stored), as it is when a worker's input shrank.
// A terminating signal in the parent stops the workers with the same signal;
// what they sent is still taken (workers that have not ended a second later
// are killed), and the run then ends through exit_run(signal), which runs the
// report step once.
void fork_workers(uint32_t workers, const std::function<void(uint32_t w)>& task);

// Whether this process holds the worker-id table: a parent after its fork.
bool holds_worker_table();
// Frees the worker-id table, if any.
void release_worker_table();

// Worker side, on its way out after a signal: sends what is queued (records,
// its partial tallies, text) and closes the write end, so that the parent
// still takes this worker's share. Does nothing elsewhere.
void end_worker_output();

// Parent side, after open_workers: the input file worker w begins with.
void worker_begins_at(uint32_t w, uint32_t file);
// Worker side: tells the parent which input file (its number in file_names)
// the worker is at, for the parent's diagnostic should it die there.
void worker_at_file(uint32_t file);
// Worker side: tells the parent that a write of standard output failed with
// err; the parent reports it once, as it would its own.
void worker_output_failed(int err);

// Worker side: queues the current Observation as one record (or counts it).
void worker_pipe_put();
// Worker side: counts a block of window values (only with tallies).
void worker_tally_block(const uint8_t* values, size_t n, unsigned max_value, TallyFn tally);
// Worker side: adds counts[v] for v = 0..max_value (only with tallies).
void worker_tally_add(const uint64_t* counts, unsigned max_value);

}  // namespace vardelix
