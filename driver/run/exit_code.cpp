/*
 * Turns the way a command ended into the process's exit status and holds the help text that
 * explains the codes. The Error overload goes through the Outcome one, so the numbers are chosen
 * in a single switch.
 */
#include "run/exit_code.h"

namespace korrin::driver {

int exit_code(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done:
      return 0;
    case Outcome::PartlyFailed:
    case Outcome::Failed:
      return 1;
    case Outcome::Usage:
      return 2;
  }
  // Reached only by a value outside the enumerators, which counts as a failure.
  return 1;
}

// Written by hand, not built from the switch above: a changed code has to be changed here too.
const char* exit_codes_help() {
  return R"(Exit codes:
  0        done; a long-running command (scan, maker, serve, run) stopped by SIGINT or SIGTERM
  1        failed: an error stopped the command, or it ran to the end but a part failed (a
           replay's job, a sweep's variant, a dashboard page showing a ledger error, a
           source that check probed)
  2        usage: no --config FILE, an unknown command, a KORRIN_LOG, --log-file, replay date
           or sweep argument that does not read
  100-127  the options did not parse; the parser's code says why: 104 a value of the wrong
           type, 105 a value not allowed, 106 a required argument missing, 109 an argument
           not expected, 114 an option without its value
  128+N    (as shells report it) another command ended by signal N: 130 SIGINT, 143 SIGTERM
)";
}

int exit_code(const Error& error) {
  // Naming each kind without a default lets a compiler that checks enum switches point out a kind
  // added later.
  switch (error.kind) {
    case ErrorKind::NotFound:
    case ErrorKind::InvalidInput:
    case ErrorKind::Unavailable:
    case ErrorKind::RateLimited:
    case ErrorKind::Busy:
    case ErrorKind::Io:
    case ErrorKind::Internal:
      return exit_code(Outcome::Failed);
  }
  return exit_code(Outcome::Failed);
}

}  // namespace korrin::driver
