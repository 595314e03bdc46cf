/*
 * Maps how a command ended, or the error that stopped it, to a process exit code; errors pass
 * through the Outcome mapping, so the numbers stand in one switch.
 */
#include "commands/exit_code.h"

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
  return 1;
}

int exit_code(const Error& error) {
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
