/*
 * Answers the WebDAV methods on the shared directory. A handler first turns the request's path
 * into a Resource, then checks its headers and, where there is one, its XML body, all before the
 * disk is touched. File system work runs inside runBlocking, whose lambda returns a small outcome
 * that the coroutine turns into a response afterwards. Changes pass through judge, which weighs
 * the If header and then the locks. The lock store and the dead property store are shared by all
 * requests and keyed by Resource::key, so they are brought into line after an entry is removed,
 * moved or copied.
 */
#include "dav/dav_handlers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "access/route_table.hpp"
#include "core/hidden_names.hpp"
#include "core/posix_io.hpp"
#include "core/request_path.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/url_text.hpp"
#include "dav/dav_tree.hpp"
#include "dav/dead_properties.hpp"
#include "dav/lock_store.hpp"
#include "dav/properties.hpp"
#include "dav/request_bodies.hpp"
#include "dav/xml_tree.hpp"
#include "files/link_refusal.hpp"
#include "files/log_line.hpp"
#include "files/upload.hpp"
#include "http/blocking_work.hpp"

namespace vexo::dav {

namespace {

namespace bhttp = boost::beast::http;
using Status = bhttp::status;

// Entries of a collection examined and written out at a time by PROPFIND Depth 1.
constexpr std::size_t kEntriesPerPiece = 1000;
// A PUT body is written to disk in pieces of this size.
constexpr std::size_t kPutPieceBytes = 256 * 1024;

constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";

// A resource named by a request: its segments below the shared directory and its key ("/a/b").
struct Resource {
  // The two fields describe the same place and must agree: segments lead to the disk, while the
  // key names the resource in the lock and property stores. The root has no segments and the key
  // "/".
  Segments segments;
  std::string key;

  bool isRoot() const { return segments.empty(); }
  // Must not be called on the root: there is no last segment to leave out, and end() - 1 would be
  // out of range. Callers test isRoot() first.
  Resource parent() const {
    Segments up(segments.begin(), segments.end() - 1);
    std::string upKey = core::joinSegments("/", up);
    return {std::move(up), std::move(upKey)};
  }
  // The collection "/a b" gives the prefix followed by "/a%20b/". The root's key is already "/",
  // so it gets no second slash.
  std::string href(bool collection) const {
    std::string out(kDavPrefix);
    out += core::escapePath(key);
    if (collection && !isRoot()) out += '/';
    return out;
  }
};

enum class Named { Ok, Bad, Hidden };

// The resource of a path below the prefix ("/a/b", "/a/b/"): Bad when a ".." climbs out or a NUL
// byte is held, Hidden for the server's own names (never shown, made or changed).
Named resourceOf(std::string_view rest, Resource& out) {
  // An empty path or "/" gives no segments and so names the root. `out` is written only when the
  // result is Ok.
  auto segments = core::containedSegments(rest);
  if (!segments) return Named::Bad;
  if (core::hasHiddenSegment(*segments)) return Named::Hidden;
  // The key is built before the segments are moved away on the next line.
  out.key = core::joinSegments("/", *segments);
  out.segments = std::move(*segments);
  return Named::Ok;
}

// The resource an URL names (an absolute URI or path, as If tags and Destination carry them),
// when it lies under the prefix.
std::optional<Resource> resourceOfUrl(std::string_view url) {
  auto destination = access::parseDestination(url);
  if (!destination) return std::nullopt;
  std::string_view path = destination->path;
  if (!path.starts_with(kDavPrefix)) return std::nullopt;
  path.remove_prefix(kDavPrefix.size());
  // What follows the prefix must be nothing or start with "/", or a longer first name that merely
  // begins like the prefix would be taken for a place under it.
  if (!path.empty() && path.front() != '/') return std::nullopt;
  Resource resource;
  if (resourceOf(path, resource) != Named::Ok) return std::nullopt;
  return resource;
}

void statusOnly(http::Response& res, Status status) {
  res.status = status;
  res.setBody({});
}

void xmlAnswer(http::Response& res, Status status, std::string body) {
  res.status = status;
  res.set(bhttp::field::content_type, "application/xml; charset=utf-8");
  res.setBody(std::move(body));
}

void davError(http::Response& res, Status status, std::string_view condition) {
  xmlAnswer(res, status, errorBody(condition));
}

// What a failed change of the file system is answered with.
void fileSystemFailure(http::Response& res, const std::error_code& error, std::string_view what,
                       const Resource& resource) {
  // The order of the tests matters: a refusal over a link is answered by refuseThroughLink before
  // the general codes are looked at. A missing directory on the way is 409, since the client has
  // to create it first. Only errors that fit none of the cases are logged, and they become 500.
  std::string target = core::joinSegments(settings().sharedDir, resource.segments);
  if (files::refuseThroughLink(res, error, target)) return;
  if (error == std::errc::no_space_on_device) return statusOnly(res, Status::insufficient_storage);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return statusOnly(res, Status::conflict);
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return statusOnly(res, Status::forbidden);
  files::writeLog(std::string(what) + "(" + target + ")fail: " + error.message());
  statusOnly(res, Status::internal_server_error);
}

enum class Depth { Zero, One, Infinity, Bad };

Depth depthOf(const http::Exchange& ex, Depth absent) {
  // An absent header and an empty one both read as "", so the header list is searched too: absent
  // gives the caller's default, while present but empty is Bad.
  std::string_view value = ex.header("Depth");
  if (value.empty() && ex.head().find("Depth") == ex.head().end()) return absent;
  if (value == "0") return Depth::Zero;
  if (value == "1") return Depth::One;
  if (core::equalsIgnoringCase(value, "infinity")) return Depth::Infinity;
  return Depth::Bad;
}

// A transfer coding counts as a body even when it turns out empty, as its length is not known
// until it is read.
bool hasBody(const http::Exchange& ex) {
  if (ex.head().find(bhttp::field::transfer_encoding) != ex.head().end()) return true;
  std::string_view length = ex.header("Content-Length");
  return !length.empty() && length != "0";
}

// The body of a request whose body is XML, whole, or nullopt after answering a body that is too
// long or breaks off.
asio::awaitable<std::optional<std::string>> readXmlBody(http::Exchange& ex) {
  std::string_view length = ex.header("Content-Length");
  // A declared length over the limit is refused before anything is read. One that does not parse
  // leaves this at 0, and the running count in the loop below then sets the bound.
  std::uint64_t declared = 0;
  if (!length.empty()) {
    std::from_chars(length.data(), length.data() + length.size(), declared);
    if (declared > kMaxXmlBytes) {
      ex.refuse(http::stock::payloadTooLarge);
      co_return std::nullopt;
    }
  }
  std::string body;
  char buffer[16 * 1024];
  for (;;) {
    auto got = co_await ex.readBody(buffer);
    if (!got) {
      statusOnly(ex.response(), Status::bad_request);
      co_return std::nullopt;
    }
    if (*got == 0) break;
    // Tested before the append, so the text held never grows past kMaxXmlBytes, also when the body
    // comes without a length.
    if (body.size() + *got > kMaxXmlBytes) {
      ex.refuse(http::stock::payloadTooLarge);
      co_return std::nullopt;
    }
    body.append(buffer, *got);
  }
  co_return body;
}

// The If header of a request and the lock tokens it submits.
struct Conditions {
  std::vector<IfList> lists;
  std::vector<std::string> tokens;
};

// A request without an If header gives empty conditions, which ifHolds takes as fulfilled; nullopt
// means only that the header does not parse.
std::optional<Conditions> conditionsOf(const http::Exchange& ex) {
  Conditions c;
  if (ex.head().find("If") == ex.head().end()) return c;
  auto lists = parseIfHeader(ex.header("If"));
  if (!lists) return std::nullopt;
  // Tokens are gathered from all lists, whatever resource a list is tagged with, and negated ones
  // count too: naming a token submits it, whether or not its condition holds. The values are
  // copied out before the lists are moved into the result.
  for (const auto& list : *lists)
    for (const auto& condition : list.conditions)
      if (!condition.etag) c.tokens.push_back(condition.value);
  c.lists = std::move(*lists);
  return c;
}

// Stripping the mark from both sides makes the comparison a weak one: W/"x" matches "x".
std::string_view withoutWeakness(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Whether the If header holds: some list holds for its resource (the request's own when
// untagged). Blocking: entity tags are read from the file system.
bool ifHolds(const Conditions& c, const Resource& target) {
  // The lists are alternatives and the conditions inside one list must all hold. Two lists, the
  // first with a stale tag and the second with a matching one, make the header hold.
  if (c.lists.empty()) return true;
  for (const auto& list : c.lists) {
    std::optional<Resource> tagged;
    if (!list.resource.empty()) {
      tagged = resourceOfUrl(list.resource);
      // A list tagged with a URL that names no resource here cannot hold, not even through a
      // negated condition; the next list may.
      if (!tagged) continue;
    }
    const Resource& resource = tagged ? *tagged : target;
    std::optional<std::string> etag;
    // Set on the first entity tag condition, so a list looks at its resource on disk at most once,
    // and not at all when it holds only lock tokens.
    bool looked = false;
    bool holds = true;
    for (const auto& condition : list.conditions) {
      bool match;
      if (condition.etag) {
        if (!looked) {
          looked = true;
          if (auto info = statEntry(settings().sharedDir, resource.segments))
            etag = entityTag(*info);
        }
        // A resource that does not exist has no tag and matches none, so a negated tag condition
        // holds for it.
        match = etag && withoutWeakness(*etag) == withoutWeakness(condition.value);
      } else {
        // A token matches when its lock takes in this resource: one of infinite depth on "/a"
        // matches for "/a/b", one of depth 0 on "/a" matches for "/a" alone. An unknown token
        // gives false, which makes its negated form true.
        auto lock = lockStore().find(condition.value);
        match = lock && (lock->root == resource.key ||
                         (lock->infinite && isWithin(resource.key, lock->root)));
      }
      if (condition.negated) match = !match;
      if (!match) {
        holds = false;
        break;
      }
    }
    if (holds) return true;
  }
  return false;
}

// Knowing the token is not enough: it has to come from the account that took the lock.
bool submitted(const Conditions& c, const ActiveLock& lock, const std::string& account) {
  return lock.account == account &&
         std::find(c.tokens.begin(), c.tokens.end(), lock.token) != c.tokens.end();
}

// Whether the locks let this request change `resource`: every lock whose scope takes it (with
// `members`, also every lock below it) has its token submitted by the account that holds it.
bool locksAllow(const Conditions& c, const std::string& account, const Resource& resource,
                bool members) {
  // Locks on the resource itself and those reaching it from above. The second loop looks the other
  // way: removing "/a" also has to respect a lock held on "/a/b".
  for (const auto& lock : lockStore().covering(resource.key))
    if (!submitted(c, lock, account)) return false;
  if (members)
    for (const auto& lock : lockStore().within(resource.key))
      if (!submitted(c, lock, account)) return false;
  return true;
}

// The answer to a request that the state of the tree or the locks refuse, or nothing.
enum class Verdict { Go, BadIf, Locked, PreconditionFailed };

// Go leaves the response untouched, so a handler may call this only once it has decided to refuse.
void answerVerdict(http::Response& res, Verdict verdict) {
  switch (verdict) {
    case Verdict::Go:
      break;
    case Verdict::BadIf:
      statusOnly(res, Status::bad_request);
      break;
    case Verdict::Locked:
      davError(res, Status::locked, "lock-token-submitted");
      break;
    case Verdict::PreconditionFailed:
      statusOnly(res, Status::precondition_failed);
      break;
  }
}

// The conditions first (412 when they fail), then the locks: a request that does not submit the
// token of a lock on what it changes is refused as locked (423).
struct Change {
  Resource resource;
  bool members = false;     // its members change too (DELETE and MOVE of a collection)
  bool membership = false;  // its parent gains or loses a member
};

// Looks at the disk through ifHolds, so it is called from inside runBlocking. The If header is
// weighed once, against the request's own resource, while the locks are checked for each change: a
// MOVE lists two, the destination and the source.
Verdict judge(const Conditions& c, const std::string& account, const Resource& target,
              const std::vector<Change>& changes) {
  if (!ifHolds(c, target)) return Verdict::PreconditionFailed;
  for (const auto& change : changes) {
    if (!locksAllow(c, account, change.resource, change.members)) return Verdict::Locked;
    // The root has no parent that could gain or lose it, and parent() must not be called on it.
    if (change.membership && !change.resource.isRoot()) {
      // A lock on the parent collection itself (of any depth) guards its membership.
      Resource parent = change.resource.parent();
      for (const auto& lock : lockStore().covering(parent.key))
        if (!submitted(c, lock, account)) return Verdict::Locked;
    }
  }
  return Verdict::Go;
}

// The resource of the request, or nullopt after answering a path that names none.
std::optional<Resource> requestResource(http::Exchange& ex) {
  // A hidden name gets the 404 of a missing one, so the answer does not reveal that it is there.
  Resource resource;
  switch (resourceOf(ex.params().get("filepath"), resource)) {
    case Named::Ok:
      return resource;
    case Named::Bad:
      statusOnly(ex.response(), Status::bad_request);
      return std::nullopt;
    case Named::Hidden:
      ex.response().plainError(Status::not_found, "404 page not found");
      return std::nullopt;
  }
  return std::nullopt;
}

std::string clientOf(const http::Exchange& ex) {
  return std::string(ex.clientAddress());
}

ResourceView viewOf(const Resource& resource, const EntryInfo& info) {
  ResourceView view;
  view.href = resource.href(info.isDir);
  // The root goes without a name, since there is no last segment to take one from.
  view.name = resource.isRoot() ? std::string() : resource.segments.back();
  view.info = info;
  view.dead = deadProperties().get(resource.key);
  view.locks = lockStore().covering(resource.key);
  return view;
}

// The members of a collection, read for PROPFIND a piece at a time.
struct MemberWalk {
  // Kept open for the whole walk, so that members are examined relative to this directory and the
  // path is not resolved again for each one.
  core::UniqueFd dir;
  std::vector<std::string> names;
  // Index of the first name not yet handled. It carries the walk from one piece to the next, and
  // done() is nothing but this index reaching the end.
  std::size_t next = 0;
  Resource parent;
  std::string parentHref;  // with its final "/"
  // Kept from member to member, so that their texts reuse one allocation.
  std::optional<PropfindPlan> plan;
  ResourceView view;
  std::string key;

  bool done() const { return next >= names.size(); }

  // Appends the responses of the next members; false when the collection cannot be read.
  bool appendPiece(std::string& out, const PropfindRequest& request) {
    // The plan remembers its request by address, so it is made once for a walk and the request
    // must outlive it. Moving the walk does not disturb this, as the request lives outside it.
    if (!plan || plan->request != &request) plan.emplace(request);
    // Counts the responses written, not the names passed: hidden and vanished members use up
    // nothing. With 2500 visible members the calls write 1000, 1000 and 500.
    std::size_t written = 0;
    for (; next < names.size() && written < kEntriesPerPiece; ++next) {
      const std::string& name = names[next];
      if (core::isHiddenName(name)) continue;
      auto info = statEntryAt(dir.get(), name);
      if (!info) {
        if (info.error() == std::errc::no_such_file_or_directory) continue;  // removed meanwhile
        return false;
      }
      // Built from the parent's texts: a large collection has many members.
      view.href = parentHref;
      core::appendEscapedPath(view.href, name);
      if (info->isDir) view.href += '/';
      view.name = name;
      view.info = *info;
      // The root's key is "/" and would give "//name"; starting from an empty text gives "/name".
      // The key must match the form joinSegments builds, or the stores would not find the member.
      key = parent.isRoot() ? std::string_view() : std::string_view(parent.key);
      key += '/';
      key += name;
      view.dead = deadProperties().get(key);
      view.locks = lockStore().covering(key);
      appendResponse(out, view, *plan);
      ++written;
    }
    return true;
  }
};

// The handler comes as a shared pointer by value, so the coroutine keeps it alive across its
// suspensions.
asio::awaitable<void> serveTagged(std::shared_ptr<const http::Handler> serve, http::Exchange& ex) {
  Resource resource;
  std::optional<std::string> etag;
  // A path that names no resource is passed on to the handler without conditions or a tag, and the
  // handler decides the answer.
  if (resourceOf(ex.params().get("filepath"), resource) == Named::Ok) {
    auto c = conditionsOf(ex);
    if (!c) {
      statusOnly(ex.response(), Status::bad_request);
      co_return;
    }
    bool holds = co_await http::runBlocking(clientOf(ex), [&] {
      // Only files get a tag. It is read in the same blocking job as the conditions, before the
      // handler runs, as a failed condition must stop the content from being served.
      if (auto info = statEntry(settings().sharedDir, resource.segments); info && !info->isDir)
        etag = entityTag(*info);
      return ifHolds(*c, resource);
    });
    if (!holds) {
      statusOnly(ex.response(), Status::precondition_failed);
      co_return;
    }
  }
  co_await (*serve)(ex);
  auto& res = ex.response();
  // The tag describes the file's content, so it goes only with a full answer, a range or a 304,
  // and not with an error the handler may have chosen.
  if (etag && (res.status == Status::ok || res.status == Status::partial_content ||
               res.status == Status::not_modified))
    res.set(bhttp::field::etag, *etag);
}

// Reads a "Timeout" header: the first value understood, at most kMaxLockTimeout.
std::chrono::seconds timeoutOf(std::string_view header) {
  // Goes through the comma-separated wishes in order and skips what it does not understand:
  // "Second-x, Second-60" gives 60 seconds. With nothing usable, or no header, the default holds.
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = core::trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (core::equalsIgnoringCase(item, "Infinite")) return kMaxLockTimeout;
    // Longer than 7 characters, so that something follows the dash.
    if (item.size() > 7 && core::equalsIgnoringCase(item.substr(0, 7), "Second-")) {
      std::uint64_t seconds = 0;
      auto digits = item.substr(7);
      // The number must fill the rest of the item; "Second-60s" is passed over, as is one too
      // large for 64 bits. A valid one is cut to the maximum while still an unsigned integer,
      // because a huge value would not fit the signed count of a duration.
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      if (error == std::errc() && end == digits.data() + digits.size())
        return std::min<std::chrono::seconds>(
            std::chrono::seconds(std::min<std::uint64_t>(seconds, kMaxLockTimeout.count())),
            kMaxLockTimeout);
    }
  }
  return kDefaultLockTimeout;
}

}  // namespace

http::Handler withEntityTag(http::Handler serve) {
  // One copy of the handler serves all requests, and each running coroutine holds its own
  // reference to it.
  auto shared = std::make_shared<const http::Handler>(std::move(serve));
  return [shared](http::Exchange& ex) { return serveTagged(shared, ex); };
}

asio::awaitable<void> options(http::Exchange& ex) {
  auto& res = ex.response();
  res.status = Status::ok;
  // Class 2 is what tells a client that LOCK and UNLOCK work here.
  res.set("DAV", "1, 2");
  res.set("MS-Author-Via", "DAV");
  res.set(bhttp::field::allow, kAllow);
  res.setBody({});
  co_return;
}

asio::awaitable<void> propfind(http::Exchange& ex) {
  auto& res = ex.response();
  auto target = requestResource(ex);
  if (!target) co_return;
  // A missing Depth means infinity, so a client that leaves it out is refused below just like one
  // that asks for it.
  Depth depth = depthOf(ex, Depth::Infinity);
  if (depth == Depth::Bad) co_return statusOnly(res, Status::bad_request);
  auto body = co_await readXmlBody(ex);
  if (!body) co_return;
  if (depth == Depth::Infinity) {
    // A whole tree in one answer is a cost the client cannot be allowed to choose.
    co_return davError(res, Status::forbidden, "propfind-finite-depth");
  }
  auto request = parsePropfind(*body);
  if (!request) co_return statusOnly(res, Status::bad_request);
  auto c = conditionsOf(ex);
  if (!c) co_return statusOnly(res, Status::bad_request);

  // A client reads a few large listings at a time; its further ones wait here, holding nothing.
  const std::string client = clientOf(ex);
  // Taken before the blocking job and kept until the exchange ends, so a slow reader holds its
  // slot while the pieces are streamed, without occupying a worker thread between them.
  ex.holdUntilEnd(co_await http::fileWorkSlots().acquire(client));
  // The wait for a slot can be long; a client that left meanwhile should not cost a directory
  // scan.
  if (ex.peerGone()) {
    ex.refuse(http::stock::serviceUnavailable);
    co_return;
  }
  enum class Found { Yes, Missing, Failed, PreconditionFailed };
  std::optional<MemberWalk> walk;
  std::string piece;
  // The lambda may refer to locals of the coroutine, because the coroutine stays suspended until
  // the job is done. It prepares the head, the collection's own response and the first piece of
  // members, so a failure up to here can still be answered with a proper status.
  Found found = co_await http::runBlocking(client, [&] {
    auto info = statEntry(settings().sharedDir, target->segments);
    // Existence comes before the conditions: a missing resource is 404, whatever the If header
    // says.
    if (!info) return Found::Missing;
    if (!ifHolds(*c, *target)) return Found::PreconditionFailed;
    piece = kXmlHead;
    piece += kMultistatusOpen;
    appendResponse(piece, viewOf(*target, *info), *request);
    // Depth 1 on a file has no members to add and gives the same answer as depth 0.
    if (depth == Depth::One && info->isDir) {
      auto path = core::kernelPath(core::joinSegments(settings().sharedDir, target->segments));
      if (!path) return Found::Failed;
      MemberWalk members;
      auto dir = core::openAt(core::kCurrentDir, *path, core::open_flags::kDirectory);
      if (!dir) return Found::Failed;
      members.dir = std::move(*dir);
      auto names = core::directoryNames(members.dir.get());
      if (!names) return Found::Failed;
      members.names = std::move(*names);
      // In byte order, as the listing has them: names that follow one another were mostly made
      // one after another, and the file system looks them up faster in that order than in the
      // hashed one it reads them in.
      std::sort(members.names.begin(), members.names.end());
      members.parent = *target;
      members.parentHref = target->href(true);
      if (!members.parentHref.ends_with('/')) members.parentHref += '/';
      if (!members.appendPiece(piece, *request)) return Found::Failed;
      // Set only after the first piece has succeeded. The walk remembers where that piece ended,
      // and later jobs go on from there.
      walk.emplace(std::move(members));
    }
    // Without a walk, or when the first piece held all members, the document is finished here and
    // goes out as one body.
    if (!walk || walk->done()) piece += kMultistatusClose;
    return Found::Yes;
  });
  switch (found) {
    case Found::Yes:
      break;
    case Found::Missing:
      co_return res.plainError(Status::not_found, "404 page not found");
    case Found::Failed:
      co_return statusOnly(res, Status::internal_server_error);
    case Found::PreconditionFailed:
      co_return statusOnly(res, Status::precondition_failed);
  }
  res.status = Status::multi_status;
  res.set(bhttp::field::content_type, "application/xml; charset=utf-8");
  if (!walk || walk->done()) {
    res.setBody(std::move(piece));
    co_return;
  }
  // A large collection goes out a piece at a time: a client that reads slowly holds little.
  if (co_await ex.beginStream()) co_return;
  for (;;) {
    // Write first, then test: the job that finishes the walk also appends the closing tag, so the
    // last piece has to be sent before the loop may end. After 1000 of 2500 members in the first
    // job, two more jobs follow.
    if (co_await ex.writeStream(piece)) co_return;
    if (walk->done()) co_return;
    piece.clear();
    bool read = co_await http::runBlocking(client, [&] {
      if (!walk->appendPiece(piece, *request)) return false;
      if (walk->done()) piece += kMultistatusClose;
      return true;
    });
    if (!read) {
      // The answer is cut short, so that the client cannot take it for a whole one.
      ex.abortStream();
      co_return;
    }
  }
}

asio::awaitable<void> proppatch(http::Exchange& ex) {
  auto& res = ex.response();
  auto target = requestResource(ex);
  if (!target) co_return;
  auto body = co_await readXmlBody(ex);
  if (!body) co_return;
  auto changes = parseProppatch(*body);
  if (!changes) co_return statusOnly(res, Status::bad_request);
  auto c = conditionsOf(ex);
  if (!c) co_return statusOnly(res, Status::bad_request);
  const std::string account = ex.account();
  enum class Outcome { Missing, Refused, Done };
  Verdict verdict = Verdict::Go;
  // One status for each change, in the order of the request. They start as successes and are
  // rewritten below when something stands in the way.
  std::vector<unsigned> codes(changes->size(), 200);
  Outcome outcome = co_await http::runBlocking(clientOf(ex), [&] {
    if (!statEntry(settings().sharedDir, target->segments)) return Outcome::Missing;
    // Only the resource's own properties change: no member is affected and the parent keeps its
    // members, so locks below it or on the parent alone do not matter.
    verdict = judge(*c, account, *target, {{*target, false, false}});
    if (verdict != Verdict::Go) return Outcome::Refused;
    // Live properties are the file system's: they cannot be set or removed. One refusal fails
    // the whole request, as PROPPATCH is all or nothing.
    bool refused = false;
    for (std::size_t i = 0; i < changes->size(); ++i)
      if (isLiveProperty((*changes)[i].name)) {
        codes[i] = 403;
        refused = true;
      }
    // The changes that would have worked are marked as failed through the others: a live property
    // followed by a dead one gives 403 and 424, and the store is not touched.
    if (refused) {
      for (auto& code : codes)
        if (code == 200) code = 424;
    } else if (!deadProperties().apply(target->key, *changes)) {
      // The store reports one result for the whole set, so all changes get the same 507.
      std::fill(codes.begin(), codes.end(), 507);
    }
    return Outcome::Done;
  });
  if (outcome == Outcome::Missing)
    co_return res.plainError(Status::not_found, "404 page not found");
  if (outcome == Outcome::Refused) co_return answerVerdict(res, verdict);
  std::string out(kXmlHead);
  out += kMultistatusOpen;
  out += "<D:response><D:href>" + xmlEscape(target->href(false)) + "</D:href>";
  for (std::size_t i = 0; i < changes->size(); ++i) {
    // A name outside the DAV: namespace declares its own namespace on the element, which spares
    // inventing a prefix for it. The namespace is text from the client and is escaped as an
    // attribute value.
    const PropertyName& name = (*changes)[i].name;
    out += "<D:propstat><D:prop>";
    if (name.ns == kDavNs) {
      out += "<D:" + name.name + "/>";
    } else {
      out += "<" + name.name + " xmlns=\"" + xmlAttributeEscape(name.ns) + "\"/>";
    }
    out += "</D:prop><D:status>" + statusLine(codes[i]) + "</D:status>";
    if (codes[i] == 403) out += "<D:error><D:cannot-modify-protected-property/></D:error>";
    out += "</D:propstat>";
  }
  out += "</D:response>";
  out += kMultistatusClose;
  xmlAnswer(res, Status::multi_status, std::move(out));
}

asio::awaitable<void> mkcol(http::Exchange& ex) {
  auto& res = ex.response();
  auto target = requestResource(ex);
  if (!target) co_return;
  // No body format for MKCOL is known here.
  if (hasBody(ex)) co_return statusOnly(res, Status::unsupported_media_type);
  auto c = conditionsOf(ex);
  if (!c) co_return statusOnly(res, Status::bad_request);
  // The root exists already, so it gets the same 405 as any other existing name.
  if (target->isRoot()) co_return statusOnly(res, Status::method_not_allowed);
  const std::string account = ex.account();
  enum class Outcome { Exists, Refused, Failed, Done };
  Verdict verdict = Verdict::Go;
  std::error_code error;
  Outcome outcome = co_await http::runBlocking(clientOf(ex), [&] {
    if (statEntry(settings().sharedDir, target->segments)) return Outcome::Exists;
    // The new collection has no members yet, but its parent gains one, so a lock on the parent can
    // refuse the request.
    verdict = judge(*c, account, *target, {{*target, false, true}});
    if (verdict != Verdict::Go) return Outcome::Refused;
    auto made = makeCollection(settings().sharedDir, target->segments);
    if (made) return Outcome::Done;
    // The name can be taken between the look above and this call. That is answered like a name
    // that was there from the start.
    if (made.error() == std::errc::file_exists) return Outcome::Exists;
    error = made.error();
    return Outcome::Failed;
  });
  switch (outcome) {
    case Outcome::Exists:
      co_return statusOnly(res, Status::method_not_allowed);
    case Outcome::Refused:
      co_return answerVerdict(res, verdict);
    case Outcome::Failed:
      co_return fileSystemFailure(res, error, "mkdir", *target);
    case Outcome::Done:
      co_return statusOnly(res, Status::created);
  }
}

asio::awaitable<void> remove(http::Exchange& ex) {
  auto& res = ex.response();
  auto target = requestResource(ex);
  if (!target) co_return;
  // DELETE takes the whole tree, so only a missing Depth or "infinity" is accepted, for files too.
  if (depthOf(ex, Depth::Infinity) != Depth::Infinity)
    co_return statusOnly(res, Status::bad_request);
  auto c = conditionsOf(ex);
  if (!c) co_return statusOnly(res, Status::bad_request);
  // The shared directory itself is never removed, only what is in it.
  if (target->isRoot()) co_return statusOnly(res, Status::forbidden);
  const std::string account = ex.account();
  enum class Outcome { Missing, Refused, Failed, Done };
  Verdict verdict = Verdict::Go;
  std::error_code error;
  Outcome outcome = co_await http::runBlocking(clientOf(ex), [&] {
    if (!statEntry(settings().sharedDir, target->segments)) {
      // A link that leads nowhere is still an entry to remove.
      auto place = core::kernelPath(core::joinSegments(settings().sharedDir, target->segments));
      core::FileStatus info;
      if (!place || core::statPath(*place, info, false) != 0) return Outcome::Missing;
    }
    // Members go along and the parent loses one, so a lock at the entry, below it or on its parent
    // needs its token submitted.
    verdict = judge(*c, account, *target, {{*target, true, true}});
    if (verdict != Verdict::Go) return Outcome::Refused;
    auto removed = removeEntry(settings().sharedDir, target->segments);
    if (!removed) {
      error = removed.error();
      return Outcome::Failed;
    }
    // Done only after the removal has succeeded. Left in place, the old properties and locks would
    // apply to a new entry made later under the same name.
    deadProperties().removeTree(target->key);
    lockStore().removeWithin(target->key);
    return Outcome::Done;
  });
  switch (outcome) {
    case Outcome::Missing:
      co_return res.plainError(Status::not_found, "404 page not found");
    case Outcome::Refused:
      co_return answerVerdict(res, verdict);
    case Outcome::Failed:
      co_return fileSystemFailure(res, error, "removeAll", *target);
    case Outcome::Done:
      co_return statusOnly(res, Status::no_content);
  }
}

asio::awaitable<void> put(http::Exchange& ex) {
  auto& res = ex.response();
  auto target = requestResource(ex);
  if (!target) co_return;
  // A partial PUT would be taken for the whole content.
  if (ex.head().find(bhttp::field::content_range) != ex.head().end())
    co_return statusOnly(res, Status::bad_request);
  auto c = conditionsOf(ex);
  if (!c) co_return statusOnly(res, Status::bad_request);
  if (target->isRoot()) co_return statusOnly(res, Status::method_not_allowed);
  const std::string account = ex.account();
  const std::string client = clientOf(ex);
  enum class Outcome { Collection, Refused, Failed, Ready };
  Verdict verdict = Verdict::Go;
  std::error_code error;
  // Decides two things: whether the parent gains a member, which matters for its locks, and
  // whether the final answer is 204 or 201.
  bool existed = false;
  std::optional<files::HiddenUpload> file;
  Outcome outcome = co_await http::runBlocking(client, [&] {
    auto info = statEntry(settings().sharedDir, target->segments);
    existed = info.has_value();
    if (info && info->isDir) return Outcome::Collection;
    // Judged before the body is read, so a refused upload is answered without taking in its
    // content. Overwriting a file leaves its parent's membership alone; only a new name touches
    // it.
    verdict = judge(*c, account, *target, {{*target, false, !existed}});
    if (verdict != Verdict::Go) return Outcome::Refused;
    // Written under a hidden name beside the target and renamed over it at the end: the name
    // never shows a partial file, and a PUT that breaks off changes nothing.
    auto dir = files::withShareDir(settings().sharedDir, [&](const files::ShareDir& share) {
      // A directory that is not there ends up as 409 through fileSystemFailure; PUT does not
      // create missing parents.
      return share.openDir(target->parent().segments);
    });
    if (!dir) {
      error = dir.error();
      return Outcome::Failed;
    }
    auto hidden = files::HiddenUpload::create(std::move(*dir));
    if (!hidden) {
      error = hidden.error();
      return Outcome::Failed;
    }
    file.emplace(std::move(*hidden));
    return Outcome::Ready;
  });
  switch (outcome) {
    case Outcome::Collection:
      co_return statusOnly(res, Status::method_not_allowed);
    case Outcome::Refused:
      co_return answerVerdict(res, verdict);
    case Outcome::Failed:
      co_return fileSystemFailure(res, error, "openFile", *target);
    case Outcome::Ready:
      break;
  }
  std::string piece;
  // One buffer serves the whole upload. Memory use stays at this size, however long the body is.
  piece.resize(kPutPieceBytes);
  for (;;) {
    std::size_t filled = 0;
    bool ended = false;
    // Reads may return small amounts. They are gathered until the buffer is full, so that a
    // blocking job is not started for each one. A body of 700 KiB is written as 256, 256 and 188
    // KiB.
    while (filled < piece.size()) {
      auto got = co_await ex.readBody({piece.data() + filled, piece.size() - filled});
      if (!got) co_return;  // the body broke off: the connection ends, nothing is placed
      if (*got == 0) {
        ended = true;
        break;
      }
      filled += *got;
    }
    // Nothing is left over when the body's length is a multiple of the buffer or zero. An empty
    // body still places an empty file.
    if (filled > 0) {
      auto written = co_await http::runBlocking(client, [&] {
        return core::writeAll(file->fd(), std::string_view(piece.data(), filled));
      });
      if (!written) co_return fileSystemFailure(res, written.error(), "write", *target);
    }
    if (ended) break;
  }
  // Reached only once the body has ended and its last bytes are written.
  auto placed =
      co_await http::runBlocking(client, [&] { return file->replace(target->segments.back()); });
  if (!placed) co_return fileSystemFailure(res, placed.error(), "rename", *target);
  statusOnly(res, existed ? Status::no_content : Status::created);
}

namespace {

asio::awaitable<void> copyOrMove(http::Exchange& ex, bool moving) {
  auto& res = ex.response();
  auto source = requestResource(ex);
  if (!source) co_return;
  auto destination = access::parseDestination(ex.header("Destination"));
  if (!destination) co_return statusOnly(res, Status::bad_request);
  // Another server, or a place outside WebDAV, is not ours to write to.
  if (!destination->authority.empty() &&
      !core::equalsIgnoringCase(destination->authority, ex.header("Host")))
    co_return statusOnly(res, Status::bad_gateway);
  // A view into `destination`, which has to stay alive while the path is used.
  std::string_view path = destination->path;
  if (!path.starts_with(kDavPrefix) ||
      (path.size() > kDavPrefix.size() && path[kDavPrefix.size()] != '/'))
    co_return statusOnly(res, Status::bad_gateway);
  path.remove_prefix(kDavPrefix.size());
  Resource to;
  switch (resourceOf(path, to)) {
    case Named::Ok:
      break;
    case Named::Bad:
      co_return statusOnly(res, Status::bad_request);
    // Unlike a hidden source, which looks missing, a hidden destination is refused with 403, as
    // the request would create or replace it.
    case Named::Hidden:
      co_return statusOnly(res, Status::forbidden);
  }
  std::string_view overwriteText = ex.header("Overwrite");
  // Without the header an existing destination is replaced, the same as with "T".
  bool overwrite = true;
  if (overwriteText == "F" || overwriteText == "f") {
    overwrite = false;
  } else if (!overwriteText.empty() && overwriteText != "T" && overwriteText != "t") {
    co_return statusOnly(res, Status::bad_request);
  }
  // COPY may take a collection alone (0) or with its tree (infinity). MOVE knows only the whole
  // tree, as members cannot stay behind without their collection.
  Depth depth = depthOf(ex, Depth::Infinity);
  if (depth == Depth::Bad || depth == Depth::One || (moving && depth != Depth::Infinity))
    co_return statusOnly(res, Status::bad_request);
  auto c = conditionsOf(ex);
  if (!c) co_return statusOnly(res, Status::bad_request);
  // Onto itself, into itself, or over a collection that holds it: never.
  if (source->isRoot() || to.isRoot() || isWithin(to.key, source->key) ||
      isWithin(source->key, to.key))
    co_return statusOnly(res, Status::forbidden);

  const std::string account = ex.account();
  enum class Outcome { Missing, NoParent, Exists, Refused, Failed, Done };
  Verdict verdict = Verdict::Go;
  std::error_code error;
  bool replaced = false;
  Outcome outcome = co_await http::runBlocking(clientOf(ex), [&] {
    const std::string& root = settings().sharedDir;
    auto info = statEntry(root, source->segments);
    if (!info) return Outcome::Missing;
    // Checked before anything is removed: a copy or move never creates missing parents, and a
    // request that fails for this reason leaves the tree as it was.
    auto parent = statEntry(root, to.parent().segments);
    if (!parent || !parent->isDir) return Outcome::NoParent;
    replaced = statEntry(root, to.segments).has_value();
    if (replaced && !overwrite) return Outcome::Exists;
    // An existing tree at the destination would be replaced, so locks inside it count as well. The
    // source is added only for a MOVE; a COPY merely reads it and needs no token for its locks.
    std::vector<Change> changes{{to, true, true}};
    if (moving) changes.push_back({*source, true, true});
    verdict = judge(*c, account, *source, changes);
    if (verdict != Verdict::Go) return Outcome::Refused;
    // The old entry goes first, so the result holds nothing of it: a collection copied over
    // another replaces it instead of being merged into it. Its properties and locks go too, or the
    // new entry would inherit them.
    if (replaced) {
      if (auto removed = removeEntry(root, to.segments); !removed) {
        error = removed.error();
        return Outcome::Failed;
      }
      deadProperties().removeTree(to.key);
      lockStore().removeWithin(to.key);
    }
    auto done = moving ? moveEntry(root, source->segments, to.segments)
                       : copyEntry(root, source->segments, to.segments, depth == Depth::Infinity);
    if (!done) {
      error = done.error();
      return Outcome::Failed;
    }
    // Properties travel with the entry, but locks do not: after a MOVE those at the old place are
    // dropped, and neither method creates any at the new one.
    if (moving) {
      deadProperties().moveTree(source->key, to.key);
      lockStore().removeWithin(source->key);
    } else {
      deadProperties().copyTree(source->key, to.key);
    }
    return Outcome::Done;
  });
  switch (outcome) {
    case Outcome::Missing:
      co_return res.plainError(Status::not_found, "404 page not found");
    case Outcome::NoParent:
      co_return statusOnly(res, Status::conflict);
    case Outcome::Exists:
      co_return statusOnly(res, Status::precondition_failed);
    case Outcome::Refused:
      co_return answerVerdict(res, verdict);
    case Outcome::Failed:
      // The error is reported against the destination, also when reading the source was what
      // failed.
      co_return fileSystemFailure(res, error, moving ? "rename" : "copy", to);
    case Outcome::Done:
      co_return statusOnly(res, replaced ? Status::no_content : Status::created);
  }
}

}  // namespace

asio::awaitable<void> copy(http::Exchange& ex) {
  co_await copyOrMove(ex, false);
}

asio::awaitable<void> move(http::Exchange& ex) {
  co_await copyOrMove(ex, true);
}

// Serves two requests: a body that is empty or blank refreshes a lock the client already holds,
// any other body asks for a new one. Only the second kind can create a file.
asio::awaitable<void> lock(http::Exchange& ex) {
  auto& res = ex.response();
  auto target = requestResource(ex);
  if (!target) co_return;
  auto body = co_await readXmlBody(ex);
  if (!body) co_return;
  auto c = conditionsOf(ex);
  if (!c) co_return statusOnly(res, Status::bad_request);
  const std::string account = ex.account();
  const auto timeout = timeoutOf(ex.header("Timeout"));
  // An empty body leaves this true. One character that is not a blank makes the body a lock
  // request, which parseLockinfo then has to accept.
  bool refresh = true;
  for (char ch : *body)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') refresh = false;

  if (refresh) {
    // A refresh names its lock in the If header; the lock's scope must take the target.
    std::optional<ActiveLock> refreshed;
    bool holds = co_await http::runBlocking(clientOf(ex), [&] { return ifHolds(*c, *target); });
    if (holds) {
      // The first token that fits is refreshed and the others are left alone. A token is passed
      // over when no lock has it, another account holds it, or its scope does not take the target.
      // Without an If header there are no tokens, and the answer is 412.
      for (const auto& token : c->tokens) {
        auto found = lockStore().find(token);
        if (!found || found->account != account) continue;
        if (found->root != target->key && !(found->infinite && isWithin(target->key, found->root)))
          continue;
        // The lock may have gone since it was found; the result is then empty and the next token
        // gets its turn.
        refreshed = lockStore().refresh(token, timeout);
        if (refreshed) break;
      }
    }
    if (!refreshed)
      co_return davError(res, Status::precondition_failed, "lock-token-matches-request-uri");
    std::string out(kXmlHead);
    out += "<D:prop xmlns:D=\"DAV:\">" + lockDiscovery({*refreshed}) + "</D:prop>\n";
    xmlAnswer(res, Status::ok, std::move(out));
    co_return;
  }

  auto request = parseLockinfo(*body);
  if (!request) co_return statusOnly(res, Status::bad_request);
  Depth depth = depthOf(ex, Depth::Infinity);
  // A lock covers either the resource alone or everything below it; depth 1 has no meaning here.
  if (depth == Depth::Bad || depth == Depth::One) co_return statusOnly(res, Status::bad_request);
  ActiveLock wanted;
  wanted.token = newLockToken();
  wanted.root = target->key;
  wanted.shared = request->shared;
  wanted.owner = request->owner;
  wanted.account = account;
  wanted.timeout = timeout;
  enum class Outcome { NoParent, Refused, Conflict, Full, Failed, Granted };
  Verdict verdict = Verdict::Go;
  std::error_code error;
  bool created = false;
  Outcome outcome = co_await http::runBlocking(clientOf(ex), [&] {
    const std::string& root = settings().sharedDir;
    auto info = statEntry(root, target->segments);
    // On an existing file infinity is stored as depth 0, since a file has no members to cover.
    wanted.infinite = depth == Depth::Infinity && (!info || info->isDir);
    wanted.rootHref = target->href(info && info->isDir);
    if (!info) {
      // A missing root is the one failure that leaves `error` unset, and the answer below tells it
      // apart by that.
      if (target->isRoot()) return Outcome::Failed;
      // Looked at before the lock is taken, so that a name whose parent is missing does not stay
      // locked.
      auto parent = statEntry(root, target->parent().segments);
      if (!parent || !parent->isDir) return Outcome::NoParent;
    }
    // Conditions hold as for any change; a lock held by another shows as a conflict below.
    if (!ifHolds(*c, *target)) {
      verdict = Verdict::PreconditionFailed;
      return Outcome::Refused;
    }
    // The lock is taken before the file is made, so two clients locking the same free name
    // exclusively cannot both go on to create it. It does mean that a failure further down has to
    // give the lock back.
    switch (lockStore().lock(wanted)) {
      case LockOutcome::Conflict:
        return Outcome::Conflict;
      case LockOutcome::Full:
        return Outcome::Full;
      case LockOutcome::Granted:
        break;
    }
    if (!info) {
      // Locking a name that is free makes an empty file of it, as RFC 4918 has it.
      auto made = files::withShareDir(
          root, [&](const files::ShareDir& share) -> std::expected<void, std::error_code> {
            auto dir = share.openDir(target->parent().segments);
            if (!dir) return std::unexpected(dir.error());
            namespace of = core::open_flags;
            // Creates without demanding that the name is still free and without asking for
            // truncation: a file that appeared meanwhile is merely opened and keeps its content. A
            // link in the last place is not followed. The handle closes at once, as only the entry
            // is wanted.
            auto file = core::openAt(dir->get(), target->segments.back(),
                                     of::kWriteOnly | of::kCreate | of::kNoFollow, 0644);
            if (!file) return std::unexpected(file.error());
            return {};
          });
      if (!made) {
        // Otherwise the client would be told of a failure while a lock it has no token for kept
        // others out until it expired.
        lockStore().unlock(wanted.token, wanted.root);
        error = made.error();
        return Outcome::Failed;
      }
      created = true;
    }
    return Outcome::Granted;
  });
  switch (outcome) {
    case Outcome::NoParent:
      co_return statusOnly(res, Status::conflict);
    case Outcome::Refused:
      co_return answerVerdict(res, verdict);
    case Outcome::Conflict:
      co_return davError(res, Status::locked, "no-conflicting-lock");
    case Outcome::Full:
      co_return statusOnly(res, Status::service_unavailable);
    case Outcome::Failed:
      // No error code means the shared directory itself was not there, which is answered with 405.
      if (!error) co_return statusOnly(res, Status::method_not_allowed);
      co_return fileSystemFailure(res, error, "openFile", *target);
    case Outcome::Granted:
      break;
  }
  // Gives the lock description in the answer its end, counted from now.
  wanted.expires = LockClock::now() + wanted.timeout;
  std::string out(kXmlHead);
  out += "<D:prop xmlns:D=\"DAV:\">" + lockDiscovery({wanted}) + "</D:prop>\n";
  // Only a new lock is announced in this header; the refresh above answers with the body alone, as
  // the client already has the token.
  res.set("Lock-Token", "<" + wanted.token + ">");
  xmlAnswer(res, created ? Status::created : Status::ok, std::move(out));
}

asio::awaitable<void> unlock(http::Exchange& ex) {
  auto& res = ex.response();
  auto target = requestResource(ex);
  if (!target) co_return;
  // The header carries the token in angle brackets. The shortest accepted form is one character
  // between them, and "<abc>" leaves "abc".
  std::string_view token = core::trim(ex.header("Lock-Token"));
  if (token.size() < 3 || token.front() != '<' || token.back() != '>')
    co_return statusOnly(res, Status::bad_request);
  token = token.substr(1, token.size() - 2);
  auto found = lockStore().find(token);
  // Another account's lock is 403 even with the right token. A token that is unknown, or whose
  // lock the store does not release for this resource, is 409. Only the lock store is used here,
  // so no blocking job is needed.
  if (found && found->account != ex.account()) co_return statusOnly(res, Status::forbidden);
  if (!found || !lockStore().unlock(token, target->key))
    co_return davError(res, Status::conflict, "lock-token-matches-request-uri");
  statusOnly(res, Status::no_content);
}

}  // namespace vexo::dav
