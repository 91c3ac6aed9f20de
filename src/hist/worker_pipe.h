// The pipe from worker processes to the parent: whole 8-byte Observation
// records, batched into writes of at most PIPE_BUF bytes so that no record is
// ever split and no write is made per record.
#pragma once

namespace vardelix {

extern int worker_pipe_read;
extern int worker_pipe_write;

// Creates the pipe; on failure the run ends through exit_run.
void open_worker_pipe();

// Worker side: queues the current Observation as one record.
void worker_pipe_put();
// Worker side: writes what is queued and closes the write end.
void close_worker_pipe_writer();

// Parent side: closes the write end, hands every record to the current sink
// until end of file, then closes the read end.
void drain_worker_pipe();

// Forks worker w; in the child it closes the read end and drops the worker
// table and the Histogram. Returns the fork result (0 in the child).
int fork_worker(unsigned w);

}  // namespace vardelix
