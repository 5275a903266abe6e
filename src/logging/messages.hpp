// Every text the engine writes or throws, in one place: the log catalogue
// (format texts with {} placeholders) and the failure messages.
#pragma once

namespace velk::msg {

// ---- Log records ---------------------------------------------------------
// info: set-up finished.
inline constexpr char kLogInitConsoleAndFile[] = "Velk logging initialized. Writing to console and {}";
inline constexpr char kLogInitFile[] = "Velk logging initialized. Writing to {}";
// debug: construction, only when console logging is on.
inline constexpr char kInitializingClient[] = "Initializing RedisClient with pool_size={}";
// debug: start of each command.
inline constexpr char kExecutingPing[] = "Executing PING command";
inline constexpr char kLoadScript[] = "load_script: content_len={}";
inline constexpr char kScriptCached[] = "load_script: Cached successfully. SHA={}";
inline constexpr char kEvalSha[] = "eval_sha: keys={}, args={}, sha={}";
inline constexpr char kPipelineExecuting[] = "pipeline: calls={}";
// warning: the server lost a script and it is being stored again.
inline constexpr char kNoScriptReloading[] = "NOSCRIPT received, re-loading script...";
// warning: the same, on one node of a cluster.
inline constexpr char kNoScriptReloadingOn[] = "NOSCRIPT received from {}, re-loading script there...";
// warning / error: retry policy.
inline constexpr char kAttemptFailed[] = "Attempt {}/{} failed: {}. Retrying in {}ms...";
inline constexpr char kAllAttemptsFailed[] = "All {} attempts failed. Final error: {}";
// error: a script call that failed after the server may have run it; sending
// it again could run it twice, so it is not retried.
inline constexpr char kNotRetried[] = "Not retried, the server may have run the script: {}";

// error: a call that failed in a way no later attempt could mend (nothing ran).
inline constexpr char kNotRetriedFinal[] = "Not retried, it cannot succeed: {}";

// Cluster mode.
// debug: construction, only when console logging is on.
inline constexpr char kInitializingClusterClient[] =
    "Initializing cluster client with pool_size={} per master, seed {}";
// debug: a slot map was read (node, masters, epoch of the map here).
inline constexpr char kClusterMapRead[] = "Cluster slot map read from {}: {} masters (map {})";
// warning: a node did not give its slot map; the next one is asked.
inline constexpr char kClusterMapUnreadable[] = "Cluster slot map not read from {}: {}";
// warning: no node gave its slot map; the old one is kept.
inline constexpr char kClusterMapKept[] = "No node gave the cluster slot map; keeping map {}";
// debug: a node sent the command elsewhere (its error text, unchanged).
inline constexpr char kRedirected[] = "Redirected by {}: {}";

// Written straight to standard error when the log cannot be set up.
inline constexpr char kLogInitFailed[] = "Log init failed: ";

// ---- Failure messages ----------------------------------------------------
inline constexpr char kConnectionFailed[] = "Redis Connection Failed: {}";
inline constexpr char kAllocationFailure[] = "Allocation failure";
// Bytes from the server that are not a RESP2 reply (the connection is dropped).
inline constexpr char kReplyTypeUnknown[] = "Protocol error: unknown reply type";
inline constexpr char kReplyBadNumber[] = "Protocol error: bad integer reply";
inline constexpr char kReplyBadLength[] = "Protocol error: bad length in reply";
inline constexpr char kReplyBulkUnterminated[] = "Protocol error: bulk string not ended by CRLF";
inline constexpr char kPoolSizeTooSmall[] = "pool_size must be at least 1";
inline constexpr char kPortOutOfRange[] = "port must be between 0 and 65535";
inline constexpr char kTimeoutNegative[] = "timeout_ms must not be negative (0 means no limit)";
inline constexpr char kLogLevelInvalid[] =
    "log_level must be one of \"debug\", \"info\", \"warning\", \"error\" or \"off\"";
inline constexpr char kDbNegative[] = "db must not be negative";
inline constexpr char kUsernameWithoutPassword[] = "username needs a password";
// Sentinel discovery.
inline constexpr char kSentinelNoMaster[] = "Redis Connection Failed: no Sentinel named a master for service {}: {}";
inline constexpr char kSentinelNoneAnswered[] = "no Sentinel answered";
inline constexpr char kSentinelUnknownService[] = "the Sentinel at {}:{} does not know the service";
inline constexpr char kSentinelNamedNotMaster[] = "the Sentinel at {}:{} named {}:{}, which is not a master";
inline constexpr char kSentinelAsking[] = "Sentinel: asking for the master of {}";
inline constexpr char kSentinelMasterFound[] = "Sentinel: the master of {} is {}:{}";
inline constexpr char kSentinelMasterMoved[] = "Sentinel: the master of {} moved from {}:{} to {}:{}";
inline constexpr char kSentinelsWithoutServiceName[] = "sentinels needs service_name";
inline constexpr char kServiceNameWithoutSentinels[] = "service_name needs sentinels";
inline constexpr char kSentinelCredentialsWithoutSentinels[] = "sentinel_username and sentinel_password need sentinels";
inline constexpr char kSentinelUsernameWithoutPassword[] = "sentinel_username needs sentinel_password";
inline constexpr char kSentinelsEmpty[] = "sentinels must name at least one Sentinel";
inline constexpr char kSentinelPortOutOfRange[] = "sentinels: port {} is outside 1-65535";
inline constexpr char kSentinelsWithUnixSocket[] = "sentinels cannot be used with unix_socket";
inline constexpr char kSentinelsWithCluster[] = "sentinels cannot be used with cluster=True";
inline constexpr char kSentinelsNotPairs[] = "sentinels must be a sequence of (host, port) pairs, not {}";
inline constexpr char kSentinelNotPair[] = "sentinels: each entry must be a (host, port) pair of a str and an int, not {}";
// The asyncio client following the master the Sentinels name.
// warning: no master found again; calls keep going to the last one (the failure, its address).
inline constexpr char kSentinelMasterKept[] = "{}; keeping {}";
// Why a former master's idle connections are closed.
inline constexpr char kSentinelFormerMaster[] = "no longer the master the Sentinels name";
// A Sentinel's answer to get-master-addr-by-name that is not a host and a port.
inline constexpr char kSentinelBadAnswer[] = "the Sentinel at {}:{} answered with no address";
inline constexpr char kTlsOptionsWithoutTls[] =
    "tls_ca_file, tls_cert_file, tls_key_file and tls_server_name need tls=True";
inline constexpr char kNotInitialised[] =
    "RedisClient instance is not initialised: its __init__ has not run";
inline constexpr char kPipelineNotMade[] = "Pipeline instances are made by client.pipeline()";
inline constexpr char kAlreadyInitialising[] =
    "RedisClient instance is being initialised by another thread";
inline constexpr char kShuttingDown[] = "Client is shutting down";
// A call made while this thread's own call holds the pool's last connection
// (from a signal handler, for example): waiting would wait for itself.
inline constexpr char kOwnCallHoldsConnection[] =
    "No connection is free for a call made while this thread's own call holds one";
// hiredis's error text for a connection given up without a replacement.
inline constexpr char kConnectionLost[] = "Connection lost";
inline constexpr char kTimedOut[] = "Timed out waiting for the server";
inline constexpr char kInterrupted[] = "Interrupted while waiting for the server";
inline constexpr char kOtherProcess[] = "Connection belongs to the parent process";

inline constexpr char kPingNetworkError[] = "Redis command failed (Network error?)";
inline constexpr char kPingUnknownReply[] = "UNKNOWN";

inline constexpr char kScriptLoadNetworkError[] = "Redis SCRIPT LOAD command failed (Network error?)";
inline constexpr char kScriptLoadErrorPrefix[] = "SCRIPT LOAD error: ";
inline constexpr char kScriptLoadUnexpectedReply[] = "Unexpected reply type from SCRIPT LOAD";

inline constexpr char kEvalShaNetworkError[] = "Redis EVALSHA command failed (Network error?)";
inline constexpr char kNoScript[] = "NOSCRIPT";
inline constexpr char kLuaErrorPrefix[] = "Lua error: ";
inline constexpr char kUnexpectedReply[] = "Unexpected reply type";

// Cluster mode.
inline constexpr char kClusterDbNotZero[] = "db must be 0 with cluster=True (a cluster has database 0 only)";
inline constexpr char kClusterUnixSocket[] =
    "unix_socket cannot be used with cluster=True: the nodes are reached at the addresses the cluster gives";
inline constexpr char kClusterSlotsError[] = "CLUSTER SLOTS error: {}";
inline constexpr char kClusterSlotsNoReply[] = "no reply to CLUSTER SLOTS";
inline constexpr char kClusterSlotsMalformed[] = "Unexpected reply to CLUSTER SLOTS";
inline constexpr char kClusterNoSlots[] = "CLUSTER SLOTS: no master serves any slot";
inline constexpr char kSlotUnserved[] = "Hash slot {} is not served by any master";
inline constexpr char kCrossSlot[] = "Keys of one call must share a hash slot (give them a common {{tag}}): {}";
inline constexpr char kTooManyRedirections[] = "Too many cluster redirections ({}), the last: {}";

inline constexpr char kDigestFailed[] = "SHA-256 digest failed";

// TLS.
inline constexpr char kTlsUnavailable[] =
    "TLS is not available in this build: hiredis was built without its SSL library";
inline constexpr char kTlsSetupFailed[] = "TLS set-up failed";
inline constexpr char kTlsCaFailed[] = "TLS: cannot load the trusted certificates";
inline constexpr char kTlsCertAndKey[] = "tls_cert_file and tls_key_file go together";
inline constexpr char kTlsCertFailed[] = "TLS: cannot use the client certificate and key";
inline constexpr char kTlsVerifyFailed[] = "TLS: server certificate not accepted: ";

// ---- Connection set-up checks --------------------------------------------
// Option texts go to C interfaces that stop at a NUL (the option's name).
inline constexpr char kTextHasNul[] = "{} must not contain a NUL character";
inline constexpr char kUnixSocketTooLong[] = "unix_socket is longer than the system's limit of {} bytes";
inline constexpr char kTlsServerNameEmpty[] = "tls_server_name must not be empty";
// Stands for the password wherever a server's text echoes it.
inline constexpr char kRedacted[] = "***";
// A command left in flight by an exception or a thread's unwinding.
inline constexpr char kExchangeAbandoned[] = "Command abandoned before its reply";
// TLS handshake failures without a certificate problem.
inline constexpr char kTlsNameNotSet[] = "TLS: cannot set the name the server's certificate must show";
inline constexpr char kTlsPeerClosed[] = "the peer closed the connection during the TLS handshake";
inline constexpr char kTlsHandshakeReason[] = "TLS handshake failed: {}";

// ---- Script arguments (the Python binding) --------------------------------
inline constexpr char kArgsNotIntegers[] =
    "args must be a sequence of integers (signed 64-bit); with raw=True an argument may also be a float, str, "
    "bytes or bytearray";
inline constexpr char kArgsNotSequence[] = "args must be a sequence, not {}";
inline constexpr char kRawArgType[] = "args[{}] must be an int, float, str, bytes or bytearray, not {}";
inline constexpr char kRawArgOutOfRange[] = "args[{}] does not fit in a signed 64-bit integer";
inline constexpr char kRawArgNotFinite[] = "args[{}] must be a finite float, not {}";
// The module's classes and objects of the calling interpreter are gone (it
// is being torn down) or were never made there.
inline constexpr char kNoInterpreterState[] =
    "_velk_core is not set up in this interpreter (not imported here, or the interpreter is shutting down)";

// ---- The asyncio client --------------------------------------------------
inline constexpr char kAsyncOtherLoop[] =
    "AsyncRedisClient is bound to the event loop that first used it; this call runs on another loop";
inline constexpr char kAsyncNotInitialised[] =
    "AsyncRedisClient instance is not initialised: its __init__ has not run";
inline constexpr char kAsyncPipelineNotMade[] = "AsyncPipeline instances are made by client.pipeline()";
// A reply came with no command waiting for it.
inline constexpr char kUnaskedReply[] = "Reply to no command";

}  // namespace velk::msg
