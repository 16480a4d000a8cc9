#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "access/session_token.hpp"
#include "http/exchange.hpp"

// Uploads that survive a dropped connection: the tus protocol 1.0.0 with its creation,
// creation-with-upload, termination and expiration extensions, under /resumable/.
//
// The server keeps nothing about an upload but its partial file, hidden beside its target: what
// it needs to go on (the receiving folder, the name, the length, the account and the expiry)
// travels in the upload's address, signed with the session key, and the offset reached is the
// partial file's size. The file gets its name only once its last byte has arrived, and never
// replaces an entry. A request that writes holds the partial file's advisory lock, so that a
// second client resuming the same upload is refused (409) instead of writing into it.
namespace vexo::files {

namespace asio = boost::asio;

// What an upload's address carries.
struct UploadTicket {
  std::string account;  // who created it; every request must come from the same account
  std::string folder;   // the receiving directory, as "/"-joined segments ("" for the root)
  std::string name;     // the name the complete file is given there
  std::uint64_t length = 0;
  std::int64_t expires = 0;  // Unix seconds
  std::string id;            // names the partial file, with the expiry

  bool operator==(const UploadTicket&) const = default;
};

// The ticket as the last segment of an upload's address, signed with `key`.
std::string encodeTicket(const UploadTicket& ticket, const access::TokenKey& key);
// The ticket of a segment that encodeTicket made with `key`; nullopt for any other text.
std::optional<UploadTicket> decodeTicket(std::string_view text, const access::TokenKey& key);

// The pairs of an "Upload-Metadata" header ("key base64,key base64"; a value may be left out);
// nullopt when it is malformed or names a key twice.
std::optional<std::map<std::string, std::string>> parseUploadMetadata(std::string_view header);

// OPTIONS /resumable/...: the protocol's versions, extensions and the largest upload that fits.
asio::awaitable<void> resumableOptions(http::Exchange& ex);
// POST /resumable/ (Upload-Length, Upload-Metadata "filename" and "folder"; a first piece may
// follow as the body): 201 with the upload's address in "Location".
asio::awaitable<void> resumableCreate(http::Exchange& ex);
// HEAD (and GET) /resumable/:ticket: the offset reached.
asio::awaitable<void> resumableOffset(http::Exchange& ex);
// PATCH /resumable/:ticket (Upload-Offset): the next piece.
asio::awaitable<void> resumablePatch(http::Exchange& ex);
// DELETE /resumable/:ticket: the upload is given up and its partial file removed.
asio::awaitable<void> resumableTerminate(http::Exchange& ex);

}  // namespace vexo::files
