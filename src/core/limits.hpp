#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Every bound a client can meet, in one place: what it is, why it is that, and the words the
// README uses for it (kept true by a unit test). A new limit goes here first; its user reads it
// from here, and the README's Limits section states it in the words of kReadmeWording.
namespace vexo::limits {

// ---- Connections ----------------------------------------------------------------------------

// The descriptor limit, less those in use, less a reserve, goes to connections: the reserve (a
// sixteenth, at least 16) keeps the files, directories and temporary files of requests openable.
inline constexpr long kDescriptorReserveShare = 16;
inline constexpr long kMinDescriptorReserve = 16;

// ---- Time-outs (the defaults; VEXO_*_TIMEOUT set them at start-up) ---------------------------

inline constexpr std::chrono::seconds kHeadTimeout{30};      // a whole request head
inline constexpr std::chrono::seconds kIdleTimeout{60};      // between kept-alive requests
inline constexpr std::chrono::seconds kProgressTimeout{60};  // bodies and answers not moving
// Uploads spilled to disk stop short of leaving less than this free (VEXO_DISK_RESERVE, MiB).
inline constexpr std::uint64_t kDiskReserveMiB = 64;

// ---- Request heads --------------------------------------------------------------------------

inline constexpr std::size_t kMaxHeadBytes = 1 << 20;  // same as common servers
// Beast's header container holds no field longer than this (it throws, we answer 431): stated
// here because the README promises it, not set by us.
inline constexpr std::size_t kMaxFieldBytes = 64 * 1024;
// A connection holds this much of an unfinished head on its own; more comes from kHeadMemory.
inline constexpr std::size_t kHeadFreeBytes = 16 * 1024;  // ordinary heads are far smaller
// Enough for a few hundred large heads at once; ordinary heads never ask.
inline constexpr std::uint64_t kHeadMemory = 64ull << 20;
// Request heads are read in pieces of at most this size.
inline constexpr std::size_t kHeadReadBytes = 64 * 1024;

// ---- Request bodies -------------------------------------------------------------------------

// What a chunked body may make us hold while waiting for a line end: a chunk's size line with its
// extensions, or the last chunk with the trailer section. Senders write a few bytes there.
inline constexpr std::size_t kMaxChunkFramingBytes = 8 * 1024;
// Request bodies (uploads) are read in pieces of this size.
inline constexpr std::size_t kBodyReadBytes = 64 * 1024;
// Unread bodies up to this are skipped after the answer, so that the connection is kept alive.
inline constexpr std::uint64_t kDrainLimit = 256 * 1024;
// After an answer that leaves a large body unread, the peer may still be sending; reading a little
// longer before closing keeps its TCP stack from discarding our answer on a reset.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr std::uint64_t kLingerBytes = 64ull << 20;

// ---- Forms ----------------------------------------------------------------------------------

inline constexpr std::uint64_t kMaxUrlEncodedBytes = 10ull << 20;  // same as common servers
// A form without a file (a login, a path) is never larger.
inline constexpr std::uint64_t kMaxPlainFormBytes = 1ull << 20;
// A text typed or pasted into a page, and room for the form around it.
inline constexpr std::uint64_t kMaxNewTextBytes = 10ull << 20;
inline constexpr std::uint64_t kMaxTextFormBytes = kMaxNewTextBytes + (64ull << 10);
inline constexpr std::size_t kMaxParts = 1000;               // more parts than any form has
inline constexpr std::size_t kMaxPartHeadBytes = 10 * 1024;  // a part head is a few short lines
// File content one request keeps in memory before it spills to disk.
inline constexpr std::uint64_t kFormMemoryPerRequest = 32ull << 20;
// Plain fields of a request may use this much beyond that.
inline constexpr std::uint64_t kExtraValueBytes = 10ull << 20;
// Several uploads' in-memory parts and thousands of small forms; what does not fit spills or is
// refused. With the buffers that are not counted here and the rest of the process, 200 uploads at
// once stay within 256 MiB (bench/upload_memory.sh).
inline constexpr std::uint64_t kFormMemory = 192ull << 20;

// ---- Answers and keep-alive buffers ---------------------------------------------------------

// Idle connections are the many: between requests each keeps at most this much read buffer...
inline constexpr std::size_t kKeepReadBuffer = 16 * 1024;
// ...and this much room for small file slices: enough for the small files asked for again and
// again, little enough for thousands of idle connections.
inline constexpr std::size_t kKeepInlineBytes = 16 * 1024;
// Smaller file slices go out with the head in one write.
inline constexpr std::uint64_t kInlineFileLimit = 64 * 1024;
// More parts than this, after merging, would cost more to send one by one than the file itself:
// a client that wants them gets the whole file.
inline constexpr std::size_t kMaxRangeParts = 16;

// ---- Blocking file-system work --------------------------------------------------------------

// File-system calls mostly wait for the disk: a few threads keep it busy without letting a burst
// of deletions take the machine.
inline constexpr std::size_t kFileWorkThreads = 4;
// Jobs of one client address running at once: the others always find a thread.
inline constexpr std::size_t kFileWorkPerClient = kFileWorkThreads / 2;
// Listings and directory lists of one client being written out at once: a page lists one
// directory at a time, and a few leave room for the clients behind one shared address.
inline constexpr std::size_t kHeldPerClient = 4;
// Entries examined and written out at a time: some 130 KB of text.
inline constexpr std::size_t kEntriesPerPiece = 1000;

// ---- Directory downloads --------------------------------------------------------------------

inline constexpr std::size_t kArchivesBuilding = 4;  // the others wait for a turn
// Producers in all, those that wait for their clients included: each holds a thread.
inline constexpr std::size_t kArchiveProducers = 16;
// Producers of one client; its further downloads wait behind other clients'.
inline constexpr std::size_t kArchiveProducersPerClient = 2;
// How far a producer may run ahead of what the client took: enough to keep a gigabit link busy
// through the producer's pauses, little enough that unread downloads hold little disk.
inline constexpr std::uint64_t kArchiveLead = 16 << 20;

// ---- Logins ---------------------------------------------------------------------------------

inline constexpr unsigned kLoginFreeAttempts = 5;
inline constexpr std::chrono::seconds kLoginFirstDelay{1};
inline constexpr std::chrono::seconds kLoginMaxDelay{30};
// No attempt waits longer for its turn.
inline constexpr std::chrono::seconds kLoginMaxWait{30};
inline constexpr std::chrono::minutes kLoginForgetAfter{15};
inline constexpr std::size_t kLoginMaxAddresses = 10000;
// Attempts waiting for their turn in the whole process: each holds a connection.
inline constexpr std::size_t kLoginMaxWaiting = 512;
// Account names whose failures an address keeps apart; failures at further names count for the
// address and are cleared by no success.
inline constexpr std::size_t kLoginMaxAccountsPerAddress = 16;
// A session lasts a week, then is cut back to local midnight.
inline constexpr std::chrono::hours kTokenLifetime{168};

// ---- Console lines --------------------------------------------------------------------------

inline constexpr std::chrono::minutes kErrorReportPeriod{1};  // one summary of client errors
inline constexpr std::chrono::minutes kRefusedHostPeriod{1};  // one line per refused name
inline constexpr std::size_t kRefusedHostNames = 64;          // names with a line of their own

// ---- Names ---------------------------------------------------------------------------------

// The longest name and path that Linux file systems hold (NAME_MAX, and PATH_MAX less its NUL).
// A longer one in a request is refused as a parameter instead of failing in the kernel, where
// a path too long to examine would read as a name that is taken.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4095;

// ---- Left-behind uploads --------------------------------------------------------------------

// A hidden upload file older than this, that this process is not writing, was left by an upload
// that ended with its process: a live one is written to without pause and renamed at once.
inline constexpr std::chrono::minutes kStaleUploadAge{15};
// A directory is looked through for stale files at most this often.
inline constexpr std::chrono::minutes kStaleSweepInterval{10};

// ---- Resumable uploads ----------------------------------------------------------------------

// How long an unfinished resumable upload may wait for its next piece before it is removed: a
// laptop that slept through the night resumes (the default; VEXO_RESUMABLE_EXPIRY sets it).
inline constexpr std::chrono::hours kResumableExpiry{24};
// Partial files past their expiry are removed from the folder an upload visits; besides, the
// whole share is walked for them this often (or once per expiry, when that is shorter): a walk
// reads every directory, and a partial file an hour late costs only its disk space.
inline constexpr std::chrono::hours kResumableSweepInterval{1};
// How long asking for an upload's offset waits while a request is writing it: the request of a
// client whose connection has just dropped ends within moments, and the offset then includes
// what it received; a live writer is not waited out.
inline constexpr std::chrono::seconds kResumableBusyWait{1};
// A resumable upload's piece is written to disk in blocks of this size: few hand-overs to the
// file threads, little memory per upload (taken from the forms' budget, kFormMemory).
inline constexpr std::size_t kResumableWriteBytes = 256 * 1024;

// ---- The README's words ---------------------------------------------------------------------

// How a value is written in the README: "{}" in `words` stands for it.
enum class Shown {
  Number,  // 1,000
  Word,    // five
  Bytes,   // 64 KiB, 1 MiB
};

struct ReadmeWording {
  std::uint64_t value;
  Shown shown;
  std::string_view words;
};

inline constexpr ReadmeWording kReadmeWording[] = {
    {std::uint64_t(kHeadTimeout.count()), Shown::Number, "a whole request head (default {})"},
    {std::uint64_t(kIdleTimeout.count()), Shown::Number, "wait for its next request (default {})"},
    {std::uint64_t(kProgressTimeout.count()), Shown::Number, "a single byte moving (default {})"},
    {kDiskReserveMiB, Shown::Number, "the shared directory's file system (default {})"},
    {kMaxHeadBytes, Shown::Bytes, "Request heads: {} each"},
    {kMaxFieldBytes, Shown::Bytes, "also for a single field over {})"},
    {kHeadFreeBytes, Shown::Bytes, "heads larger than {} share"},
    {kHeadMemory, Shown::Bytes, "share {} in all (503 with `Retry-After`"},
    {kMaxChunkFramingBytes, Shown::Bytes, "the last chunk with the trailer section, {} each"},
    {kMaxPlainFormBytes, Shown::Bytes, "create directory): {} each"},
    {kMaxNewTextBytes, Shown::Bytes, "a new text {}"},
    {kFormMemory, Shown::Bytes, "large body read buffers share {} in all"},
    {kKeepReadBuffer + kKeepInlineBytes, Shown::Bytes, "a connection keeps at most {} of buffers"},
    {kMaxRangeParts, Shown::Number, "more than {} ranges get the whole file"},
    {kFileWorkThreads, Shown::Number, "runs on a pool of {} threads of its own"},
    {kFileWorkPerClient, Shown::Number, "one address runs at most {} of its jobs at once"},
    {kHeldPerClient, Shown::Number, "One address has at most {} listings or directory lists"},
    {kEntriesPerPiece, Shown::Number, "A listing is written {} entries at a time"},
    {kArchivesBuilding, Shown::Number, "at most {} archives are built at once"},
    {kArchiveProducers, Shown::Number, "by at most {} producers in all"},
    {kArchiveProducersPerClient, Shown::Number, "and {} per client address"},
    {kArchiveLead, Shown::Bytes, "once it is {} ahead"},
    {kArchiveProducers * kArchiveLead, Shown::Bytes, "hold at most {} of temporary archive"},
    {kLoginMaxWaiting, Shown::Number,
     "Logins waiting for their turn (see Security): at most {} in"},
    {kLoginFreeAttempts, Shown::Word, "After {} failures from one address"},
    {std::uint64_t(kLoginMaxDelay.count()), Shown::Number, "up to {} seconds; an attempt"},
    {kRefusedHostNames, Shown::Number, "per name and {} names a minute"},
    {std::uint64_t(kStaleUploadAge.count()), Shown::Number, "(older than {} minutes)"},
    {kMaxNameBytes, Shown::Number, "Names in the share: {} bytes"},
    {kMaxPathBytes, Shown::Number, "a whole path {} bytes"},
    {std::uint64_t(kResumableExpiry.count()), Shown::Number,
     "`VEXO_RESUMABLE_EXPIRY` (default {} hours"},
    {std::uint64_t(kResumableSweepInterval.count()), Shown::Number, "at least every {} hour"},
};

}  // namespace vexo::limits

namespace vexo {

// The limits an operator may set at start-up (VEXO_HEAD_TIMEOUT, VEXO_IDLE_TIMEOUT,
// VEXO_PROGRESS_TIMEOUT, VEXO_DISK_RESERVE). Start-up hands them to the server, which hands them
// to every request's exchange (VEXO_RESUMABLE_EXPIRY too). Slow but moving transfers are never cut:
// only bodies and answers that move no byte for `progressTimeout` are.
struct ServerLimits {
  std::chrono::milliseconds headTimeout = limits::kHeadTimeout;
  std::chrono::milliseconds idleTimeout = limits::kIdleTimeout;
  std::chrono::milliseconds progressTimeout = limits::kProgressTimeout;
  std::uint64_t diskReserve = limits::kDiskReserveMiB << 20;
  std::chrono::milliseconds resumableExpiry = limits::kResumableExpiry;
};

}  // namespace vexo
