// brenvault-cli's exit codes: one per kind of outcome, so scripts and monitoring can tell them apart.
#pragma once

namespace brenvault::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;            // the operation failed; the message says why
inline constexpr int kExitNotWhole = 1;          // verify: the cloud's copy differs; the months say where
inline constexpr int kExitUsage = 2;             // a wrong command line, key or value; nothing written
inline constexpr int kExitConfigUnreadable = 3;  // config.json cannot be read or parsed; nothing written
inline constexpr int kExitServiceDown = 4;       // the service does not answer on its control channel
inline constexpr int kExitNotPaired = 5;         // the connector has no cloud credentials
inline constexpr int kExitTallyUnreachable = 6;  // Tally does not answer at the configured address
inline constexpr int kExitCloudUnreachable = 7;  // the cloud does not answer
inline constexpr int kExitLastSyncFailed = 8;    // the last sync ended in an error

}  // namespace brenvault::cli
