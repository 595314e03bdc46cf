#pragma once
// The process exit codes of the commands, decided in one place.

#include "korrin/error.h"

namespace korrin::driver {

// How a command ended, as far as its exit code tells.
enum class Outcome {
  Done,          // everything asked for was done
  PartlyFailed,  // it ran to the end but a part failed (a replay job; a dashboard page that
                 // shows a ledger error)
  Failed,        // it stopped on an error
  Usage,         // the command line is wrong in a way korrin checks itself: no --config FILE,
                 // an unknown command, a log setting, date or sweep argument that does not read
};

// The exit codes as `korrin --help` lists them: what exit_code() decides, what the option
// parser's errors and a signal give.
const char* exit_codes_help();

// 0 when done; 1 when it failed, in whole or in part; 2 for a usage error.
int exit_code(Outcome outcome);

// The exit code of a command stopped by `error`. Every kind exits 1 today: a failed command is
// one error line and exit code 1, whether the ledger was locked, a source was down or an
// input was malformed.
int exit_code(const Error& error);

}  // namespace korrin::driver
