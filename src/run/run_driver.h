// The program's spine: parse, validate, set up, run one kind of work, report,
// exit.
#pragma once

namespace vardelix {

// Returns the exit status when the run ends without exit_run (usage text, or
// a correlation input that cannot be mapped); otherwise ends the process.
int run(int argc, char** argv);

}  // namespace vardelix
